#include "service/web/server.hpp"

#include "service/web/blueprint.hpp"
#include "service/web/log.hpp"
#include "service/web/serving_threads.hpp"
#include "tests/web/captured_log.hpp"
#include "tests/web/server_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vq::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

using test::CapturedLog;

// Sends the bytes, unless the server has closed the connection already: a stop ends the connections
// that wait for a request at once, so a request sent after it may find the connection gone.
void send_unless_closed(test::Client& client, std::string_view bytes) {
    try {
        client.send(bytes);
    } catch (const boost::system::system_error&) {
    }
}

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

// A burst of blocking handlers queued on one loop is handed over as fast as new threads start: for a
// while after a hand-over the loops are checked far more often. Checked only at the check interval, a
// handler would be handed over a full interval after a check first saw it, so no handler of the burst
// could start sooner than that after the one before; how much sooner they start depends on how busy
// the machine is, but in a burst of this size some always do.
TEST(Server, HandsOverABurstOfBlockingHandlersQuickly) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> entries;
    Blueprint root("v1");
    root.route(Method::POST, "/sync", [&, released](const Request&) {
        {
            std::lock_guard lock(mutex);
            entries.push_back(std::chrono::steady_clock::now());
        }
        released.wait_for(test::Client::timeout * 2);
        return Response{};
    });
    test::TestServer server(test::Transport::Unix, root, [](App& app) { app.config().concurrency = 2; });

    constexpr std::size_t blocking = 30;
    std::vector<test::Client> waiting;
    for (std::size_t i = 0; i < blocking; ++i) {
        waiting.push_back(server.connect());
        waiting.back().send("POST /v1/sync HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto entered = [&] {
        std::lock_guard lock(mutex);
        return entries.size();
    };
    while (entered() < blocking && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    release.set_value();
    for (auto& client : waiting) {
        EXPECT_EQ(client.read().result_int(), 200);
    }
    ASSERT_EQ(entries.size(), blocking);
    std::sort(entries.begin(), entries.end());
    auto quickest = std::chrono::steady_clock::duration::max();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        quickest = std::min(quickest, entries[i] - entries[i - 1]);
    }
    EXPECT_LT(quickest, ServingThreads::check_interval);
}

// The threads that hand-overs started end with their handlers and no longer count against the cap on
// held threads (the loops plus the open connections, three here): hand-overs go on past that many.
TEST(Server, KeepsHandingOverPastTheCapOfHeldThreads) {
    struct Round {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    std::atomic<Round*> current = nullptr;
    Blueprint root("v1");
    root.route(Method::POST, "/block", [&](const Request&) {
        Round& round = *current.load();
        auto released = round.released;
        round.entered.set_value();
        released.wait_for(test::Client::timeout * 2);
        return Response{.body = "done"};
    });
    root.route(Method::GET, "/x", [](const Request&) { return Response{.body = "served"}; });
    test::TestServer server(test::Transport::Unix, root, [](App& app) {
        app.config().concurrency = 2;
        app.config().max_connections = 2;
    });
    auto blocked = server.connect();
    auto other = server.connect();
    for (int hand_over = 0; hand_over < 6; ++hand_over) {
        SCOPED_TRACE(hand_over);
        Round round;
        current = &round;
        blocked.send("POST /v1/block HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(round.entered.get_future().wait_for(20s), std::future_status::ready);
        // Served only once the loop has been handed to a new thread.
        EXPECT_EQ(other.request(http::verb::get, "/v1/x").body(), "served");
        round.release.set_value();
        EXPECT_EQ(blocked.read().body(), "done");
    }
}

// A handler may take far longer than the idle timeout (an FPGA update, a synchronisation): the
// connection waits for its answer, also while the loop serves its other connections on a new thread.
TEST(Server, AHandlerMayOutlastTheIdleTimeout) {
    constexpr auto idle_timeout = 100ms;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Blueprint root("v1");
    root.route(Method::POST, "/update", [&, released](const Request&) {
        entered.set_value();
        released.wait_for(test::Client::timeout * 2);
        return Response{.body = "updated"};
    });
    root.route(Method::GET, "/x", [](const Request&) { return Response{.body = "served"}; });
    test::TestServer server(test::Transport::Unix, root, [&](App& app) {
        app.config().concurrency = 2;
        app.config().idle_timeout = idle_timeout;
    });
    auto updating = server.connect();
    updating.send("POST /v1/update HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    // Once this is served, the loop runs on a new thread, where the connection's timer could fire.
    EXPECT_EQ(server.connect().request(http::verb::get, "/v1/x").body(), "served");
    std::this_thread::sleep_for(3 * idle_timeout);
    release.set_value();
    EXPECT_EQ(updating.read().body(), "updated");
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
    send_unless_closed(open, "GET /v1/x HTTP/1.1\r\nHost: h\r\n\r\n");
    auto stopped = std::async(std::launch::async, [&] { return server.stop_and_wait(); });
    // The run cannot end while the handler is held, however long that is.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(finished);
    release.set_value();
    // The handler's answer reaches its caller, and then the connection ends.
    const auto answer = blocked.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(blocked.closed_by_server());
    blocked.close();
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(finished);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(open.closed_by_server());
}

// A stop while a handler holds its thread, on a loop that has been handed to another thread meanwhile:
// the connections that wait for a request, or are in the middle of sending one, end at once, while the
// handler runs on; once it returns, its answer reaches its caller (not the request that the caller sent
// after it), and only then does the run end.
TEST(Server, StopSendsTheAnswersOfRunningHandlersAndEndsTheOtherConnectionsAtOnce) {
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> finished = false;
        std::atomic<int> started = 0;
        Blueprint root("v1");
        root.route(Method::POST, "/update", [&, released](const Request&) {
            entered.set_value();
            released.wait_for(test::Client::timeout);
            finished = true;
            return Response{.body = "updated"};
        });
        root.route(Method::GET, "/x", [&](const Request&) {
            ++started;
            return Response{.body = "served"};
        });
        test::TestServer server(transport, root, [](App& app) { app.config().concurrency = 2; });
        auto idle = server.connect();
        EXPECT_EQ(idle.request(http::verb::get, "/v1/x").body(), "served");
        auto updating = server.connect();
        updating.send(
            "POST /v1/update HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
            "GET /v1/x HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
        // Served only once the loop, held by the handler, has been handed to a new thread.
        EXPECT_EQ(server.connect().request(http::verb::get, "/v1/x").body(), "served");
        auto sending = server.connect();
        sending.send("POST /v1/update HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");

        server.app().stop();
        const auto stopped_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(idle.closed_by_server());
        EXPECT_TRUE(sending.closed_by_server());
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, test::Client::timeout / 2);
        EXPECT_FALSE(finished);
        auto stopped = std::async(std::launch::async, [&] { return server.stop_and_wait(); });
        EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);

        release.set_value();
        const auto answer = updating.read();
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer.body(), "updated");
        EXPECT_FALSE(answer.keep_alive());
        EXPECT_TRUE(updating.closed_by_server());
        updating.close();
        EXPECT_TRUE(stopped.get());
        EXPECT_EQ(started, 2);
    }
}

// A stop right after a handler began, before any check could hand its loop to another thread: the
// loop's other connections still end at once, while the handler runs on; its answer then goes out.
TEST(Server, StopEndsTheIdleConnectionsOfALoopWhoseThreadIsInAHandler) {
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> finished = false;
        Blueprint root("v1");
        root.route(Method::POST, "/update", [&, released](const Request&) {
            entered.set_value();
            released.wait_for(test::Client::timeout * 2);
            finished = true;
            return Response{.body = "updated"};
        });
        root.route(Method::GET, "/x", [](const Request&) { return Response{.body = "served"}; });
        // One serving loop: every connection is on the loop that the handler holds.
        test::TestServer server(transport, root, [](App& app) { app.config().concurrency = 2; });
        auto idle = server.connect();
        EXPECT_EQ(idle.request(http::verb::get, "/v1/x").body(), "served");
        auto updating = server.connect();
        updating.send("POST /v1/update HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

        server.app().stop();
        EXPECT_TRUE(idle.closed_by_server());
        EXPECT_FALSE(finished);

        release.set_value();
        const auto answer = updating.read();
        EXPECT_EQ(answer.body(), "updated");
        EXPECT_FALSE(answer.keep_alive());
        EXPECT_TRUE(updating.closed_by_server());
        updating.close();
        EXPECT_TRUE(server.stop_and_wait());
    }
}

// At a stop, a connection that closes after its last answer lingers only until the client has taken
// the answer, not for the whole linger, when the client keeps its end open: on a Unix socket that is
// when the client has read it, over TCP when the client's system has it.
TEST(Server, AtAStopAClosingConnectionEndsOnceItsAnswerIsTaken) {
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        Blueprint root("v1");
        root.route(Method::POST, "/update", [&, released](const Request&) {
            entered.set_value();
            released.wait_for(test::Client::timeout * 2);
            return Response{.body = "updated"};
        });
        // Far longer than any wait of the test.
        test::TestServer server(transport, root, [](App& app) { app.config().linger_time = std::chrono::hours(1); });
        auto updating = server.connect();
        updating.send("POST /v1/update HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
        server.app().stop();
        auto stopped = std::async(std::launch::async, [&] { return server.stop_and_wait(); });

        release.set_value();
        if (transport == test::Transport::Unix) {
            // The answer waits unread: the connection waits for the client.
            EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
        }
        const auto answer = updating.read();
        EXPECT_EQ(answer.body(), "updated");
        EXPECT_FALSE(answer.keep_alive());
        const bool ended = stopped.get();
        updating.close();  // only now: this would end the linger too
        EXPECT_TRUE(ended);
    }
}

// At a stop, once the handlers that run are done, the server tells what still holds it: the answers
// that go out to clients that do not read them, and how long the last may take at most (its send time and
// the linger after it). It tells once, and only when there are such answers. The linger is far longer than
// the send time here, so that a time told without it shows.
TEST(Server, AtAStopTellsHowManyAnswersStillGoOutAndForHowLongAtMost) {
    constexpr std::size_t answer_size = std::size_t{8} << 20;  // far more than the sockets hold
    constexpr std::size_t readers = 3;
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        std::atomic<std::size_t> entered{0};
        std::promise<void> all_entered;
        Blueprint root("v1");
        root.route(Method::GET, "/large", [&](const Request&) {
            if (++entered == readers) {
                all_entered.set_value();
            }
            return Response{.body = std::string(answer_size, 'a')};
        });
        root.route(Method::GET, "/small", [](const Request&) { return Response{.body = "small"}; });
        struct Told {
            std::size_t answers;
            std::chrono::steady_clock::duration at_most;
        };
        std::mutex told_mutex;
        std::vector<Told> told;
        std::promise<void> first_told;
        test::TestServer server(transport, root, [&](App& app) {
            app.config().linger_time = std::chrono::hours(1);
            app.config().on_answers_going_out = [&](std::size_t answers, std::chrono::steady_clock::duration at_most) {
                std::lock_guard lock(told_mutex);
                told.push_back({answers, at_most});
                if (told.size() == 1) {
                    first_told.set_value();
                }
            };
        });
        // A client that has its answer holds nothing.
        auto done = server.connect();
        EXPECT_EQ(done.request(http::verb::get, "/v1/small").body(), "small");
        std::vector<test::Client> silent;
        for (std::size_t i = 0; i < readers; ++i) {
            silent.push_back(server.connect(4096));
            silent.back().send("GET /v1/large HTTP/1.1\r\nHost: h\r\n\r\n");
        }
        ASSERT_EQ(all_entered.get_future().wait_for(20s), std::future_status::ready);
        server.app().stop();

        ASSERT_EQ(first_told.get_future().wait_for(test::Client::timeout), std::future_status::ready);
        for (auto& client : silent) {
            client.close();
        }
        EXPECT_TRUE(server.stop_and_wait());
        std::lock_guard lock(told_mutex);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].answers, readers);
        const ServerConfig& config = server.app().config();
        const auto send_time = config.transfer_timeout +
                               std::chrono::seconds(answer_size / config.transfer_rate + 1);
        EXPECT_GT(told[0].at_most, config.linger_time);
        EXPECT_LE(told[0].at_most, std::max(config.idle_timeout, send_time) + config.linger_time);
    }
}

// A stop that comes after a connection last saw its loop running, before its handler starts: the
// handler does not start, and the connection is told so in its place (as it then closes).
TEST(Server, AStopJustBeforeAHandlerStartsKeepsItFromStarting) {
    asio::io_context checks;  // never run: no loop is handed over
    ServingThreads threads(1, 1);
    threads.start(checks);
    ServingLoop& loop = threads.least_loaded();
    std::promise<void> looked;
    std::promise<void> wound_down;
    std::promise<bool> handled;
    std::atomic<bool> started = false;
    asio::post(loop.context(), [&] {
        EXPECT_FALSE(loop.winding_down());  // the connection's look before its handler
        looked.set_value();
        wound_down.get_future().wait();
        loop.run_handler([&]() noexcept { started = true; }, [&](bool ran) { handled.set_value(ran); });
    });
    ASSERT_EQ(looked.get_future().wait_for(20s), std::future_status::ready);
    threads.wind_down();
    wound_down.set_value();
    auto outcome = handled.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
    EXPECT_FALSE(started);
    threads.stop();
}

// A stop acts on the serving loops at once, not when the accepting thread gets round to winding the
// server up: here that thread is held (in the log handler, logging a refused connection), and yet a
// request sent after the stop starts no handler, and the connection that waited for it ends at once.
TEST(Server, StopEndsTheServingLoopsAtOnce) {
    class HoldingLog : public LogHandler {
    public:
        HoldingLog() { set_log_handler(this); }
        ~HoldingLog() override { set_log_handler(nullptr); }
        void log(std::string message, LogLevel) override {
            if (message.find("Refusing connections") != std::string::npos) {
                entered.set_value();
                released.wait_for(test::Client::timeout);
            }
        }
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    } log;
    std::atomic<int> started = 0;
    std::promise<void> started_after_stop;
    Blueprint root("v1");
    root.route(Method::GET, "/x", [&](const Request&) {
        if (++started == 2) {
            started_after_stop.set_value();
        }
        return Response{};
    });
    test::TestServer server(test::Transport::Unix, root, [](App& app) { app.config().max_connections = 1; });
    auto open = server.connect();
    EXPECT_EQ(open.request(http::verb::get, "/v1/x").result_int(), 200);
    auto refused = server.connect();
    ASSERT_EQ(log.entered.get_future().wait_for(20s), std::future_status::ready);

    server.app().stop();
    const auto stopped_at = std::chrono::steady_clock::now();
    send_unless_closed(open, "GET /v1/x HTTP/1.1\r\nHost: h\r\n\r\n");
    // Long enough for a loop that still runs to start the handler.
    EXPECT_EQ(started_after_stop.get_future().wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(open.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, test::Client::timeout / 2);
    log.release.set_value();
    EXPECT_TRUE(server.stop_and_wait());
    EXPECT_EQ(started, 1);
}

// Descriptors that run out fail an accept; once they are free again, the server accepts anew.
TEST(Server, AcceptsAgainOnceDescriptorsAreFree) {
    CapturedLog log;
    Blueprint root("v1");
    root.route(Method::GET, "/x", [](const Request&) { return Response{.body = "served"}; });
    test::TestServer server(test::Transport::Tcp, root);
    // While no descriptor is free, UndefinedBehaviorSanitizer cannot check the type of an object that it
    // has not checked before (it opens a pipe for that) and reports it as invalid: what runs while the
    // descriptors are out, a connection accepted, the failure logged, runs once before.
    EXPECT_EQ(server.connect().request(http::verb::get, "/v1/x").body(), "served");
    vq::web::log(LogLevel::Warning, boost::system::error_code(EMFILE, boost::system::system_category()).message());
    ASSERT_TRUE(log.contains(LogLevel::Warning, "Too many open files"));

    struct Descriptor {
        int fd;
        ~Descriptor() { ::close(fd); }
    };
    // Made before the descriptors run out; it connects after, which takes no further descriptor.
    const Descriptor client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(client.fd, 0);
    {
        // A limit just above the descriptors open now, filled up, and set back afterwards.
        rlimit original{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        struct RestoreLimit {
            rlimit limit;
            ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{original};
        rlimit lowered = original;
        lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, static_cast<rlim_t>(client.fd) + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        struct Descriptors {
            std::vector<int> fds;
            ~Descriptors() {
                for (const int fd : fds) {
                    ::close(fd);
                }
            }
        } filling;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            filling.fds.push_back(fd);
        }
        ASSERT_EQ(errno, EMFILE);

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.app().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!log.contains(LogLevel::Warning, "failed: Too many open files") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(log.contains(LogLevel::Warning, "failed: Too many open files"));
    }

    const std::string_view request = "GET /v1/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    pollfd readable{.fd = client.fd, .events = POLLIN, .revents = 0};
    std::array<char, 4096> buffer{};
    while (::poll(&readable, 1, 20'000) > 0) {
        const ssize_t got = ::recv(client.fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        answer.append(buffer.data(), static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nserved")) << answer;
}

// The descriptor of this process that listens where the server does; -1 when none does.
// The server's own descriptor of `app`'s endpoint: its listening socket, or with `listening` false a
// connection it accepted (whose local name is the endpoint too).
int server_descriptor(App& app, bool listening_wanted) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
            (listening != 0) != listening_wanted) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t address_length = sizeof address;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
            continue;
        }
        if (const auto* unix_endpoint = std::get_if<UnixEndpoint>(&app.config().endpoint)) {
            const auto& local = reinterpret_cast<const sockaddr_un&>(address);
            if (address.ss_family == AF_UNIX && unix_endpoint->path == local.sun_path) {
                return descriptor;
            }
        } else if (address.ss_family == AF_INET &&
                   ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == app.port()) {
            return descriptor;
        }
    }
    return -1;
}

// A program that the process starts must not inherit a listening socket: it would keep the port, or the
// socket file, taken for as long as it runs.
// A program started from the process inherits neither the port or socket file nor a client's connection.
TEST(Server, ListensAndAcceptsOnSocketsThatAreClosedOnExec) {
    Blueprint root("v1");
    root.route(Method::GET, "/health", [](const Request&) { return Response{.body = "ok"}; });
    for (const auto transport : {test::Transport::Tcp, test::Transport::Unix}) {
        SCOPED_TRACE(::testing::PrintToString(transport));
        test::TestServer server(transport, root);
        const int listening = server_descriptor(server.app(), true);
        ASSERT_GE(listening, 0);
        EXPECT_NE(::fcntl(listening, F_GETFD) & FD_CLOEXEC, 0);

        auto client = server.connect();
        ASSERT_EQ(client.request(http::verb::get, "/v1/health").body(), "ok");  // accepted by now
        const int accepted = server_descriptor(server.app(), false);
        ASSERT_GE(accepted, 0);
        EXPECT_NE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    }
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
        received = 0;  // the static outlives a repeated run of the test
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

// A listen that failed stays failed: its caller has been told that the endpoint is not the server's,
// so the server never takes the endpoint later, even once it is free, nor serves on a later run().
TEST(Server, AListenThatFailedStaysFailed) {
    asio::io_context context;
    auto taken = std::make_unique<asio::ip::tcp::acceptor>(
        context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CapturedLog log;
    App app;
    app.config().endpoint = TcpEndpoint{.address = "127.0.0.1", .port = taken->local_endpoint().port()};
    app.config().stop_signals = {};
    const auto first = app.listen();
    ASSERT_FALSE(first);
    taken.reset();

    const auto again = app.listen();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
    auto run = std::async(std::launch::async, [&app] { return app.run(); });
    // A run that serves would block until stopped: the bound ends only that.
    if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the run serves";
        app.stop();
    }
    EXPECT_FALSE(run.get());
    EXPECT_EQ(app.start_outcome(), App::StartOutcome::NotListened);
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

    // The layer's own refusals are warnings, logged before the answer goes out: an application that
    // writes warnings out at once keeps the line that explains the refusal through a crash.
    auto refused = server.connect();
    refused.send("POST /v1/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(refused.read().result_int(), 400);
    EXPECT_TRUE(log.contains(LogLevel::Warning, "Refused a request from 127.0.0.1:"));
    EXPECT_TRUE(log.contains(LogLevel::Warning, "with 400: a Transfer-Encoding in an HTTP/1.0 request"));
}

}  // namespace
}  // namespace vq::web
