#pragma once
// An HTTP application: its configuration, its blueprints and its exception hook, and the server that
// serves them. Build it, register blueprints, then run() it on a thread of its own; stop() from any
// thread ends the run.

#include "service/web/blueprint.hpp"
#include "service/web/dispatcher.hpp"
#include "service/web/server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq::web {

class App {
public:
    App();
    // Stops a run that is still going on another thread, or still starting there, and waits for it to end.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Read when run() starts.
    ServerConfig& config() { return config_; }
    void exception_handler(ExceptionHandler handler);
    // Read when run() starts.
    void handler_wrapper(HandlerWrapper wrapper);
    // The blueprint's routes (and its children's) are read when run() starts; it must live until then.
    void register_blueprint(Blueprint& blueprint);

    // Makes the server and has it listen, without serving yet, so that the caller learns on its own
    // thread whether the endpoint is the server's before anything serves: on failure, why (also logged).
    // Reads the configuration and the blueprints as run() would. Does nothing after a stop. At most once,
    // before run(). Throws std::invalid_argument for a bad rule.
    std::expected<void, std::string> listen();
    // Serves until stop() or a stop signal and returns true; returns false when the server could not
    // listen (logged). Listens first unless listen() did. Throws std::invalid_argument for a bad rule,
    // before listening. Runs once.
    bool run();
    // From any thread, before or during run(); a stop before run() makes run() return at once.
    void stop();

    // Waits until the server listens (through listen() or run()); false when the run ended or failed
    // first, or on timeout.
    bool wait_for_start(std::chrono::milliseconds timeout);
    // How the start has gone so far: not decided yet, listened (and may have stopped since), or the run
    // ended without listening (it could not, or was stopped first). A listen() that failed decides
    // nothing: its caller has the reason.
    enum class StartOutcome { Pending, Listened, NotListened };
    StartOutcome start_outcome() const;
    // The bound TCP port once listening (0 on a Unix socket or before).
    std::uint16_t port() const;
    // Where the server listens, for log lines ("127.0.0.1:8080", "[::1]:8080", "unix:/run/x.sock");
    // empty before it listens.
    std::string address() const;

private:
    enum class State { Idle, Listening, Ended };

    void set_state(State state, std::uint16_t port = 0);
    void set_state_locked(State state, std::uint16_t port);  // with mutex_ held
    // Listening, on the port and address that the server has.
    void report_listening(const Server& server);
    // The server, made on first use from the configuration and the blueprints; null after a stop.
    Server* make_server();

    ServerConfig config_;
    ExceptionHandler exception_handler_;
    HandlerWrapper handler_wrapper_;
    std::vector<Blueprint*> blueprints_;

    mutable std::mutex mutex_;
    std::condition_variable state_changed_;
    State state_ = State::Idle;
    bool ran_ = false;
    bool stop_requested_ = false;
    bool listened_ = false;
    std::uint16_t port_ = 0;
    std::string address_;
    std::unique_ptr<Server> server_;
};

}  // namespace vq::web
