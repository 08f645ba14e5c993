/*
 * Runs a whole application inside the test process, on real TCP and Unix sockets, and judges it by
 * HTTP answers, files on disk and captured log lines. The tests that serve share one path: build
 * on port 0 and a socket path in a temporary folder, add routes where needed, start the blocking
 * run_forever through std::async, poll until both servers answer, send requests, then request a
 * stop and wait for the future. The stop matters even when a test gives up early, since a future
 * from std::async blocks in its destructor until its task ends. The remaining application tests
 * cover a stop ahead of the run, an endpoint that is taken or malformed, and a socket path that
 * cannot be prepared.
 */
#include "service/app/application.hpp"

#include "service/app/caller_time_left.hpp"
#include "service/base/request_wait.hpp"

#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/web/client.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using boost::beast::http::verb;
using web::test::Client;
using namespace std::chrono_literals;

// Polls on the calling thread, pausing 10 ms after each false result. The deadline is looked at
// only between calls, so a slow predicate can stretch the wait past 20 seconds. The steady clock
// keeps a change of the system time from cutting it short.
template <class Predicate>
bool eventually(Predicate predicate) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Compares whole lines, so an expected text that is only part of a captured line does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Half is rounded down and 4 is the floor: 9 gives 9 / 2 = 4, and 10 is the first count here to
// rise above it, with 5. Zero is included because std::thread::hardware_concurrency may return it
// when the count is unknown.
TEST(ServerThreadsTest, LargerOf4AndHalfTheHardwareThreads) {
    for (const auto& [hardware, threads] : {std::pair{0u, 4u}, {8u, 4u}, {9u, 4u}, {10u, 5u}, {16u, 8u}}) {
        EXPECT_EQ(server_threads_for(hardware), threads) << hardware;
    }
}

class ApplicationTest : public ::testing::Test {
protected:
    // Gives the two servers something to differ in: the throwing route exists on both, the "dev"
    // route on the internal one alone. Requests reach them under /v1, then the group's name, then
    // the route's path.
    void add_routes(Application& application) {
        application.add_service_routes("health", Application::Servers::BOTH, [](web::Blueprint& blueprint) {
            blueprint.route(web::Method::GET, "/fail",
                            [](const web::Request&) -> web::Response { throw std::runtime_error("broken"); });
        });
        application.add_service_routes("dev", Application::Servers::INTERNAL_ONLY, [](web::Blueprint& blueprint) {
            blueprint.route(web::Method::GET, "/x", [](const web::Request&) { return web::Response{.status = 200}; });
        });
    }

    // Any HTTP answer counts as ready, whatever its status, so no route for "/" is needed. A
    // failure to connect arrives as an exception and means not yet.
    bool unix_answers() const {
        try {
            Client::unix_socket(socket).request(verb::get, "/");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    testing::LogCapture log{spdlog::level::info};
    testing::TemporaryDirectory folder;
    // Built from folder, so it must stay declared after it. The "run" directory is not made here:
    // the application has to create it, or a test that writes there first.
    std::filesystem::path socket = folder.path() / "run" / "velna.sock";
};

TEST_F(ApplicationTest, ServesBothServersUntilAStopRequest) {
    // The process's own group is used because an unprivileged owner may hand a file only to a
    // group it belongs to. getgrgid returns null when the group id has no entry.
    const group* own_group = ::getgrgid(::getegid());
    ASSERT_NE(own_group, nullptr);
    Application application("127.0.0.1", 0, socket, own_group->gr_name);
    add_routes(application);
    // The future is declared after the application it refers to, so it is destroyed first and the
    // run cannot outlive the object.
    auto run = std::async(std::launch::async, [&] { return application.run_forever(); });
    ASSERT_TRUE(eventually([&] { return application.tcp_port() != 0 && unix_answers(); }));
    // The socket goes to its group once the server has bound.
    ASSERT_TRUE(eventually([&] {
        struct stat status{};
        // The mask drops the file type bits that st_mode also carries: on Linux a socket with mode
        // 0660 reads 0140660 without it.
        return ::stat(socket.c_str(), &status) == 0 && (status.st_mode & 0777) == 0660 &&
               status.st_gid == ::getegid();
    }));

    auto tcp = Client::tcp(application.tcp_port());
    auto internal = Client::unix_socket(socket);
    const auto tcp_failure = tcp.request(verb::get, "/v1/health/fail");
    const auto unix_failure = internal.request(verb::get, "/v1/health/fail");
    EXPECT_EQ(tcp_failure.result_int(), 500);
    // Equal bodies show that both servers turn a handler's exception into the same answer.
    EXPECT_EQ(tcp_failure.body(), unix_failure.body());
    EXPECT_EQ(tcp_failure[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(tcp.request(verb::get, "/v1/dev/x").result_int(), 404);
    EXPECT_EQ(internal.request(verb::get, "/v1/dev/x").result_int(), 200);
    tcp.close();
    internal.close();

    // Stops from a thread that neither built the application nor runs it. The join makes sure the
    // call has returned before the wait begins.
    std::thread([&] { application.request_stop(); }).join();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(std::filesystem::exists(socket));
    // Read after the run has ended, so the closing lines are already captured. Only their presence
    // is checked, not their order.
    const auto lines = log.lines_at("info");
    for (const std::string& line : std::vector<std::string>{
             "Starting server: http", "Starting server: internal", "Server 'http' finished successfully",
          "Server 'internal' finished successfully", "Removed Unix socket '" + socket.string() + "'",
          "All server threads finished"}) {
        EXPECT_TRUE(contains(lines, line)) << line;
    }
}

// Limits given to the application hold on both servers, which still listen where the application says.
TEST_F(ApplicationTest, BothServersKeepTheLimitsGiven) {
    // Starts from the defaults and changes one field, so the other limits stay as a normal run has
    // them.
    web::ServerConfig limits = default_server_limits();
    limits.body_limit = 16;
    Application application("127.0.0.1", 0, socket, std::string(unix_socket::default_socket_group), limits);
    application.add_service_routes("health", Application::Servers::BOTH, [](web::Blueprint& blueprint) {
        blueprint.route(web::Method::POST, "/size", [](const web::Request& request) {
            return web::Response{.body = std::to_string(request.body.size())};
        });
    });
    auto run = std::async(std::launch::async, [&] { return application.run_forever(); });
    ASSERT_TRUE(eventually([&] { return application.tcp_port() != 0 && unix_answers(); }));
    auto tcp = Client::tcp(application.tcp_port());
    auto internal = Client::unix_socket(socket);
    for (Client* client : {&tcp, &internal}) {
        // The limit is inclusive: 16 bytes reach the handler, which answers with their count, and
        // 17 are refused with 413.
        EXPECT_EQ(client->request(verb::post, "/v1/health/size", std::string(16, 'b')).body(), "16");
        EXPECT_EQ(client->request(verb::post, "/v1/health/size", std::string(17, 'b')).result_int(), 413);
    }
    application.request_stop();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
}

// Each request's wait for its locks: on the Unix socket its budget from its arrival, on TCP for good. A
// caller that says how long it still waits, less its answer's margin, shortens either wait and never
// lengthens the budget; a malformed value is refused before the handler runs.
TEST_F(ApplicationTest, ARequestWaitsTheShorterOfItsBudgetAndTheTimeItsCallerHasLeft) {
    constexpr std::chrono::milliseconds budget = 60s;
    Application application("127.0.0.1", 0, socket);
    std::stop_source stopping;
    application.set_request_waits(stopping.get_token(), budget);
    // Atomic because handlers count on server threads while the test reads it from its own.
    std::atomic<int> handled{0};
    application.add_service_routes("health", Application::Servers::BOTH, [&](web::Blueprint& blueprint) {
        blueprint.route(web::Method::GET, "/wait", [&](const web::Request& request) {
            ++handled;
            const LockWait wait = request_lock_wait();
            if (!wait.deadline) return web::Response{.body = "for good"};
            // Measured from the arrival and not from now, so time spent on the way to the handler
            // does not show and the result can be compared exactly.
            const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(*wait.deadline - request.arrival);
            return web::Response{.body = std::to_string(length.count())};
        });
    });
    auto run = std::async(std::launch::async, [&] { return application.run_forever(); });
    ASSERT_TRUE(eventually([&] { return application.tcp_port() != 0 && unix_answers(); }));
    auto tcp = Client::tcp(application.tcp_port());
    auto internal = Client::unix_socket(socket);
    const auto milliseconds = [](std::chrono::milliseconds length) { return std::to_string(length.count()); };

    // An empty time_left sends no header at all; wait is the exact body expected.
    struct Case {
        Client* client;
        std::optional<std::string> time_left;
        std::string wait;
    };
    // With the margin taken off, the header leaves 25 s in the second case, below the 60 s budget,
    // so 25000. In the third it leaves 61 s, and the budget wins with 60000. In the fourth, 3000
    // ms does not exceed the margin, so the wait is 0 and not negative. TCP has no budget, so only
    // the header sets a deadline there.
    for (const auto& [client, time_left, wait] : {
             Case{&internal, std::nullopt, milliseconds(budget)},
             Case{&internal, milliseconds(answer_margin + 25s), "25000"},
             Case{&internal, milliseconds(budget + answer_margin + 1s), milliseconds(budget)},
             Case{&internal, "3000", "0"},
             Case{&tcp, std::nullopt, "for good"},
             Case{&tcp, milliseconds(answer_margin + 25s), "25000"},
         }) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (time_left) headers.emplace_back(time_left_header, *time_left);
        const auto answer = client->request(verb::get, "/v1/health/wait", {}, headers);
        EXPECT_EQ(answer.result_int(), 200) << time_left.value_or("none");
        EXPECT_EQ(answer.body(), wait) << time_left.value_or("none");
    }
    for (Client* client : {&internal, &tcp}) {
        const auto answer =
            client->request(verb::get, "/v1/health/wait", {}, {{std::string(time_left_header), "soon"}});
        EXPECT_EQ(answer.result_int(), 400);
        EXPECT_NE(answer.body().find("Velna-Time-Left-Ms must be a whole number of milliseconds"), std::string::npos)
            << answer.body();
    }
    // One call for each of the six valid requests; the two with "soon" added none.
    EXPECT_EQ(handled.load(), 6);
    tcp.close();
    internal.close();
    application.request_stop();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
}

// A stop can arrive before the servers are up. It must be remembered, or run_forever would then
// block with nobody left to stop it. The run still counts as a success and both servers report
// their end.
TEST_F(ApplicationTest, AStopBeforeTheServersRunIsKept) {
    Application application("127.0.0.1", 0, socket);
    application.request_stop();
    auto run = std::async(std::launch::async, [&] { return application.run_forever(); });
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the servers started after the stop";
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(std::filesystem::exists(socket));
    const auto lines = log.lines_at("info");
    EXPECT_TRUE(contains(lines, "Server 'http' finished successfully"));
    EXPECT_TRUE(contains(lines, "Server 'internal' finished successfully"));
    EXPECT_TRUE(log.lines_at("warning").empty());
}

// A server that cannot have its endpoint fails the run before either serves, and says why at error
// level: a service that ran on without its REST API would look healthy to a supervisor while clients of
// the port reach another program. Whatever was in the way is left as it is.
TEST_F(ApplicationTest, EitherServerThatCannotListenEndsTheRunBeforeAnythingServes) {
    boost::asio::io_context context;
    // This constructor opens, binds and listens, and port 0 picks a free port. The acceptor lives
    // through the whole test, so the port stays taken without the context ever running.
    boost::asio::ip::tcp::acceptor taken(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string taken_port = std::to_string(taken.local_endpoint().port());
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        bool file_at_the_socket_path;
        std::string error;
    };
    const Case cases[] = {
        {"port taken", "127.0.0.1", taken.local_endpoint().port(), false,
         "Server 'http' cannot start: Could not listen on 127.0.0.1:" + taken_port + ": Address already in use"},
        {"host not an address", "not-an-address", 0, false,
         "Server 'http' cannot start: Cannot listen on 'not-an-address': not a numeric IPv4 or IPv6 address"},
        // Somebody takes the path between the preparation and the bind.
        {"socket path taken", "127.0.0.1", 0, true,
         "Server 'internal' cannot start: Could not listen on unix:" + socket.string() + ": Address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's capture, and the exact comparison of error lines below
        // would otherwise see those of earlier cases.
        log.clear();
        Application application(c.host, c.port, socket);
        add_routes(application);
        // The file has to appear after the construction, which refuses a path held by a regular
        // file, and before the run tries to bind. Its mode 0600 differs from the 0660 a served
        // socket gets, so a later change would show.
        if (c.file_at_the_socket_path) {
            std::ofstream(socket) << "taken";
            ::chmod(socket.c_str(), 0600);
        }
        auto run = std::async(std::launch::async, [&] { return application.run_forever(); });
        if (run.wait_for(60s) != std::future_status::ready) {
            // Without this stop, leaving the test through FAIL would hang in the future's
            // destructor.
            application.request_stop();
            FAIL() << "the run went on without its server";
        }
        EXPECT_FALSE(run.get());
        // Comparing the whole list also proves that nothing else was logged as an error.
        EXPECT_EQ(log.lines_at("error"), std::vector<std::string>{c.error});
        for (const auto& line : log.lines_at("info")) {
            EXPECT_FALSE(line.starts_with("Starting server:")) << line;
        }
        // TCP goes first: a failure there binds no socket file.
        struct stat status{};
        if (c.file_at_the_socket_path) {
            ASSERT_EQ(::stat(socket.c_str(), &status), 0);
            // The file is still there with its own mode: it was neither removed nor treated as the
            // server's socket.
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            std::filesystem::remove(socket);
        } else {
            EXPECT_FALSE(std::filesystem::exists(socket));
        }
    }
}

// The servers tell where they listen, the port that port 0 took included.
TEST_F(ApplicationTest, EachServerLogsWhereItListens) {
    Application application("127.0.0.1", 0, socket);
    auto run = std::async(std::launch::async, [&] { return application.run_forever(); });
    ASSERT_TRUE(eventually([&] { return application.tcp_port() != 0 && unix_answers(); }));
    const auto lines = log.lines_at("info");
    // The expected line can be built only after the bind, when tcp_port() gives the port actually
    // chosen.
    EXPECT_TRUE(contains(lines, "Server 'http' listening on 127.0.0.1:" + std::to_string(application.tcp_port())));
    EXPECT_TRUE(contains(lines, "Server 'internal' listening on unix:" + socket.string()));
    application.request_stop();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
}

TEST_F(ApplicationTest, ASocketThatCannotBePreparedFailsTheConstruction) {
    // The file is placed before any application exists, so the test must make the parent directory
    // itself.
    std::filesystem::create_directories(socket.parent_path());
    std::ofstream(socket) << "x";
    try {
        Application application("127.0.0.1", 0, socket);
        FAIL() << "built";
    } catch (const std::runtime_error& error) {
        // The message is compared in full because filesystem errors also derive from
        // std::runtime_error and would be caught here too.
        EXPECT_EQ(std::string(error.what()), "'" + socket.string() + "' exists and is not a Unix socket, refusing to remove it");
    }
}

}  // namespace
}  // namespace vq
