/*
 * Checks over real connections what a client gets when a handler throws: the answer of the
 * application's exception hook, or a plain 500 when there is no hook or the hook itself throws.
 * The fixture holds routes that throw different kinds of exception and one that succeeds; each
 * test starts its servers on them with the hook it needs and compares status and body.
 */
#include "service/web/dispatcher.hpp"

#include "service/web/blueprint.hpp"
#include "tests/web/server_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace vq::web {
namespace {

namespace http = boost::beast::http;

// What an application's hook does: rethrow and classify.
Response classify(std::exception_ptr exception) {
    // std::out_of_range derives from std::exception, so its clause must come first or /range would
    // answer 500 instead of 404.
    try {
        std::rethrow_exception(exception);
    } catch (const std::out_of_range& error) {
        return Response{
            .status = 404, .content_type = "application/json", .body = std::string("range:") + error.what()};
    } catch (const std::exception& error) {
        return Response{.status = 500, .content_type = "application/json", .body = std::string("std:") + error.what()};
    } catch (...) {
        return Response{.status = 500, .content_type = "application/json", .body = "unknown"};
    }
}

class ExceptionHook : public ::testing::Test {
protected:
    ExceptionHook() {
        root.route(Method::GET, "/runtime",
                   [](const Request&) -> Response { throw std::runtime_error("card on fire"); });
        root.route(Method::GET, "/range", [](const Request&) -> Response { throw std::out_of_range("port 1024"); });
        // An int is no std::exception, so it gets past the typed clauses and reaches only a
        // catch-all.
        root.route(Method::GET, "/int", [](const Request&) -> Response { throw 42; });
        root.route(Method::GET, "/fine", [](const Request&) { return Response{.body = "fine"}; });
    }

    Blueprint root{"v1"};
};

// Each case goes through the same hook and connection, so a failure must also leave the connection
// fit for the next request.
TEST_F(ExceptionHook, AnswersInPlaceOfTheFailedHandler) {
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/v1/runtime", 500, "std:card on fire"},
        {"/v1/range", 404, "range:port 1024"},
        {"/v1/int", 500, "unknown"},
        {"/v1/fine", 200, "fine"},
    };
    // Declared before the server, whose hook refers to it, so that it is destroyed after the
    // server. Atomic, so that the count holds even if the hook runs on another thread.
    std::atomic<int> calls = 0;
    test::TestServer server(test::Transport::Tcp, root, [&](App& app) {
        app.exception_handler([&](std::exception_ptr exception) {
            ++calls;
            return classify(exception);
        });
    });
    auto client = server.connect();
    for (const auto& [target, status, body] : cases) {
        SCOPED_TRACE(target);
        const auto response = client.request(http::verb::get, target);
        EXPECT_EQ(response.result_int(), status);
        EXPECT_EQ(response.body(), body);
        // The handler of /fine sets no content type, and Beast gives an empty string for a field
        // that is absent.
        EXPECT_EQ(response[http::field::content_type], status == 200 ? "" : "application/json");
    }
    // Three of the four cases throw; /fine must not reach the hook.
    EXPECT_EQ(calls, 3);
    // Routing misses are the router's answers, not failures.
    EXPECT_EQ(client.request(http::verb::get, "/v1/none").result_int(), 404);
    // The path exists but for GET only, hence 405 where an unknown path gives 404.
    EXPECT_EQ(client.request(http::verb::post, "/v1/fine").result_int(), 405);
    EXPECT_EQ(calls, 3);
}

// The hook runs while the exception is being handled, so a hook written as a bare `throw;` works too.
TEST_F(ExceptionHook, MayRethrowTheCurrentException) {
    test::TestServer server(test::Transport::Tcp, root, [](App& app) {
        app.exception_handler([](std::exception_ptr) -> Response {
            try {
                // A bare throw with no exception being handled would call std::terminate and end
                // the whole test program.
                throw;
            } catch (const std::exception& error) {
                return Response{.status = 503, .body = error.what()};
            }
        });
    });
    const auto response = server.connect().request(http::verb::get, "/v1/runtime");
    EXPECT_EQ(response.result_int(), 503);
    EXPECT_EQ(response.body(), "card on fire");
}

// Covers both ways to be without an answer from a hook: none installed, and one that throws an
// exception of its own in place of the handler's.
TEST_F(ExceptionHook, FailuresWithoutAWorkingHookAnswer500) {
    test::TestServer without_hook(test::Transport::Tcp, root);
    EXPECT_EQ(without_hook.connect().request(http::verb::get, "/v1/runtime").result_int(), 500);

    test::TestServer failing_hook(test::Transport::Tcp, root, [](App& app) {
        app.exception_handler([](std::exception_ptr) -> Response { throw std::logic_error("hook broke"); });
    });
    auto client = failing_hook.connect();
    EXPECT_EQ(client.request(http::verb::get, "/v1/int").result_int(), 500);
    // Sent on the connection that has just carried the 500, to show that a throwing hook costs one
    // answer and neither the connection nor the server.
    EXPECT_EQ(client.request(http::verb::get, "/v1/fine").body(), "fine");
}

}  // namespace
}  // namespace vq::web
