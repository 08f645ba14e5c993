#pragma once
// The service's two web servers: "http" serves the REST API on TCP, "internal" the same API plus the
// developer routes on the Unix socket. Each runs on a thread of its own under one "v1" blueprint with
// a child blueprint per service. The servers take no signals of their own: the program stops both
// through request_stop.

#include "service/app/logging.hpp"
#include "service/app/unix_socket.hpp"
#include "service/web/app.hpp"
#include "service/web/blueprint.hpp"
#include "service/web/server.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace vq {

// The larger of 4 and half the hardware threads (0 when the platform cannot tell).
unsigned server_threads_for(unsigned hardware_threads);
// The concurrency of each server: one thread accepts, the others run the route handlers.
extern const unsigned SERVER_THREADS;

inline constexpr unsigned socket_appearance_limit_ms = 5000;

// The limits and deadlines that both of the program's servers keep: bodies, headers, connections, time.
web::ServerConfig default_server_limits();

class Application {
public:
    // Which servers a service's routes are served on.
    enum class Servers { BOTH, INTERNAL_ONLY };

    // Configures both servers and prepares the Unix socket, which will belong to `socket_group`; throws
    // std::runtime_error with the preparation's text when the socket cannot be prepared. Nothing runs yet.
    // Both servers keep `server_limits`, all of it but the endpoint, the concurrency and the stop signals,
    // which are the application's: a tool that drives the application with short inputs (the fuzz
    // target) gives smaller ones, so that what guards them is reached.
    Application(std::string_view host, std::uint16_t port, std::filesystem::path socket_path,
                std::string socket_group = std::string(unix_socket::default_socket_group),
                web::ServerConfig server_limits = default_server_limits());
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    ~Application();

    // Appends a child blueprint named `name` to each server's list (the TCP one first) and lets
    // `add_routes` register the service's routes on it. Only before run_forever.
    void add_service_routes(const std::string& name, Servers servers,
                            const std::function<void(web::Blueprint&)>& add_routes);

    // How long each request may wait for the locks on its way (request_wait.hpp), set around every
    // handler: on the Unix socket, whose callers (the client libraries) give up after their own limit,
    // within `internal_budget` counted from the request's arrival (a walk over the cards gives each
    // later card a budget of its own); on TCP, for as long as it takes. On both, a request that says how
    // long its caller still waits (caller_time_left.hpp) waits no longer than that, less the answer's
    // margin, and a malformed value answers 400; a stop requested on `stop` ends every wait. Only before
    // run_forever; without it, requests wait for good.
    void set_request_waits(std::stop_token stop, std::chrono::milliseconds internal_budget);

    // Has both servers listen, then starts their threads, opens the socket file to its group and
    // returns when both threads have ended: true when the servers ran (or were stopped before they
    // could). False at once, with the reason logged, when either cannot listen: then neither serves.
    // Runs once.
    bool run_forever();
    // From any thread, at any time: stops both servers and removes the socket file this service bound.
    // The servers stop accepting at once; run_forever returns once the requests already in their
    // handlers have been answered. A stop before the servers run is kept, and they then do not start.
    void request_stop();

    // The bound TCP port once the "http" server listens (useful with port 0); 0 until then.
    std::uint16_t tcp_port() const { return tcp_app_.port(); }

    // The body of each server thread, whose server listens already; false when it could not run.
    static bool thread_method(std::stop_token stop, const std::string& name, web::App& app);

private:
    // Every child blueprint to its root, then each server to its endpoint; false, logged, at the first
    // that cannot listen.
    bool listen_on_both();
    static void attach_children(web::Blueprint& root, std::deque<web::Blueprint>& children);
    void start_server_thread(std::jthread& thread, std::function<void(std::stop_token)> body);
    // Once the internal server listens: the socket file to its group, remembered as this service's.
    void open_socket_to_its_group();

    std::jthread http_thread_;
    web::App tcp_app_;
    web::Blueprint tcp_root_{"v1"};
    std::deque<web::Blueprint> tcp_children_;
    std::jthread internal_thread_;
    web::App unix_app_;
    web::Blueprint unix_root_{"v1"};
    std::deque<web::Blueprint> unix_children_;
    CrowLogAdapter log_adapter_;
    std::filesystem::path socket_path_;
    std::string socket_group_;

    // Guards the threads' start against a stop from another thread, and the socket's identity.
    std::mutex stop_mutex_;
    bool stop_requested_ = false;
    std::optional<unix_socket::SocketIdentity> bound_socket_;
    // Written by each thread, read once both are joined; members, so that they outlive the threads.
    bool http_ran_ = false;
    bool internal_ran_ = false;
};

}  // namespace vq
