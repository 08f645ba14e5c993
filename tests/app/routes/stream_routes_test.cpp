// The stream routes through real sockets, with the test process as the client:
// what each route answers on success and on refusal, how its query is read, and
// which caller may change streams.

#include "service/api/json/writer.hpp"
#include "service/api/stream_models.hpp"
#include "tests/app/routes/routes_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/far_end_signature.hpp"

#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using boost::beast::http::verb;
using testing::ChildProcess;
using namespace std::chrono_literals;

// The fixture builds a single card and this serial is not its own, so a status other than 404 here
// shows a check made before the card lookup.
const std::string unknown = "/v1/streams/VELNA-ffffff";

// One POST over a fresh connection to the Unix socket, in plain system calls so that a forked child
// can make it; true when the answer is 200.
bool post_from_child(const std::filesystem::path& socket_path, const std::string& target, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never copied over, so the path stays
    // terminated. The path has to fit in sun_path.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // Connection: close makes the server end the connection after its answer, which is what ends
    // the read loop below.
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string answer;
    // A short write counts as a failure and is not continued; the answer then stays empty and the
    // result is false.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200");
}

boost::json::object object_of(const std::string& body) { return boost::json::parse(body).as_object(); }

// The parsed document is a temporary, so the problem is returned by value; a reference would
// dangle once this line ends.
boost::json::object problem_of(const std::string& body) { return object_of(body).at("problem").as_object(); }

class StreamRoutesTest : public testing::RoutesTest {
protected:
    // The base SetUp comes first because it creates the service and the serial used here. The
    // server is already running by then, but no test has sent it a request for a stream yet.
    void SetUp() override {
        RoutesTest::SetUp();
        service->sw_reset(serial);
        open_pin_node();
        streams = "/v1/streams/" + serial;
    }

    // The body that registers incoming streams of four ints for `pid`.
    std::string registration(int pid, const std::vector<std::string>& names) {
        RegisterStreamRequest request{pid, {}};
        for (const std::string& name : names) {
            request.streams.emplace(name, stream(StreamDirection::INCOMING));
        }
        return json::write_json(request);
    }

    // With no stream registered this is exactly {}, which the tests compare as text.
    std::string listing() { return unix_request(verb::get, streams + "?view=registration").body(); }

    static std::string own_pid() { return std::to_string(::getpid()); }

    std::string streams;
};

// The query is read before the card is looked up: a bad pid answers 400 even
// for an unknown serial.
TEST_F(StreamRoutesTest, ThePidIsADecimalIn32BitsReadBeforeTheCard) {
    // The last two values lie one past each end of a signed 32-bit integer, whose range is
    // -2147483648 to 2147483647. The %20 case is a trailing space once decoded.
    for (const std::string query :
         {"", "?name=a", "?pid=", "?pid=-", "?pid=+5", "?pid=5%20", "?pid=a5", "?pid=2147483648", "?pid=-2147483649"}) {
        SCOPED_TRACE(query);
        const auto answer = unix_request(verb::delete_, unknown + "/register" + query);
        EXPECT_EQ(answer.result_int(), 400);
        EXPECT_EQ(answer.body(), "");
    }
    // Leading zeros are read: the caller's own pid passes and the unknown card
    // answers.
    EXPECT_EQ(unix_request(verb::delete_, unknown + "/register?pid=00" + own_pid()).result_int(), 404);
    // A well-formed pid of another process is refused as such, not as a malformed
    // one.
    EXPECT_EQ(unix_request(verb::delete_, unknown + "/register?pid=-5").result_int(), 403);
}

TEST_F(StreamRoutesTest, TheViewIsWiringOrRegistrationExactly) {
    for (const std::string view : {"", "?view=wiring", "?view=registration"}) {
        SCOPED_TRACE(view);
        // The 404 shows that the view was accepted and the card lookup reached; a refused view
        // would give 400 here as well.
        EXPECT_EQ(unix_request(verb::get, unknown + view).result_int(), 404);
        EXPECT_EQ(unix_request(verb::get, streams + view).result_int(), 200);
    }
    // An empty view is not the same as no view: leaving the parameter out is served, while giving
    // it without a value is refused.
    for (const auto& [value, text] : {std::pair{"Wiring", "invalid view 'Wiring'; expected 'wiring' or 'registration'"},
                                      std::pair{"", "invalid view ''; expected 'wiring' or 'registration'"}}) {
        // Both the listing and the route of a single stream check the view before they look for
        // the card.
        for (const std::string& target : {unknown, unknown + "/a"}) {
            const auto answer = unix_request(verb::get, target + "?view=" + value);
            EXPECT_EQ(answer.result_int(), 400) << target;
            EXPECT_EQ(answer.body(), text) << target;
        }
    }
}

TEST_F(StreamRoutesTest, AClientRegistersWiresValidatesAndTearsDownItsStreams) {
    const int pid = ::getpid();
    EXPECT_EQ(unix_request(verb::post, streams + "/register", registration(pid, {"a", "b"})).result_int(), 200);
    // The conflict is reported per name, so a caller that sent several can tell which of them was
    // taken.
    const auto taken = unix_request(verb::post, streams + "/register", registration(pid, {"a"}));
    EXPECT_EQ(taken.result_int(), 409);
    EXPECT_EQ(taken.body(), R"({"a":"ALREADY_REGISTERED"})");

    EXPECT_EQ(object_of(listing()).size(), 2u);
    const auto a = unix_request(verb::get, streams + "/a");
    EXPECT_EQ(a.result_int(), 200);
    EXPECT_EQ(object_of(a.body()).at("direction").as_string(), "Incoming");
    // GET on the path that POST and DELETE use for registering answers a plain 404.
    const auto missing = unix_request(verb::get, streams + "/register");
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing.body(), "");

    EXPECT_EQ(unix_request(verb::post, streams + "/wire", R"({"streams":{"a":3}})").result_int(), 200);
    EXPECT_EQ(unix_request(verb::post, streams + "/wire", R"({"streams":{"nope":4}})").body(),
              R"({"nope":"NOT_REGISTERED"})");
    EXPECT_EQ(unix_request(verb::get, streams + "/a?view=wiring").body(), R"({"port":3})");
    // The service picks the port here, so the test asks only that b is in the answer and not which
    // port it got.
    const auto automatic = unix_request(verb::post, streams + "/wire/auto", R"({"streams":["b"]})");
    EXPECT_EQ(automatic.result_int(), 200);
    EXPECT_TRUE(object_of(automatic.body()).contains("b"));
    EXPECT_EQ(unix_request(verb::post, streams + "/wire/auto", R"({"streams":["nope"]})").result_int(), 409);

    // This repeats the direction and the four ints that a was registered with, so it agrees; the
    // Outgoing claim below contradicts the registration and is a conflict.
    EXPECT_EQ(unix_request(verb::post, streams + "/validate",
                           R"({"streams":{"a":{"direction":"Incoming","signature":[{"type":"INT","size":4}]}}})")
                  .result_int(),
              200);
    EXPECT_EQ(
        unix_request(verb::post, streams + "/validate", R"({"streams":{"a":{"direction":"Outgoing"}}})").result_int(),
        409);

    EXPECT_EQ(unix_request(verb::delete_, streams + "/wire?name=b").result_int(), 204);
    EXPECT_EQ(unix_request(verb::delete_, streams + "/wire?name=nope").result_int(), 409);
    // One known and one unknown name: the answer lists only the unknown one, and a must survive
    // although it could have been removed by itself.
    const auto refused = unix_request(verb::delete_, streams + "/register?pid=" + own_pid() + "&name=a&name=nope");
    EXPECT_EQ(refused.result_int(), 409);
    EXPECT_EQ(refused.body(), R"({"nope":"NOT_REGISTERED"})");
    EXPECT_EQ(object_of(listing()).size(), 2u) << "a refusal changes nothing";
    // Here a is still wired to port 3 while b was unwired above, so deregistering does not need
    // the wiring to be taken down first.
    EXPECT_EQ(unix_request(verb::delete_, streams + "/register?pid=" + own_pid() + "&name=a&name=b").result_int(), 204);
    EXPECT_EQ(listing(), "{}");
}

TEST_F(StreamRoutesTest, ASyncSucceedsOnTheFarEndsSignatureAndAnswersAMismatchAsAProblem) {
    const int pid = ::getpid();
    const std::string body = R"({"pid":)" + own_pid() + "}";
    // Registration and wiring are asserted because the syncs below mean nothing without a
    // registered stream on a port.
    ASSERT_EQ(unix_request(verb::post, streams + "/register", registration(pid, {"a"})).result_int(), 200);
    ASSERT_EQ(unix_request(verb::post, streams + "/wire", R"({"streams":{"a":3}})").result_int(), 200);

    // The signature has to be sent before the sync is requested. The first one agrees with a as
    // registered and the second does not; nothing else changes between the two syncs, so the far
    // end alone decides the answer.
    card(serial).dov_controller().send_signature(testing::far_end_signature("d2h3_i4"));
    EXPECT_EQ(unix_request(verb::post, streams + "/sync", body).result_int(), 200);

    card(serial).dov_controller().send_signature(testing::far_end_signature("d2h3_i8"));
    const auto mismatch = unix_request(verb::post, streams + "/sync", body);
    EXPECT_EQ(mismatch.result_int(), 409);
    EXPECT_EQ(problem_of(mismatch.body()).at("status").as_int64(), 409);

    // The pid has streams, but none on this card, and the problem speaks of the pid and not of the
    // card.
    const auto none = unix_request(verb::post, unknown + "/sync", body);
    EXPECT_EQ(none.result_int(), 404);
    EXPECT_TRUE(problem_of(none.body()).at("detail").as_string().starts_with("No streams registered for pid"));
    EXPECT_EQ(unix_request(verb::post, streams + "/sync", "{").result_int(), 400);
}

// A process acts for itself only: naming another one is refused before anything
// changes.
TEST_F(StreamRoutesTest, NamingAnotherProcessIsForbidden) {
    // A real child gives a pid that is well formed and exists but is not the caller's, so only the
    // ownership check can refuse it.
    ChildProcess other;
    const std::string pid = std::to_string(other.pid());
    ASSERT_EQ(unix_request(verb::post, streams + "/register", registration(::getpid(), {"a"})).result_int(), 200);
    // The loop's list needs tuples of one type, which is why the empty and the literal bodies are
    // spelled as std::string. The last case names no pid at all: that is refused too and not taken
    // to mean the caller.
    for (const auto& [method, target, body] :
         {std::tuple{verb::post, streams + "/register", registration(other.pid(), {"b"})},
          std::tuple{verb::delete_, streams + "/register?pid=" + pid + "&name=a", std::string()},
          std::tuple{verb::post, streams + "/sync", R"({"pid":)" + pid + "}"},
          std::tuple{verb::post, streams + "/sync", std::string("{}")}}) {
        SCOPED_TRACE(target);
        const auto answer = unix_request(method, target, body);
        EXPECT_EQ(answer.result_int(), 403);
        EXPECT_EQ(problem_of(answer.body()).at("status").as_int64(), 403);
    }
    // A count of 1 rules out both changes: b was not added and a was not removed.
    EXPECT_EQ(object_of(listing()).size(), 1u);
    EXPECT_EQ(service->list_streams(serial, std::nullopt).count("a"), 1u);
}

// A client that dies without tearing down leaves nothing behind: its streams go and the datapath
// switches off.
TEST_F(StreamRoutesTest, AClientThatDiesHasItsStreamsRemoved) {
    // The child's pid is unknown until after the fork, so the body carries 0 and the child fills
    // in its own.
    const std::string body = registration(0, {"a"});
    const std::filesystem::path socket_path = unix_socket_path();
    // The first pipe brings the child's result to the parent. The second holds the child alive:
    // nothing is ever written to it, and closing its write end is the signal to exit.
    int set_up[2];
    int die[2];
    ASSERT_EQ(::pipe2(set_up, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(die, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The server threads run only in the parent, so the child is a true outside client. It closes
    // its copy of the write end of die, or its own read would never see the end of the pipe, and
    // it leaves with _exit so that no test or fixture code runs twice.
    if (child == 0) {
        ::close(set_up[0]);
        ::close(die[1]);
        std::string own = body;
        // The 7 is the length of the text "pid":0. It must occur in exactly that form, without a
        // space, or replace throws on a position that was not found.
        own.replace(own.find(R"("pid":0)"), 7, R"("pid":)" + std::to_string(::getpid()));
        // Wiring is tried only after the registration got its 200, since a name that is not
        // registered cannot be wired.
        const char done = post_from_child(socket_path, streams + "/register", own) &&
                                  post_from_child(socket_path, streams + "/wire", R"({"streams":{"a":3}})")
                              ? 'y'
                              : 'n';
        [[maybe_unused]] const auto told = ::write(set_up[1], &done, 1);
        char ignored;
        [[maybe_unused]] const auto ended = ::read(die[0], &ignored, 1);  // until the parent lets go
        ::_exit(0);
    }
    ::close(set_up[1]);
    ::close(die[0]);
    char done = 'n';
    // The parent has closed its own write end, so a child that dies early makes this read return 0
    // instead of blocking the test.
    EXPECT_EQ(::read(set_up[0], &done, 1), 1);
    ::close(set_up[0]);
    EXPECT_EQ(done, 'y') << "the child could not set its stream up";
    // The stream and the datapath are checked while the child still lives; otherwise an empty
    // listing later would prove nothing.
    EXPECT_EQ(object_of(listing()).size(), 1u);
    EXPECT_TRUE(datapath_on(serial));

    ::close(die[1]);
    // Reaping the child makes sure that it has ended before the wait for the cleanup begins.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The service notices the death in its own time, so the listing is polled, with at least 10
    // seconds of waiting before the test gives up.
    for (int attempt = 0; attempt < 10000 && listing() != "{}"; ++attempt) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(listing(), "{}");
    // This is checked once, without a wait, so the datapath must be off by the time the listing is
    // seen empty.
    EXPECT_FALSE(datapath_on(serial));
}

// Over TCP a route that changes streams answers 403 before it reads anything
// else: its body, its query or its card.
TEST_F(StreamRoutesTest, OverTcpEveryChangingRouteIsForbiddenWhateverItsBody) {
    std::string many_names;
    // 300 names are more than the 256 parameters that are read, which over the Unix socket gives
    // 400; over TCP the 403 has to come first.
    for (int i = 0; i < 300; ++i) many_names += "&name=n" + std::to_string(i);
    const std::vector<std::string> bodies = {"", "{", "not json", "[]", R"({"pid":"1"})", R"({"unknown":1})",
                                             R"({"streams":{"a":70000}})", R"({"streams":[1]})"};
    const std::vector<std::string> queries = {"", "?pid=", "?pid=x", "?pid=-5", "?pid=99999999999",
                                              "?name=a", "?pid=" + own_pid() + many_names, "?view=wiring"};
    struct Route {
        verb method;
        std::string rule;
        // A reference to one of the two vectors above, which outlive the loop over the routes.
        const std::vector<std::string>& variants;  // bodies, or queries for a DELETE
    };
    // Four POST routes with 8 bodies and two DELETE routes with 8 queries make 48 requests, sent
    // once for the real card and once for the unknown one: 96 in all.
    for (const Route& route : {Route{verb::post, "/register", bodies}, Route{verb::delete_, "/register", queries},
                               Route{verb::post, "/wire", bodies}, Route{verb::delete_, "/wire", queries},
                               Route{verb::post, "/wire/auto", bodies}, Route{verb::post, "/sync", bodies}}) {
        for (const std::string& card : {streams, unknown}) {
            for (const std::string& variant : route.variants) {
                // A DELETE carries its variant in the target and sends no body; a POST does the
                // reverse.
                const bool query = route.method == verb::delete_;
                const std::string target = card + route.rule + (query ? variant : "");
                SCOPED_TRACE(target + " " + (query ? "" : variant));
                const auto answer = tcp_request(route.method, target, query ? std::string() : variant);
                EXPECT_EQ(answer.result_int(), 403);
                EXPECT_NE(answer.body().find(R"("status":403)"), std::string::npos) << answer.body();
            }
        }
    }
    EXPECT_EQ(service->list_streams(serial, std::nullopt).size(), 0u);
}

// Over TCP the caller is unknown: nothing that changes streams is done, the
// listings and the validation are.
TEST_F(StreamRoutesTest, OverTcpOnlyListingsAndValidationAreServed) {
    const std::string own = own_pid();
    // These requests are well formed and name the caller's own pid, so the transport is the only
    // ground for refusing them.
    for (const auto& [method, target, body] :
         {std::tuple{verb::post, streams + "/register", registration(::getpid(), {"a"})},
          std::tuple{verb::delete_, streams + "/register?pid=" + own, std::string()},
          std::tuple{verb::post, streams + "/wire", std::string(R"({"streams":{"a":3}})")},
          std::tuple{verb::delete_, streams + "/wire?name=a", std::string()},
          std::tuple{verb::post, streams + "/wire/auto", std::string(R"({"streams":["a"]})")},
          std::tuple{verb::post, streams + "/sync", R"({"pid":)" + own + "}"}}) {
        SCOPED_TRACE(target);
        const auto answer = tcp_request(method, target, body);
        EXPECT_EQ(answer.result_int(), 403);
        EXPECT_NE(problem_of(answer.body()).at("detail").as_string().find("Unix socket"), std::string::npos);
    }
    EXPECT_EQ(service->list_streams(serial, std::nullopt).size(), 0u);
    EXPECT_EQ(tcp_request(verb::get, streams + "?view=wiring").body(), "{}");
    // This 404 means that no stream a exists; a refusal of the transport would be 403.
    EXPECT_EQ(tcp_request(verb::get, streams + "/a").result_int(), 404);
    EXPECT_EQ(tcp_request(verb::post, streams + "/validate", R"({"streams":{}})").result_int(), 200);
}

// Names beyond those the query parser reads are not dropped silently: the
// request is refused whole.
TEST_F(StreamRoutesTest, MoreNamesThanAreReadAreRefusedWhole) {
    ASSERT_EQ(unix_request(verb::post, streams + "/register", registration(::getpid(), {"last"})).result_int(), 200);
    std::string names;
    // With the pid in front and last behind, the query holds 258 parameters. A parser that stopped
    // at 256 would end at n254 and miss last.
    for (int i = 0; i < 256; ++i) names += "&name=n" + std::to_string(i);
    // The names start with an ampersand, so the wire query needs a parameter before them too; its
    // pid=0 also keeps both counts equal.
    for (const std::string& target : {streams + "/register?pid=" + own_pid() + names + "&name=last",
                                      streams + "/wire?pid=0" + names + "&name=last"}) {
        const auto answer = unix_request(verb::delete_, target);
        EXPECT_EQ(answer.result_int(), 400);
        EXPECT_EQ(answer.body(), "too many query parameters; at most 256 are read");
    }
    // Had the surplus been dropped and the rest carried out, the answer would have hidden that
    // last was passed over; the refusal leaves it registered.
    EXPECT_EQ(service->list_streams(serial, std::nullopt).count("last"), 1u);
}

// What the client library sends, byte for byte.
TEST_F(StreamRoutesTest, TheClientLibrarysRequestsAreAccepted) {
    const std::string own = own_pid();
    EXPECT_EQ(unix_request(verb::post, streams + "/register", registration(::getpid(), {"0_in", "0_out"})).result_int(),
              200);
    EXPECT_EQ(unix_request(verb::post, streams + "/wire", R"({"streams":{"0_in":5}})").result_int(), 200);
    // Only wired streams appear in this view: 0_out is registered as well but has no port.
    EXPECT_EQ(unix_request(verb::get, streams + "?view=wiring").body(), R"({"0_in":{"port":5}})");
    EXPECT_EQ(unix_request(verb::delete_, streams + "/register?pid=" + own + "&name=0_in").result_int(), 204);
    EXPECT_EQ(unix_request(verb::delete_, streams + "/register?pid=" + own + "&name=0_out").result_int(), 204);
    // Both streams are already gone, so a request without names succeeds even when nothing is left
    // to remove.
    EXPECT_EQ(unix_request(verb::delete_, streams + "/register?pid=" + own).result_int(), 204) << "no names";
    // The card exists here, so the 404 comes from the pid having no streams left.
    EXPECT_EQ(unix_request(verb::post, streams + "/sync", R"({"pid":)" + own + "}").result_int(), 404);
}

}  // namespace
}  // namespace vq
