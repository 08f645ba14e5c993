#pragma once
// One server run: listens on its endpoint, accepts and handles stop signals on the thread that calls
// run(), and serves connections on serving threads, each connection on the one it was given when it
// was accepted.

#include "service/web/answer_tally.hpp"
#include "service/web/body_memory.hpp"
#include "service/web/connection_limit.hpp"
#include "service/web/dispatcher.hpp"
#include "service/web/listener.hpp"
#include "service/web/serving_threads.hpp"
#include "service/web/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vq::web {

// A numeric IPv4 or IPv6 address: host names are not resolved. Port 0 takes a free port.
struct TcpEndpoint {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

struct UnixEndpoint {
    std::filesystem::path path;
};

struct ServerConfig {
    std::variant<TcpEndpoint, UnixEndpoint> endpoint;
    // One thread accepts and handles signals; the others serve connections (at least one). Handlers
    // that hold a serving thread for long get further threads (see ServingThreads).
    unsigned concurrency = 2;
    // For routes without a body limit of their own.
    std::size_t body_limit = std::size_t{1} << 20;
    // Request line and headers together; leaves room for long query strings. A connection reads through
    // a buffer of twice this, which a chunk header or the trailer of a chunked body must fit.
    std::size_t header_limit = std::size_t{64} << 10;
    // How long a connection may keep the server waiting for the client's next bytes: for the next request
    // and for the rest of its header.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    // How long a request body may stop arriving, between any two reads of it: a working client never
    // pauses that long, while a body that stopped holds its share of the memory for bodies until the
    // connection ends. The transfer rules below bound a body that keeps coming, however slowly.
    std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(30);
    // A request body must arrive whole within `transfer_timeout` plus its size at `transfer_rate` (bytes
    // per second), counted from the end of its header: a client that trickles bytes in cannot hold the
    // connection for ever, and an FPGA image on a slow link still gets the time it needs. An answer
    // gets the same time for its size (at least the idle timeout) to be taken by the client.
    std::chrono::steady_clock::duration transfer_timeout = std::chrono::seconds(60);
    std::size_t transfer_rate = std::size_t{64} << 10;
    // A body must also keep up `min_transfer_rate`, falling at most `transfer_timeout` behind it: each
    // byte buys its time at that rate, but never more than `transfer_timeout` ahead of its arrival (see
    // BodyDeadlines). The memory for a body is counted for its declared size before a byte arrives, so
    // without this a client that declares a large body and trickles it in holds that memory for the
    // whole transfer time of the size it declared (over an hour for a full FPGA image), and without the
    // cap one that sent much at once first holds it for the time that buys; this way either holds it
    // for about `transfer_timeout` once it slows down. A quarter of the transfer rate: a client that
    // sends at the transfer rate stays far ahead, with room for a busy link. 0 asks nothing beyond the
    // rules above.
    std::size_t min_transfer_rate = std::size_t{16} << 10;
    // How long a connection that closes after its last answer waits, at most, for the client to close
    // its end: what the client still sends meanwhile is read and dropped, so that the client reads the
    // answer rather than a reset. At a stop the connection ends as soon as the client has taken the
    // answer.
    std::chrono::steady_clock::duration linger_time = std::chrono::seconds(2);
    // Connections open at once; more are closed as they come. Well below the usual limit of 1024
    // descriptors per process, which both servers and the cards share.
    std::size_t max_connections = 256;
    // What the bodies of the requests being received and handled may take together, however many
    // connections send them: a request whose body would pass it is answered 503 with Retry-After
    // before its body is read. A body counts from its header until its handler is done; a chunked one
    // as its storage grows.
    std::size_t body_memory_limit = std::size_t{64} << 20;
    // Each stops this server; empty leaves signal handling to the application.
    std::vector<int> stop_signals{SIGINT, SIGTERM};
    // Called at a stop, once, on the thread that runs the server, as soon as the requests in progress
    // have been answered, when answers are still going out to clients that have not read them: how many,
    // and how long the last of them may still hold the stop at most.
    std::function<void(std::size_t answers, std::chrono::steady_clock::duration at_most)> on_answers_going_out;
};

class Server {
public:
    Server(ServerConfig config, Dispatcher dispatcher);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on the endpoint, at most once, without accepting yet: connections wait in the
    // backlog until run(). On failure, why (also logged); a second call gives the first call's outcome.
    // Lets a caller know that the endpoint is its own before anything serves.
    std::expected<void, std::string> listen();
    // Blocks until stop() or a stop signal and returns true; returns false at once, after logging why,
    // when the endpoint cannot be listened on. Listens first unless listen() did. `on_listening` gets the
    // bound TCP port (0 on a Unix socket). Runs once. The registration of the stop signals stays until the
    // server is destroyed, so that a late signal does not take the process down while the application
    // winds up.
    bool run(const std::function<void(std::uint16_t)>& on_listening);

    // Once listening: the bound TCP port (0 on a Unix socket), and the address for log lines
    // ("127.0.0.1:8080", "[::1]:8080", "unix:/run/x.sock"). 0 and empty before.
    std::uint16_t port() const;
    std::string address() const;

    // From any thread, also before run(), which then returns at once. Stops accepting, and ends the
    // connections that wait for a request at once; a handler that is running is waited for and its
    // answer sent before its connection ends (see ServingThreads); none starts after the stop.
    void stop();

private:
    void register_signals();
    // The concurrency less the accepting thread.
    unsigned serving_threads() const;
    // At a stop: waits for the running handlers, then tells what still goes out.
    void report_answers_going_out();
    std::expected<std::unique_ptr<Listener>, std::string> open_listener();

    ServerConfig config_;
    Dispatcher dispatcher_;
    ConnectionLimit connections_;  // outlives the sessions, which hold its slots
    BodyMemory body_memory_;       // likewise for the sessions' bodies
    AnswerTally answers_;          // likewise for their answers
    boost::asio::io_context accept_context_{1};
    boost::asio::signal_set signals_{accept_context_};
    std::optional<ServingThreads> threads_;
    std::optional<SessionContext> session_settings_;
    std::unique_ptr<Listener> listener_;
    std::optional<std::string> listen_failure_;  // why the endpoint could not be listened on
    std::mutex stop_mutex_;
    bool winding_up_ = false;
};

}  // namespace vq::web
