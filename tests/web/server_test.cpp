#include "service/web/server.hpp"

#include "service/web/blueprint.hpp"
#include "service/web/log.hpp"
#include "tests/web/server_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

class CapturedLog : public LogHandler {
public:
    CapturedLog() { set_log_handler(this); }
    ~CapturedLog() override {
        set_log_handler(nullptr);
        set_log_level(LogLevel::Info);
    }

    void log(std::string message, LogLevel level) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::move(message));
    }

    bool contains(LogLevel level, std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& [line_level, line] : lines_) {
            if (line_level == level && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

// The threads of this process.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// With one serving thread configured, handlers that block still leave the server answering others, on
// new connections and on one opened before, however many block (more than any fixed pool of threads
// would hold); the threads they held end with them.
TEST(Server, BlockedHandlersDoNotStallOtherConnections) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> blocked = 0;
    Blueprint root("v1");
    root.route(Method::POST, "/sync", [&, released](const Request&) {
        ++blocked;
        released.wait_for(test::Client::timeout * 2);  // bounded, so that a failing test still ends
        return Response{.body = "synchronised"};
    });
    root.route(Method::GET, "/health", [](const Request&) { return Response{.body = "ok"}; });
    test::TestServer server(test::Transport::Unix, root, [](App& app) { app.config().concurrency = 2; });
    auto open = server.connect();
    EXPECT_EQ(open.request(http::verb::get, "/v1/health").body(), "ok");
    const auto idle_threads = thread_count();

    constexpr int blocking = 80;
    std::vector<test::Client> waiting;
    for (int i = 0; i < blocking; ++i) {
        waiting.push_back(server.connect());
        waiting.back().send("POST /v1/sync HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server.connect().request(http::verb::get, "/v1/health").body(), "ok");
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (blocked < blocking && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(blocked, blocking);
    EXPECT_EQ(server.connect().request(http::verb::get, "/v1/health").body(), "ok");
    EXPECT_EQ(open.request(http::verb::get, "/v1/health").body(), "ok");
    EXPECT_GE(thread_count(), idle_threads + blocking);

    release.set_value();
    for (auto& client : waiting) {
        EXPECT_EQ(client.read().body(), "synchronised");
    }
    EXPECT_EQ(open.request(http::verb::get, "/v1/health").body(), "ok");
    for (int attempt = 0; attempt < 200 && thread_count() > idle_threads; ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(thread_count(), idle_threads);
}

// Past the cap a new connection is closed at once; the open ones keep being served, and once one of them
// ends the server takes new connections again.
TEST(Server, CapsItsOpenConnections) {
    CapturedLog log;
    Blueprint root("v1");
    root.route(Method::GET, "/x", [](const Request&) { return Response{.body = "served"}; });
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        test::TestServer server(transport, root, [](App& app) { app.config().max_connections = 2; });
        std::vector<test::Client> open;
        for (int i = 0; i < 2; ++i) {
            open.push_back(server.connect());
            EXPECT_EQ(open.back().request(http::verb::get, "/v1/x").body(), "served");
        }
        EXPECT_TRUE(server.connect().closed_by_server());
        EXPECT_TRUE(log.contains(LogLevel::Warning, "Refusing connections on"));
        EXPECT_EQ(open[1].request(http::verb::get, "/v1/x").body(), "served");

        // The slot comes back when the server has seen the connection end, which it learns on its own
        // threads: try again until then, a bounded number of times.
        open[0].close();
        bool served = false;
        for (int attempt = 0; attempt < 500 && !served; ++attempt) {
            try {
                served = server.connect().request(http::verb::get, "/v1/x").body() == "served";
            } catch (const boost::system::system_error&) {
                std::this_thread::sleep_for(10ms);
            }
        }
        EXPECT_TRUE(served);
    }
}

TEST(Server, StopEndsARunningServerAndItsConnections) {
    Blueprint root("v1");
    root.route(Method::GET, "/x", [](const Request&) { return Response{}; });
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        test::TestServer server(transport, root);
        auto client = server.connect();
        EXPECT_EQ(client.request(http::verb::get, "/v1/x").result_int(), 200);
        std::thread stopper([&] { EXPECT_TRUE(server.stop_and_wait()); });
        stopper.join();
        EXPECT_TRUE(client.closed_by_server());
    }
}

// A stop waits for the handler that is running; no handler starts after it, not even for a request
// that arrives on a connection opened before it.
TEST(Server, StopWaitsForARunningHandlerAndStartsNoOther) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished = false;
    std::atomic<int> started = 0;
    Blueprint root("v1");
    root.route(Method::POST, "/block", [&, released](const Request&) {
        entered.set_value();
        released.wait_for(test::Client::timeout);
        finished = true;
        return Response{};
    });
    root.route(Method::GET, "/x", [&](const Request&) {
        ++started;
        return Response{};
    });
    test::TestServer server(test::Transport::Unix, root);
    auto open = server.connect();
    EXPECT_EQ(open.request(http::verb::get, "/v1/x").result_int(), 200);
    auto blocked = server.connect();
    blocked.send("POST /v1/block HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    server.app().stop();
    open.send("GET /v1/x HTTP/1.1\r\nHost: h\r\n\r\n");
    auto stopped = std::async(std::launch::async, [&] { return server.stop_and_wait(); });
    // The run cannot end while the handler is held, however long that is.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(finished);
    release.set_value();
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(finished);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(open.closed_by_server());
}

TEST(Server, StopBeforeRunIsKept) {
    App app;
    app.stop();
    auto run = std::async(std::launch::async, [&] { return app.run(); });
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(app.wait_for_start(0ms));
}

// After the run, whether the server listened at all: its socket file, say, is then its own.
TEST(Server, TheStartOutcomeTellsAServerThatListenedFromOneThatNeverDid) {
    App never;
    EXPECT_EQ(never.start_outcome(), App::StartOutcome::Pending);
    never.stop();
    EXPECT_TRUE(never.run());
    EXPECT_EQ(never.start_outcome(), App::StartOutcome::NotListened);

    Blueprint root("v1");
    test::TestServer server(test::Transport::Unix, root);
    EXPECT_TRUE(server.stop_and_wait());
    EXPECT_FALSE(server.app().wait_for_start(0ms));
    EXPECT_EQ(server.app().start_outcome(), App::StartOutcome::Listened);
}

// A handler whose copy waits at a gate once armed: run() copies the handlers before it makes its
// server, so this holds run() there.
struct Gate {
    std::atomic<bool> armed = false;
    std::promise<void> entered;
    std::promise<void> open;
};

struct GatedHandler {
    explicit GatedHandler(std::shared_ptr<Gate> gate) : gate(std::move(gate)) {}
    GatedHandler(const GatedHandler& other) : gate(other.gate) {
        if (gate->armed.exchange(false)) {
            gate->entered.set_value();
            gate->open.get_future().wait_for(test::Client::timeout);
        }
    }
    Response operator()(const Request&) const { return Response{}; }

    std::shared_ptr<Gate> gate;
};

TEST(Server, DestroyingTheApplicationWaitsForARunThatIsStarting) {
    auto gate = std::make_shared<Gate>();
    Blueprint root("v1");
    root.route(Method::GET, "/x", GatedHandler(gate));
    auto app = std::make_unique<App>();
    app->config().endpoint = TcpEndpoint{};
    app->config().stop_signals = {};
    app->register_blueprint(root);
    gate->armed = true;
    auto run = std::async(std::launch::async, [&running = *app] { return running.run(); });
    ASSERT_EQ(gate->entered.get_future().wait_for(20s), std::future_status::ready);

    auto destroyed = std::async(std::launch::async, [&] { app.reset(); });
    // The destructor must not end while run() is held, however long that is.
    EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
    gate->open.set_value();
    ASSERT_EQ(destroyed.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());  // stopped before it listened
}

TEST(Server, StopSignalsAreConfigurable) {
    Blueprint root("v1");
    root.route(Method::GET, "/x", [](const Request&) { return Response{}; });

    // The default signals stop every server that handles them.
    {
        test::TestServer tcp(test::Transport::Tcp, root);
        test::TestServer unix_socket(test::Transport::Unix, root);
        std::raise(SIGTERM);
        EXPECT_TRUE(tcp.stop_and_wait());
        EXPECT_TRUE(unix_socket.stop_and_wait());
    }
    // A server's own list.
    {
        test::TestServer server(test::Transport::Tcp, root, [](App& app) { app.config().stop_signals = {SIGUSR1}; });
        std::raise(SIGUSR1);
        EXPECT_TRUE(server.stop_and_wait());
    }
    // None: the application's own handler keeps the signal, the server keeps serving.
    {
        static std::atomic<int> received = 0;
        const auto previous = std::signal(SIGUSR2, [](int) { ++received; });
        test::TestServer server(test::Transport::Tcp, root, [](App& app) { app.config().stop_signals = {}; });
        std::raise(SIGUSR2);
        EXPECT_EQ(received, 1);
        EXPECT_EQ(server.connect().request(http::verb::get, "/v1/x").result_int(), 200);
        std::signal(SIGUSR2, previous);
    }
}

// A server that cannot listen logs why and returns from run() at once; it never removes what is in
// its way.
TEST(Server, ListenFailuresEndTheRun) {
    asio::io_context context;
    asio::ip::tcp::acceptor taken(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    test::TemporaryDirectory directory;
    const auto existing = directory.path() / "existing.sock";
    std::ofstream(existing) << "keep me";

    struct Case {
        std::string name;
        std::variant<TcpEndpoint, UnixEndpoint> endpoint;
        std::string logged;
    };
    const Case cases[] = {
        {"port taken", TcpEndpoint{.address = "127.0.0.1", .port = taken.local_endpoint().port()},
         "Could not listen on"},
        {"host name", TcpEndpoint{.address = "localhost", .port = 0}, "not a numeric IPv4 or IPv6 address"},
        {"file at the path", UnixEndpoint{existing}, "Could not listen on unix:"},
        {"path too long", UnixEndpoint{directory.path() / std::string(120, 's')}, "Could not listen on unix:"},
        {"missing directory", UnixEndpoint{directory.path() / "none" / "web.sock"}, "Could not listen on unix:"},
    };
    for (const auto& [name, endpoint, logged] : cases) {
        SCOPED_TRACE(name);
        CapturedLog log;
        App app;
        app.config().endpoint = endpoint;
        app.config().stop_signals = {};
        EXPECT_FALSE(app.run());
        EXPECT_TRUE(log.contains(LogLevel::Error, logged));
    }
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST(Server, PeerCredentialsNameTheConnectingProcess) {
    Blueprint root("v1");
    root.route(Method::GET, "/whoami", [](const Request& request) {
        if (!request.peer) {
            return Response{.body = "unknown"};
        }
        return Response{.body = std::to_string(request.peer->pid) + " " + std::to_string(request.peer->uid) + " " +
                                std::to_string(request.peer->gid)};
    });
    test::TestServer unix_socket(test::Transport::Unix, root);
    EXPECT_EQ(unix_socket.connect().request(http::verb::get, "/v1/whoami").body(),
              std::to_string(::getpid()) + " " + std::to_string(::getuid()) + " " + std::to_string(::getgid()));
    test::TestServer tcp(test::Transport::Tcp, root);
    EXPECT_EQ(tcp.connect().request(http::verb::get, "/v1/whoami").body(), "unknown");
}

TEST(Server, LogsEachRequestAndResponseAboveTheThreshold) {
    CapturedLog log;
    Blueprint root("v1");
    root.route(Method::GET, "/x", [](const Request&) { return Response{.status = 202}; });
    test::TestServer server(test::Transport::Tcp, root);
    EXPECT_TRUE(log.contains(LogLevel::Info, "Server listening on 127.0.0.1:" + std::to_string(server.app().port())));
    auto client = server.connect();
    client.request(http::verb::get, "/v1/x?q=1");
    EXPECT_TRUE(log.contains(LogLevel::Info, "Request: 127.0.0.1:"));
    EXPECT_TRUE(log.contains(LogLevel::Info, "HTTP/1.1 GET /v1/x?q=1"));
    EXPECT_TRUE(log.contains(LogLevel::Info, " /v1/x?q=1 202"));

    set_log_level(LogLevel::Warning);
    client.request(http::verb::get, "/v1/x?quiet");
    EXPECT_FALSE(log.contains(LogLevel::Info, "quiet"));
}

}  // namespace
}  // namespace vq::web
