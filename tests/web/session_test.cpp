#include "service/web/session.hpp"

#include "service/web/blueprint.hpp"
#include "tests/web/captured_log.hpp"
#include "tests/web/server_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq::web {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

class Session : public ::testing::TestWithParam<test::Transport> {
protected:
    Session() {
        root.route(Method::GET, "/echo", [](const Request& request) {
            return Response{.status = 200, .content_type = "text/plain", .body = request.method + ":" + request.body};
        });
        root.route(Method::POST, "/ignore", [](const Request&) { return Response{.status = 204}; });
        root.route(
            Method::POST, "/small", [](const Request&) { return Response{}; }, RouteOptions{.body_limit = 16});
        root.route(
            Method::POST, "/large",
            [](const Request& request) { return Response{.body = std::to_string(request.body.size())}; },
            RouteOptions{.body_limit = 8 << 20});
    }

    // A request with these headers to /v1/small (limit 16 bytes), raw.
    static std::string small(std::string_view headers, std::string_view body) {
        return "POST /v1/small HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n" + std::string(body);
    }

    // An upload of 1000 bytes to /v1/large, sent again while the server answers that the memory for
    // bodies is taken (503), a bounded number of times, until it is taken.
    static void expect_upload_taken_once_memory_is_free(test::TestServer& server) {
        unsigned status = 0;
        for (int attempt = 0; attempt < 500 && status != 200; ++attempt) {
            status = server.connect().request(http::verb::post, "/v1/large", std::string(1000, 'x')).result_int();
            if (status != 200) {
                EXPECT_EQ(status, 503u);
                std::this_thread::sleep_for(10ms);
            }
        }
        EXPECT_EQ(status, 200u);
    }

    Blueprint root{"v1"};
};

// What a warning about a cut answer says: the client, the bytes that went out of all, and why.
struct AnswerCut {
    std::string client;
    std::size_t sent = 0;
    std::size_t total = 0;
    std::string reason;
};

// The parts of a warning about a cut answer to `request` ("GET /v1/x"); nothing when it is not one.
std::optional<AnswerCut> answer_cut(const std::string& line, const std::string& request) {
    static const std::regex form(R"(Cut off the 200 answer to (\S+ \S+) from (.+) after (\d+) of (\d+) bytes: (.+))");
    std::smatch parts;
    if (!std::regex_match(line, parts, form) || parts[1] != request) {
        return std::nullopt;
    }
    return AnswerCut{parts[2], std::stoul(parts[3]), std::stoul(parts[4]), parts[5]};
}

// How the session names this process as a client: its pid on a Unix socket, its address on TCP.
std::string this_client(test::Transport transport) {
    return transport == test::Transport::Unix ? "local process " + std::to_string(::getpid()) : "127.0.0.1:";
}

TEST_P(Session, ReadsTheBodyOfAGet) {
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    EXPECT_EQ(client.request(http::verb::get, "/v1/echo", "{\"size\":4}").body(), "GET:{\"size\":4}");
    client.send(
        "GET /v1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "GET:abcde");
    // The coding's name in any case, with a trailer.
    client.send(
        "GET /v1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nfg\r\n0\r\nX-T: 1\r\n\r\n");
    EXPECT_EQ(client.read().body(), "GET:fg");
}

// Bodies far larger than the read buffer pass through it, whole, with a length or in chunks.
TEST_P(Session, TakesBodiesLargerThanTheReadBuffer) {
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    const std::string body(2 << 20, 'b');
    EXPECT_EQ(client.request(http::verb::post, "/v1/large", body).body(), std::to_string(body.size()));
    const std::string chunk(1 << 20, 'c');
    client.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + chunk +
                "\r\n100000\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body(), std::to_string(2 * chunk.size()));
}

// A body that the route ignores is still consumed, so the next request on the connection is read
// from where it starts.
TEST_P(Session, KeepsTheConnectionAcrossRequests) {
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    EXPECT_EQ(client.request(http::verb::post, "/v1/ignore", "GET /v1/echo HTTP/1.1\r\n\r\n").result_int(), 204);
    EXPECT_EQ(client.request(http::verb::get, "/v1/missing", "body of a miss").result_int(), 404);
    const auto response = client.request(http::verb::get, "/v1/echo", "again");
    EXPECT_EQ(response.body(), "GET:again");
    EXPECT_TRUE(response.keep_alive());
}

// Requests sent together in one write are answered in order, each with its own body.
TEST_P(Session, AnswersPipelinedRequestsInOrder) {
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    client.send(
        "GET /v1/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
        "GET /v1/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "GET:abc");
    EXPECT_EQ(client.read().body(), "GET:de");
}

TEST_P(Session, AnswersExpectContinue) {
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    client.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 100);
    client.send("12345");
    EXPECT_EQ(client.read().body(), "5");

    // Over the route's limit: refused at once, without inviting the body.
    client.send(small("Content-Length: 17\r\nExpect: 100-continue\r\n", ""));
    EXPECT_EQ(client.read().result_int(), 413);
    EXPECT_TRUE(client.closed_by_server());
}

// The answer carries the handler's status, content type and headers in their order, framed by the
// layer alone: a handler's own framing headers give way, and a status without a body sends none.
TEST_P(Session, FramesTheAnswerItself) {
    root.route(Method::GET, "/made", [](const Request&) {
        return Response{.status = 201,
                        .content_type = "application/json",
                        .body = "{}",
                        .headers = {{"X-First", "1"},
                                    {"Content-Length", "999"},
                                    {"Connection", "close"},
                                    {"X-Second", "2"}}};
    });
    root.route(Method::GET, "/nothing", [](const Request&) { return Response{.status = 204, .body = "dropped"}; });
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    const auto made = client.request(http::verb::get, "/v1/made");
    EXPECT_EQ(made.result_int(), 201);
    EXPECT_EQ(made.body(), "{}");
    std::vector<std::string> fields;
    for (const auto& field : made) {
        fields.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"Content-Type: application/json", "X-First: 1", "X-Second: 2",
                                                "Content-Length: 2"}));
    const auto nothing = client.request(http::verb::get, "/v1/nothing");
    EXPECT_EQ(nothing.result_int(), 204);
    EXPECT_EQ(nothing.body(), "");
    EXPECT_EQ(client.request(http::verb::get, "/v1/echo", "next").body(), "GET:next");

    // HTTP/1.0 is answered in kind, and closed unless the client asks to keep the connection.
    client.send("GET /v1/echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na");
    const auto kept = client.read();
    EXPECT_EQ(kept.version(), 10);
    EXPECT_EQ(kept.body(), "GET:a");
    EXPECT_TRUE(kept.keep_alive());
    client.send("GET /v1/echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "GET:");
    EXPECT_TRUE(client.closed_by_server());
}

// Every request that cannot be read whole gets a 4xx answer and the connection closes; the server goes
// on serving.
TEST_P(Session, RefusesUnreadableRequestsAndKeepsServing) {
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"malformed request line", "GARBAGE\r\n\r\n", 400},
        {"blank in the method", "GE T /v1/echo HTTP/1.1\r\n\r\n", 400},
        {"unknown version", "GET /v1/echo HTTP/2.5\r\nHost: h\r\n\r\n", 400},
        {"header without colon", "GET /v1/echo HTTP/1.1\r\nHost h\r\n\r\n", 400},
        {"bad content length", "GET /v1/echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"bad chunk", "GET /v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"headers over the limit", "GET /v1/echo HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
        {"target over the limit", "GET /v1/echo?" + std::string(70 << 10, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"length over the route's limit", small("Content-Length: 17\r\n", "12345678901234567"), 413},
        {"length over the default limit", "POST /v1/ignore HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"chunks over the route's limit",
         small("Transfer-Encoding: chunked\r\n", "8\r\n12345678\r\n8\r\n12345678\r\n1\r\nx\r\n0\r\n\r\n"), 413},
        // The parser holds a chunk header and the trailers whole in its buffer: without a cap, a client
        // could grow it without end.
        {"chunk extension of 1 MiB",
         small("Transfer-Encoding: chunked\r\n", "1;" + std::string(1 << 20, 'e') + "\r\nx\r\n0\r\n\r\n"), 400},
        {"trailer of 1 MiB",
         small("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX-Trailer: " + std::string(1 << 20, 't') + "\r\n\r\n"),
         400},
        // A body whose end is in doubt: what follows it must never be read as a request of its own.
        {"coding other than chunked", small("Transfer-Encoding: gzip\r\n", "GET /v1/echo HTTP/1.1\r\n\r\n"), 400},
        {"chunked before another coding", small("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 400},
        {"another coding before chunked", small("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
        {"codings in two fields", small("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        {"chunked twice", small("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
        {"empty coding", small("Transfer-Encoding: \r\n", "GET /v1/echo HTTP/1.1\r\n\r\n"), 400},
        {"coding then length", small("Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "ab"), 400},
        {"length then coding", small("Content-Length: 2\r\nTransfer-Encoding: gzip\r\n", "ab"), 400},
        {"chunked and length", small("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
        // HTTP/1.0 has no transfer codings (RFC 9112 section 6.1): a body framed by one is in doubt, even
        // on a connection that the client asks to keep, and the request after it is not served.
        {"chunked in HTTP/1.0",
         "POST /v1/small HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\nGET /v1/echo HTTP/1.1\r\nHost: h\r\n\r\n",
         400},
        {"chunked GET in HTTP/1.0",
         "GET /v1/echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         400},
    };
    test::TestServer server(GetParam(), root);
    for (const auto& [name, bytes, status] : cases) {
        SCOPED_TRACE(name);
        auto client = server.connect();
        client.send(bytes);
        EXPECT_EQ(client.read().result_int(), status);
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_EQ(server.connect().request(http::verb::get, "/v1/echo", "ok").body(), "GET:ok");
    }
    // At the limit exactly, the body is taken.
    EXPECT_EQ(server.connect().request(http::verb::post, "/v1/small", std::string(16, 'x')).result_int(), 200);
}

// Fields longer than the parser can store (its limit is 65,533 bytes, below the header limit set here
// and below what the read buffer takes for a trailer) are answered, not left to the idle timeout.
TEST_P(Session, AnswersFieldsTooLongForTheParser) {
    test::TestServer server(GetParam(), root, [](App& app) { app.config().header_limit = 1 << 20; });
    const std::string value(70'000, 'v');
    for (const auto& bytes : {small("X-Long: " + value + "\r\nContent-Length: 0\r\n", ""),
                              small("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX-Long: " + value + "\r\n\r\n")}) {
        auto client = server.connect();
        client.send(bytes);
        EXPECT_EQ(client.read().result_int(), 431);
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_EQ(server.connect().request(http::verb::get, "/v1/echo", "ok").body(), "GET:ok");
}

// A chunk header or a trailer must be whole in the read buffer, which holds twice the header limit (2 KiB
// here): one that fits is taken, a longer one refused.
TEST_P(Session, TakesChunkHeadersAndTrailersUpToTheReadBuffer) {
    test::TestServer server(GetParam(), root, [](App& app) { app.config().header_limit = 1024; });
    const auto chunked = [](const std::string& chunks) {
        return "POST /v1/large HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
    };
    const auto extension = [&](std::size_t size) {
        return chunked("1;" + std::string(size, 'e') + "\r\nx\r\n0\r\n\r\n");
    };
    const auto trailer = [&](std::size_t size) {
        return chunked("1\r\nx\r\n0\r\nX-T: " + std::string(size, 't') + "\r\n\r\n");
    };
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"chunk extension that fits", extension(1900), 200},
        {"trailer that fits", trailer(1900), 200},
        {"chunk extension longer", extension(2100), 400},
        {"trailer longer", trailer(2100), 400},
    };
    for (const auto& [name, bytes, status] : cases) {
        SCOPED_TRACE(name);
        auto client = server.connect();
        client.send(bytes);
        EXPECT_EQ(client.read().result_int(), status);
    }
}

// The server's memory for bodies, 1000 bytes here, is shared by every connection: a body that does not
// fit beside the others is refused with 503 before it is read, and the memory of a body is held until
// its handler is done.
TEST_P(Session, SharesTheMemoryForBodiesAcrossConnections) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    root.route(Method::POST, "/hold", [&, released](const Request& request) {
        entered.set_value();
        released.wait_for(test::Client::timeout * 2);
        return Response{.body = std::to_string(request.body.size())};
    });
    test::TestServer server(GetParam(), root, [](App& app) { app.config().body_memory_limit = 1000; });
    auto holding = server.connect();
    holding.send("POST /v1/hold HTTP/1.1\r\nHost: h\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'h'));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    // Refused before the body is read: the client is not invited to send it.
    auto refused = server.connect();
    refused.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nContent-Length: 401\r\nExpect: 100-continue\r\n\r\n");
    const auto busy = refused.read();
    EXPECT_EQ(busy.result_int(), 503);
    EXPECT_EQ(busy[http::field::retry_after], "10");
    EXPECT_TRUE(refused.closed_by_server());
    // What is left is taken, and given back once its request is done.
    auto client = server.connect();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.request(http::verb::post, "/v1/large", std::string(400, 'x')).body(), "400");
    }

    release.set_value();
    EXPECT_EQ(holding.read().body(), "600");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.request(http::verb::post, "/v1/large", std::string(1000, 'x')).body(), "1000");
    }
    // Bodies without a length count as their storage grows.
    const auto chunked = [](std::size_t chunks) {
        std::string body;
        for (std::size_t i = 0; i < chunks; ++i) {
            body += "64\r\n" + std::string(100, 'c') + "\r\n";
        }
        return "POST /v1/large HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
    };
    client.send(chunked(3));
    EXPECT_EQ(client.read().body(), "300");
    client.send(chunked(20));
    const auto too_much = client.read();
    EXPECT_EQ(too_much.result_int(), 503);
    EXPECT_EQ(too_much[http::field::retry_after], "10");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(server.connect().request(http::verb::post, "/v1/large", std::string(1000, 'x')).body(), "1000");
}

// A client that leaves before its body is whole gives the body's memory back.
TEST_P(Session, TakesBackTheMemoryOfABodyLeftUnfinished) {
    test::TestServer server(GetParam(), root, [](App& app) { app.config().body_memory_limit = 1000; });
    for (const std::string_view framing : {"Content-Length: 1000", "Transfer-Encoding: chunked"}) {
        SCOPED_TRACE(framing);
        {
            auto leaving = server.connect();
            leaving.send("POST /v1/large HTTP/1.1\r\nHost: h\r\n" + std::string(framing) +
                         "\r\nExpect: 100-continue\r\n\r\n");
            EXPECT_EQ(leaving.read().result_int(), 100);
            // Part of the body (the chunked one has grown to hold half the memory for bodies).
            leaving.send(framing.starts_with("Content") ? std::string(500, 'x') : "12c\r\n" + std::string(300, 'x'));
        }
        // The server learns of the end on its own threads, and gives the memory back there.
        expect_upload_taken_once_memory_is_free(server);
    }
}

// A connection that stays silent is closed, between requests as well as in the middle of a header.
TEST_P(Session, ClosesSilentConnections) {
    test::TestServer server(GetParam(), root, [](App& app) { app.config().idle_timeout = 100ms; });
    auto idle = server.connect();
    EXPECT_EQ(idle.request(http::verb::get, "/v1/echo", "first").body(), "GET:first");
    auto stalled = server.connect();
    stalled.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nContent-Len");
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(stalled.closed_by_server());
}

// A body that stops arriving ends its connection once the body's idle timeout has passed, long before
// the connection's idle timeout or the body's transfer time, and its memory is free again; a body that
// keeps coming, each part well within that timeout, is read whole however long it takes in all. The
// warning of each cut names the rule.
TEST_P(Session, EndsABodyOnlyOnceItStopsArriving) {
    constexpr std::chrono::milliseconds body_idle = 2s;
    test::CapturedLog log;
    test::TestServer server(GetParam(), root, [&](App& app) {
        app.config().body_memory_limit = 1000;
        app.config().body_idle_timeout = body_idle;
        app.config().idle_timeout = 1h;
        app.config().transfer_timeout = 1h;
    });
    struct Framing {
        std::string_view header;
        std::string part_of_body;  // holds memory that the upload below needs
        std::string byte;          // one byte of a body that keeps coming
        std::string end;
    };
    const Framing framings[] = {
        {"Content-Length: 1000", std::string(500, 'x'), "x", ""},
        {"Transfer-Encoding: chunked", "12c\r\n" + std::string(300, 'x'), "1\r\nx\r\n", "0\r\n\r\n"},
    };
    for (const Framing& framing : framings) {
        SCOPED_TRACE(framing.header);
        auto stopped = server.connect();
        stopped.send("POST /v1/large HTTP/1.1\r\nHost: h\r\n" + std::string(framing.header) + "\r\n\r\n" +
                     framing.part_of_body);
        EXPECT_TRUE(stopped.closed_by_server());
        // The server learns of the end on its own threads, and gives the memory back there.
        expect_upload_taken_once_memory_is_free(server);

        // A byte every 40 ms, fifty times within the body's idle timeout, for half as long again as that
        // timeout: a client that stops for the whole timeout is all it takes to fail.
        constexpr int bytes = 75;
        auto steady = server.connect();
        steady.send("POST /v1/large HTTP/1.1\r\nHost: h\r\n" +
                    std::string(framing.header.starts_with("Content") ? "Content-Length: 75" : framing.header) +
                    "\r\n\r\n");
        for (int i = 0; i < bytes; ++i) {
            std::this_thread::sleep_for(body_idle / 50);
            steady.send(framing.byte);
        }
        steady.send(framing.end);
        EXPECT_EQ(steady.read().body(), std::to_string(bytes));
    }
    const auto cuts = log.lines_with(LogLevel::Warning, "Cut off POST /v1/large from ");
    ASSERT_EQ(cuts.size(), 2u);
    for (const std::string& cut : cuts) {
        EXPECT_TRUE(cut.ends_with(" bytes of its body: it stopped arriving for 2 s")) << cut;
    }
}

// A chunked body's framing shows that its client is still sending: a read that brings only part of a
// chunk header keeps the body from idling, however long its data takes. Here the second byte of data
// comes 1.5 idle timeouts after the first, with a byte of the next chunk's header every 40 ms between.
TEST_P(Session, FramingKeepsAChunkedBodyFromIdling) {
    constexpr std::chrono::milliseconds body_idle = 2s;
    test::TestServer server(GetParam(), root, [&](App& app) {
        app.config().body_idle_timeout = body_idle;
        app.config().idle_timeout = 1h;
        app.config().transfer_timeout = 1h;
    });
    auto client = server.connect();
    client.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n1;");
    for (int i = 0; i < 75; ++i) {
        std::this_thread::sleep_for(body_idle / 50);
        client.send("e");
    }
    client.send("\r\ny\r\n0\r\n\r\n");
    EXPECT_EQ(client.read().body(), "2");
}

// Past the transfer timeout, a body that brings less than the least rate since its header is cut off,
// long before its transfer time or its idle timeout, and the memory it declared is free again. Bytes
// keep coming the whole time, well within the idle timeout: what counts is how many.
TEST_P(Session, CutsABodyThatFallsBehindTheLeastRate) {
    test::TestServer server(GetParam(), root, [](App& app) {
        app.config().body_memory_limit = 1000;
        app.config().idle_timeout = 1h;
        app.config().body_idle_timeout = 1h;
        app.config().transfer_timeout = 200ms;
        app.config().transfer_rate = 1;  // a transfer time of over a quarter of an hour
        app.config().min_transfer_rate = 1000;
    });
    struct Framing {
        std::string_view header;
        std::string start;  // the chunked body holds memory as it grows: a start it must hold
        bool holds_all_memory;
    };
    const Framing framings[] = {
        {"Content-Length: 1000", "", true},
        {"Transfer-Encoding: chunked", "3e8\r\n" + std::string(300, 'x'), false},
    };
    for (const Framing& framing : framings) {
        SCOPED_TRACE(framing.header);
        auto trickling = server.connect();
        trickling.send("POST /v1/large HTTP/1.1\r\nHost: h\r\n" + std::string(framing.header) +
                       "\r\nExpect: 100-continue\r\n\r\n");
        ASSERT_EQ(trickling.read().result_int(), 100);  // the declared length is counted by now
        trickling.send(framing.start);
        if (framing.holds_all_memory) {
            EXPECT_EQ(server.connect().request(http::verb::post, "/v1/large", "x").result_int(), 503);
        }
        // A byte every 20 ms, 50 a second, for at most 5 s: behind the least rate some 0.5 s from the
        // header on, whatever the pace. Once the server has closed the connection, a send fails.
        bool cut = false;
        for (int i = 0; i < 250 && !cut; ++i) {
            std::this_thread::sleep_for(20ms);
            try {
                trickling.send("x");
            } catch (const boost::system::system_error&) {
                cut = true;
            }
        }
        EXPECT_TRUE(cut);
        expect_upload_taken_once_memory_is_free(server);
    }
}

// A body that falls behind the least rate is cut within about the transfer timeout, whatever came
// before it: a burst at its start buys no more than that, nor does the previous body on a kept-alive
// connection, whose bytes would buy 100 s if they counted. The cut's warning names the least rate and
// counts this body's bytes alone.
TEST_P(Session, CutsATrickleWhateverCameBeforeIt) {
    constexpr std::size_t burst = 100000;  // 100 s at the least rate
    test::CapturedLog log;
    test::TestServer server(GetParam(), root, [](App& app) {
        app.config().idle_timeout = 1h;
        app.config().body_idle_timeout = 1h;
        app.config().transfer_timeout = 1s;  // room for a burst that a busy machine delivers slowly
        app.config().transfer_rate = 1;  // a transfer time of over a day
        app.config().min_transfer_rate = 1000;
    });
    struct Case {
        std::string header;
        std::string start;  // sent at once with the header, `started` bytes of the body
        std::size_t started;
        std::string byte;
    };
    const Case cases[] = {
        {"Content-Length: " + std::to_string(2 * burst), std::string(burst, 'b'), burst, "x"},
        {"Transfer-Encoding: chunked", "186a0\r\n" + std::string(burst, 'b') + "\r\n", burst, "1\r\nx\r\n"},
        {"Transfer-Encoding: chunked", "", 0, "1\r\nx\r\n"},
    };
    const std::regex cut_line(
        "Cut off POST /v1/large from .* after [0-9.]+ s and ([0-9]+)( of [0-9]+)? bytes of its body: "
        "it fell 1 s behind the least rate of 1000 bytes a second");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + ", starting with " + std::to_string(c.started) + " bytes");
        auto client = server.connect();
        EXPECT_EQ(client.request(http::verb::post, "/v1/large", std::string(burst, 'f')).body(), std::to_string(burst));
        client.send("POST /v1/large HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n\r\n" + c.start);
        // A byte every 20 ms, 50 a second, for at most 10 s. Once the server has closed the connection, a
        // send fails.
        std::size_t trickled = 0;
        bool cut = false;
        for (int i = 0; i < 500 && !cut; ++i) {
            std::this_thread::sleep_for(20ms);
            try {
                client.send(c.byte);
                ++trickled;
            } catch (const boost::system::system_error&) {
                cut = true;
            }
        }
        ASSERT_TRUE(cut);
        // Logged before the connection closed.
        const auto cuts = log.lines_with(LogLevel::Warning, "Cut off POST /v1/large from ");
        ASSERT_FALSE(cuts.empty());
        std::smatch match;
        ASSERT_TRUE(std::regex_search(cuts.back(), match, cut_line)) << cuts.back();
        const std::size_t counted = std::stoul(match[1].str());
        EXPECT_GE(counted, c.started);
        EXPECT_LE(counted, c.started + trickled);
    }
}

// A body that keeps up the least rate from its header on is read whole, however far past the transfer
// timeout it goes: each byte buys its time. The client sends what is due at that rate, a little every
// 10 ms, so it is never behind by more than a pause, far within the transfer timeout that it may fall
// behind by. A body with a length and a chunked one arrive side by side.
TEST_P(Session, ReadsABodyThatKeepsUpTheLeastRate) {
    constexpr std::size_t rate = 1000;  // bytes a second
    constexpr std::size_t size = 6000;  // twice the transfer timeout at the rate
    test::TestServer server(GetParam(), root, [&](App& app) {
        app.config().idle_timeout = 1h;
        app.config().body_idle_timeout = 1h;
        app.config().transfer_timeout = 3s;
        app.config().transfer_rate = rate / 2;  // the transfer time, twice as long, is not what this is about
        app.config().min_transfer_rate = rate;
    });
    auto with_length = server.connect();
    auto chunked = server.connect();
    with_length.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    chunked.send("POST /v1/large HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < size;) {
        std::this_thread::sleep_for(10ms);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const auto due = std::min(size, static_cast<std::size_t>(elapsed.count() * rate));
        if (due > sent) {
            const std::string part(due - sent, 'x');
            with_length.send(part);
            std::array<char, 16> hex{};
            const auto hex_end = std::to_chars(hex.data(), hex.data() + hex.size(), part.size(), 16).ptr;
            chunked.send(std::string(hex.data(), hex_end) + "\r\n" + part + "\r\n");
            sent = due;
        }
    }
    chunked.send("0\r\n\r\n");
    EXPECT_EQ(with_length.read().body(), std::to_string(size));
    EXPECT_EQ(chunked.read().body(), std::to_string(size));
}

// A body that trickles in is cut off once the time for its size is up, however steadily it comes, with
// a length or in chunks.
TEST_P(Session, LimitsTheTimeForABody) {
    test::TestServer server(GetParam(), root, [](App& app) {
        app.config().transfer_timeout = 200ms;
        app.config().transfer_rate = 1 << 30;  // what a size adds is next to nothing
        app.config().min_transfer_rate = 0;    // the time for the size alone
    });
    for (const std::string_view framing : {"Content-Length: 1000", "Transfer-Encoding: chunked"}) {
        SCOPED_TRACE(framing);
        auto client = server.connect();
        client.send("POST /v1/large HTTP/1.1\r\nHost: h\r\n" + std::string(framing) + "\r\n\r\n");
        if (framing.starts_with("Transfer")) {
            client.send("3e8\r\n");
        }
        // A byte every 20 ms, far within the idle timeout, for at most 2 s. Once the server has closed
        // the connection, a send fails.
        bool cut = false;
        for (int i = 0; i < 100 && !cut; ++i) {
            std::this_thread::sleep_for(20ms);
            try {
                client.send("x");
            } catch (const boost::system::system_error&) {
                cut = true;
            }
        }
        EXPECT_TRUE(cut);
    }
    EXPECT_EQ(server.connect().request(http::verb::get, "/v1/echo", "ok").body(), "GET:ok");
}

// The most that the server's sending socket and the client's receiving one can hold together: on TCP
// with a client buffer fixed to `receive_buffer`, as far as this system lets a sending buffer grow; on
// a Unix socket the sender's buffer holds it all.
std::size_t socket_buffers(test::Transport transport, int receive_buffer) {
    const char* setting =
        transport == test::Transport::Tcp ? "/proc/sys/net/ipv4/tcp_wmem" : "/proc/sys/net/core/wmem_default";
    std::ifstream file(setting);
    std::size_t most = 0;
    for (std::size_t value = 0; file >> value;) {
        most = std::max(most, value);  // the last of tcp_wmem is its largest
    }
    return most + 2 * static_cast<std::size_t>(receive_buffer);  // the kernel doubles what it is given
}

// An answer takes the time its size needs at the transfer rate, even past the idle timeout.
TEST_P(Session, GivesALargeAnswerTheTimeItNeeds) {
    constexpr int receive_buffer = 64 << 10;
    const std::string archive(socket_buffers(GetParam(), receive_buffer) + (256 << 10), 'z');  // the server must wait
    root.route(Method::GET, "/archive", [&](const Request&) { return Response{.body = archive}; });
    test::TestServer server(GetParam(), root, [&](App& app) {
        app.config().idle_timeout = 100ms;
        app.config().transfer_timeout = 100ms;
        // Five seconds for the answer: far more than the client's pause below, which is what the test is
        // about, and enough for a slow reader under the sanitizers on a loaded machine.
        app.config().transfer_rate = archive.size() / 5;
    });
    auto client = server.connect(receive_buffer);
    client.send("GET /v1/archive HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(300ms);  // a client slower than either timeout
    EXPECT_EQ(client.read().body().size(), archive.size());
}

// An answer that its client does not take within its send time is cut off, and the log says which
// request it answered, to which client, and how much of it went out. The client never reads, and the
// answer is larger than the sockets hold: the cut is certain, whatever the machine's pace.
TEST_P(Session, LogsAnAnswerCutOffByItsSendTime) {
    constexpr int receive_buffer = 64 << 10;
    const std::string archive(socket_buffers(GetParam(), receive_buffer) + (256 << 10), 'z');
    root.route(Method::GET, "/archive", [&](const Request&) { return Response{.body = archive}; });
    test::CapturedLog log;
    test::TestServer server(GetParam(), root, [](App& app) {
        app.config().idle_timeout = 20ms;
        app.config().transfer_timeout = 20ms;
        app.config().transfer_rate = std::size_t{1} << 40;  // what the size adds is next to nothing
    });
    auto client = server.connect(receive_buffer);
    client.send("GET /v1/archive?part=2 HTTP/1.1\r\nHost: h\r\n\r\n");

    const std::string line = log.wait_for(LogLevel::Warning, "Cut off the ", test::Client::timeout);
    const auto cut = answer_cut(line, "GET /v1/archive?part=2");
    ASSERT_TRUE(cut) << line;
    EXPECT_TRUE(cut->client.starts_with(this_client(GetParam()))) << line;
    EXPECT_GT(cut->sent, 0u) << line;
    EXPECT_LT(cut->sent, archive.size()) << line;
    EXPECT_GT(cut->total, archive.size()) << line;  // the status line and fields count too
    EXPECT_EQ(cut->reason, "it was not taken within its send time of 0.02 s") << line;
}

// A client that goes away before its answer is written must not take the process down with SIGPIPE;
// the answer it left is logged as cut.
TEST_P(Session, SurvivesAClientThatLeavesBeforeItsAnswer) {
    // The default action, whatever the test runner left: a SIGPIPE would end this process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    std::promise<void> client_gone;
    auto gone = client_gone.get_future().share();
    root.route(Method::GET, "/slow", [gone](const Request&) {
        gone.wait_for(test::Client::timeout * 2);
        return Response{.body = std::string(8 << 20, 'x')};
    });
    test::CapturedLog log;
    test::TestServer server(GetParam(), root);
    {
        auto client = server.connect();
        client.send("GET /v1/slow HTTP/1.1\r\nHost: h\r\n\r\n");
        client.close();
    }
    client_gone.set_value();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server.connect().request(http::verb::get, "/v1/echo", "still here").body(), "GET:still here");
    }
    std::signal(SIGPIPE, previous);

    const std::string line = log.wait_for(LogLevel::Warning, "Cut off the ", test::Client::timeout);
    const auto cut = answer_cut(line, "GET /v1/slow");
    ASSERT_TRUE(cut) << line;
    EXPECT_TRUE(cut->client.starts_with(this_client(GetParam()))) << line;
    EXPECT_LT(cut->sent, std::size_t{8} << 20) << line;
    EXPECT_GT(cut->total, std::size_t{8} << 20) << line;
}

INSTANTIATE_TEST_SUITE_P(Transports, Session, ::testing::Values(test::Transport::Tcp, test::Transport::Unix),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace vq::web
