/*
 * Exercises the library's REST client against a fake service and checks both directions: what each
 * call puts into its request, and what each answer turns into. A test makes a FakeService first,
 * which the requests then reach, sets its answer where the default will not do, calls through
 * get_service_client() and reads back the recorded requests. Malformed bodies, error statuses, a
 * request from an ending thread and the choice of a card by serial are covered too.
 */
#include "client/rest_service_client.hpp"

#include "client/detail/service_endpoint.hpp"
#include "tests/client/fake_service.hpp"
#include "tests/support/thrown_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vq::stream {
namespace {

using testing::FakeService;
using testing::thrown_message;

const std::string serial = "VELNA-abc123";
const std::string pid = std::to_string(::getpid());

// The addresses are in hex here and in decimal in incoming_json, so the two must change together:
// 0x40'0000'0000 is 274877906944, and `pi`, 0x3000 bytes further on, is 274877919232.
StreamRegistration incoming_registration() {
    return {StreamDirection::INCOMING, StreamType::CPU, {{signature::ValueType::BOOL, 1}},
            DmaRegistration{64, 4096, 8192, {{0x40'0000'0000, 8192}}, 0x40'0000'3000}};
}
// The keys stand in alphabetical order and without blanks, as nlohmann::json writes an object by
// default, because the bodies are compared as text and not as parsed JSON.
const std::string incoming_json =
    R"({"direction":"Incoming","dma":{"allocation_size":4096,"buffer":[{"length":8192,"physical_address":274877906944}],)"
    R"("buffer_size":8192,"packet_size":64,"pi":274877919232},"dma_type":"CPU","signature":[{"size":1,"type":"BOOL"}]})";

// One call and the exact request it must produce. A call that sends no body is expected to send no
// content type either.
struct RequestCase {
    const char* name;
    std::function<void(ServiceClient&)> call;
    FakeService::Request expected;
};

TEST(RestServiceClient, SendsEachRequestWithItsMethodTargetAndCompactSortedBody) {
    const std::array<std::string, 2> two_names{"d2h1", "h2d2"};
    const RequestCase cases[] = {
        {"get_info", [](ServiceClient& c) { c.get_info(); }, {"GET", "/v1/info/", "", ""}},
        {"query_wiring", [](ServiceClient& c) { c.query_wiring(serial); },
         {"GET", "/v1/streams/VELNA-abc123?view=wiring", "", ""}},
        {"register_stream", [](ServiceClient& c) { c.register_stream(serial, "d2h3", incoming_registration()); },
         {"POST", "/v1/streams/VELNA-abc123/register", "application/json",
          R"({"pid":)" + pid + R"(,"streams":{"d2h3":)" + incoming_json + "}}"}},
        {"unregister", [](ServiceClient& c) { c.unregister(serial, "h2d5"); },
         {"DELETE", "/v1/streams/VELNA-abc123/register?pid=" + pid + "&name=h2d5", "", ""}},
        {"wire", [](ServiceClient& c) { c.wire(serial, "d2h3", 1023); },
         {"POST", "/v1/streams/VELNA-abc123/wire", "application/json", R"({"streams":{"d2h3":1023}})"}},
        {"sync", [](ServiceClient& c) { c.sync(serial); },
         {"POST", "/v1/streams/VELNA-abc123/sync", "application/json", R"({"pid":)" + pid + "}"}},
        {"register_all of none", [](ServiceClient& c) { c.register_all(serial, {}); },
         {"POST", "/v1/streams/VELNA-abc123/register", "application/json", R"({"pid":)" + pid + R"(,"streams":{}})"}},
        {"register_all of two",
         [](ServiceClient& c) { c.register_all(serial, {{"h2d9", incoming_registration()}, {"d2h3", incoming_registration()}}); },
         {"POST", "/v1/streams/VELNA-abc123/register", "application/json",
          R"({"pid":)" + pid + R"(,"streams":{"d2h3":)" + incoming_json + R"(,"h2d9":)" + incoming_json + "}}"}},
        {"unregister_all of none", [](ServiceClient& c) { c.unregister_all(serial, {}); },
         {"DELETE", "/v1/streams/VELNA-abc123/register?pid=" + pid, "", ""}},
        {"unregister_all of two", [&](ServiceClient& c) { c.unregister_all(serial, two_names); },
         {"DELETE", "/v1/streams/VELNA-abc123/register?pid=" + pid + "&name=d2h1&name=h2d2", "", ""}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.answer_with([](const FakeService::Request& request) {
            return FakeService::Answer{200, request.target == "/v1/info/" ? R"({"devices":[]})" : "{}"};
        });
        c.call(get_service_client());
        const auto requests = service.requests();
        // Exactly one request per call: the two streams of register_all share one body, with d2h3
        // before h2d9 although they are given the other way round, and the two names of
        // unregister_all share one query.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.expected.method);
        EXPECT_EQ(requests[0].target, c.expected.target);
        EXPECT_EQ(requests[0].content_type, c.expected.content_type);
        EXPECT_EQ(requests[0].body, c.expected.body);
    }
}

// A name or serial holding "&", "#", "%" or "/" must name only itself in the target.
TEST(RestServiceClient, PercentEncodesSerialsAndNamesInTargets) {
    FakeService service;
    // The encoded % keeps %41 from being decoded into an A at the far end: it goes out as %2541.
    // The space becomes %20 and the plus %2B, so a decoder that reads + as a space cannot confuse
    // them.
    get_service_client().unregister("VELNA/x", "a&name=b#%41 +");
    const std::array<std::string, 2> names{"x&y", "z"};
    get_service_client().unregister_all("s", names);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/streams/VELNA%2Fx/register?pid=" + pid + "&name=a%26name%3Db%23%2541%20%2B");
    EXPECT_EQ(requests[1].target, "/v1/streams/s/register?pid=" + pid + "&name=x%26y&name=z");
}

TEST(RestServiceClient, RefusesANameThatIsNotUtf8BeforeSendingAnything) {
    FakeService service;
    // The byte 0xff occurs in no UTF-8 text, so writing the body as JSON throws. The empty request
    // list shows that the body is built before anything is sent.
    EXPECT_THROW(get_service_client().wire(serial, "bad\xff", 1), nlohmann::json::exception);
    EXPECT_TRUE(service.requests().empty());
}

TEST(RestServiceClient, ReadsTheCardsAndTheWiring) {
    FakeService service;
    service.answer_with([](const FakeService::Request& request) -> FakeService::Answer {
        if (request.target == "/v1/info/") {
            // The second card has no `state`, and the answer carries an extra `versions`: neither
            // disturbs the reading. Index 7 differs from the card's place in the list, so an index
            // taken from the position would be caught.
            return {200, R"({"devices":[{"serial":"VELNA-000001","device_index":0,"state":"Operational"},)"
                         R"({"serial":"VELNA-000002","device_index":7}],"versions":{}})"};
        }
        return {200, R"({"d2h3":{"direction":"Incoming","port":3},"h2d1023":{"port":1023}})"};
    });
    const auto devices = get_service_client().get_info();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].serial, "VELNA-000002");
    EXPECT_EQ(devices[1].device_index, 7);
    const auto ports = get_service_client().query_wiring(serial);
    EXPECT_EQ(ports, (std::unordered_map<std::string, std::uint16_t>{{"d2h3", 3}, {"h2d1023", 1023}}));
}

TEST(RestServiceClient, AnUnexpectedSuccessBodyIsTheJsonLibrarysError) {
    // In turn: no JSON at all, an entry without its port, a port too large for 16 bits, and a port
    // given as text. The third needs a range check, since a plain narrowing would quietly yield
    // 70000 - 65536 = 4464.
    const char* bodies[] = {"not json", R"({"d2h3":{"direction":"Incoming"}})", R"({"d2h3":{"port":70000}})",
                            R"({"d2h3":{"port":"3"}})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        FakeService service;
        service.answer_with([body](const FakeService::Request&) { return FakeService::Answer{200, body}; });
        EXPECT_THROW(get_service_client().query_wiring(serial), nlohmann::json::exception);
    }
    FakeService service;
    service.answer_with([](const FakeService::Request&) { return FakeService::Answer{200, "{}"}; });
    EXPECT_TRUE(get_service_client().query_wiring(serial).empty());
}

TEST(RestServiceClient, AnErrorAnswerBecomesTheLibrarysError) {
    FakeService service;
    // One answer serves both calls: the same 409 becomes StreamIdInUseError for a registration and
    // SignatureMismatchError for a synchronisation, so the exception's type depends on the call as
    // well as on the status. The message is the body unchanged.
    service.answer_with([](const FakeService::Request&) {
        return FakeService::Answer{409, R"({"d2h3":"ALREADY_REGISTERED"})"};
    });
    EXPECT_EQ(thrown_message<StreamIdInUseError>([] { get_service_client().register_stream(serial, "d2h3", {}); }),
              R"({"d2h3":"ALREADY_REGISTERED"})");
    EXPECT_EQ(thrown_message<SignatureMismatchError>([] { get_service_client().sync(serial); }),
              R"({"d2h3":"ALREADY_REGISTERED"})");
}

// Device handlers kept in a thread-local, or in a static at exit, go after the thread's own HTTP client
// and unregister their streams then: the request still goes out, and nothing of the gone client is used.
TEST(RestServiceClient, ARequestWhileTheCallingThreadEndsStillGoesOut) {
    FakeService service;
    std::string failure;
    std::thread([&failure] {
        struct UnregistersWhenTheThreadEnds {
            std::string& failure;
            // An exception leaving a destructor would end the process, so a failure is kept as
            // text for the main thread to check.
            ~UnregistersWhenTheThreadEnds() {
                try {
                    get_service_client().unregister(serial, "d2h1");
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }
        };
        // Made before the thread's first request, so destroyed after the thread's client.
        thread_local UnregistersWhenTheThreadEnds at_thread_end{failure};
        static_cast<void>(at_thread_end);
        get_service_client().sync(serial);
    }).join();
    // The join has waited for the thread's destructors too, so `failure` and both requests are
    // final here: the sync first, then the DELETE sent from the destructor.
    EXPECT_EQ(failure, "");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/v1/streams/" + serial + "/register?pid=" + pid + "&name=d2h1");
}

// `error` decides what is checked: when it is empty, the card in `expected` must come back;
// otherwise resolve_device must throw with that text, and `expected` is not looked at.
struct ResolveCase {
    const char* name;
    std::vector<std::pair<std::string, int>> cards;
    std::string serial;
    DeviceInfo expected;
    std::string error;
};

TEST(ResolveDevice, PicksTheCardBySerialOrTheOnlyOne) {
    const std::vector<std::pair<std::string, int>> two{{"VELNA-00000a", 0}, {"VELNA-00000b", 3}};
    // An empty serial works with exactly one card; with none or two, the message gives the count.
    // Serials are compared letter for letter, so VELNA-00000B does not find VELNA-00000b.
    const ResolveCase cases[] = {
        {"only card", {{"VELNA-00000a", 2}}, "", {"VELNA-00000a", 2}, ""},
        {"by serial", two, "VELNA-00000b", {"VELNA-00000b", 3}, ""},
        {"no card", {}, "", {}, "serial must be specified: 0 cards present"},
        {"two cards", two, "", {}, "serial must be specified: 2 cards present"},
        {"unknown serial", two, "VELNA-00000c", {}, "no velna card with serial VELNA-00000c"},
        {"letter case differs", two, "VELNA-00000B", {}, "no velna card with serial VELNA-00000B"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.list_cards(c.cards);
        if (c.error.empty()) {
            const DeviceInfo device = resolve_device(c.serial);
            EXPECT_EQ(device.serial, c.expected.serial);
            EXPECT_EQ(device.device_index, c.expected.device_index);
        } else {
            EXPECT_EQ(thrown_message<StreamError>([&] { resolve_device(c.serial); }), c.error);
        }
    }
}

}  // namespace
}  // namespace vq::stream
