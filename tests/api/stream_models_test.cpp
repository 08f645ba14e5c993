/*
 * Checks the JSON form of the stream API in both directions: request bodies are parsed into model
 * structs, and listings and results are written back to text. Accepted bodies go through read_ok
 * and are compared mostly as whole structs, so a member with a wrong default shows up as well as a
 * misread one. Refused bodies go through expect_errors as triples of body, error name and the
 * piece of the body where the error lies. The tests share no state and can run in any order.
 */
#include "service/api/stream_models.hpp"

#include "service/api/responses.hpp"
#include "tests/api/json/read_cases.hpp"
#include "tests/support/fixtures/registration_example.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq {
namespace {

using json::testing::expect_errors;
using json::testing::read_ok;

// No key is required: a member whose key is missing from the body keeps its value-initialised
// default, so making a key mandatory would break the check for that body.
TEST(StreamModels, EmptyBodiesReadAsValueInitialisedModels) {
    EXPECT_EQ(read_ok<RegisterStreamRequest>("{}"), RegisterStreamRequest{});
    EXPECT_EQ(read_ok<WireRequest>("{}"), WireRequest{});
    EXPECT_EQ(read_ok<AutoWireRequest>("{}"), AutoWireRequest{});
    EXPECT_EQ(read_ok<ValidateRequest>("{}"), ValidateRequest{});
    EXPECT_EQ(read_ok<SyncRequest>("{}"), SyncRequest{});

    // A stream the body names starts as an incoming CPU stream with nothing else set.
    const auto request = read_ok<RegisterStreamRequest>(R"({"streams":{"":{}}})");
    ASSERT_TRUE(request.streams.contains(""));
    const RegisterStream& stream = request.streams.at("");
    EXPECT_EQ(stream.direction, StreamDirection::INCOMING);
    EXPECT_EQ(stream.dma_type, DmaType::CPU);
    EXPECT_EQ(stream.dma, DmaConfig{});
}

// Body and expected values come from the same fixture header, so a change to the registration
// belongs there. The two streams differ in direction, DMA type, number of buffer pieces and
// presence of pi.
TEST(StreamModels, ReadsTheRegistrationThatTheClientLibrariesSend) {
    namespace fixture = fixtures::registration;
    const auto request = read_ok<RegisterStreamRequest>(fixture::body);
    EXPECT_EQ(request.pid, fixture::pid);
    ASSERT_EQ(request.streams.size(), 2u);

    const RegisterStream& outgoing = request.streams.at(std::string(fixture::outgoing_name));
    // The extra parentheses keep the commas inside the braces from being taken as further macro
    // arguments.
    EXPECT_EQ(outgoing, (RegisterStream{
                            .direction = StreamDirection::OUTGOING,
                            .dma_type = DmaType::GPU,
                            .signature = {{VariableType::INT, fixture::outgoing_int_count},
                                          {VariableType::REAL, fixture::outgoing_real_count}},
                            .dma = {.packet_size = fixture::outgoing_packet_size,
                                    .allocation_size = fixture::outgoing_allocation_size,
                                    .buffer_size = fixture::outgoing_buffer_size,
                                    .buffer = {{fixture::outgoing_piece_address, fixture::outgoing_piece_length}},
                                    .pi = std::nullopt},
                        }));

    const RegisterStream& incoming = request.streams.at(std::string(fixture::incoming_name));
    EXPECT_EQ(incoming, (RegisterStream{
                            .direction = StreamDirection::INCOMING,
                            .dma_type = DmaType::CPU,
                            .signature = {{VariableType::BOOL, fixture::incoming_bool_count}},
                            .dma = {.packet_size = fixture::incoming_packet_size,
                                    .allocation_size = fixture::incoming_allocation_size,
                                    .buffer_size = fixture::incoming_buffer_size,
                                    .buffer = {{fixture::incoming_piece_addresses[0], fixture::incoming_piece_length},
                                               {fixture::incoming_piece_addresses[1], fixture::incoming_piece_length}},
                                    .pi = fixture::incoming_pi},
                        }));
}

TEST(StreamModels, ReadsEachRequestBody) {
    // "pi": a number sets it, 0 included; null or no key leaves it empty.
    const auto pis = read_ok<RegisterStreamRequest>(
        R"({"streams":{"zero":{"dma":{"pi":0}},"null":{"dma":{"pi":null}},"absent":{"dma":{}},)"
        R"("max":{"dma":{"pi":18446744073709551615}}}})");
    // An optional built from 0 holds a value and so differs from std::nullopt: a reader that took
    // 0 for "not set" would fail here.
    EXPECT_EQ(pis.streams.at("zero").dma.pi, std::optional<std::uint64_t>(0));
    EXPECT_EQ(pis.streams.at("null").dma.pi, std::nullopt);
    EXPECT_EQ(pis.streams.at("absent").dma.pi, std::nullopt);
    // The largest 64-bit value has to arrive exact; read by way of a double it would be rounded up
    // to 2^64 and lost.
    EXPECT_EQ(pis.streams.at("max").dma.pi, std::optional<std::uint64_t>(UINT64_MAX));

    // Ports 0 and 65535 read; whether they are usable is the operation's decision.
    EXPECT_EQ(read_ok<WireRequest>(R"({"streams":{"d2h1":0,"h2d1":65535}})").streams,
              (std::unordered_map<std::string, std::uint16_t>{{"d2h1", 0}, {"h2d1", 65535}}));
    EXPECT_EQ(read_ok<AutoWireRequest>(R"({"streams": []})").streams, std::vector<std::string>{});
    // The list keeps the order of the body. These names are sorted neither upwards nor downwards,
    // so a reader that sorted them would fail.
    EXPECT_EQ(read_ok<AutoWireRequest>(R"({"streams":["h2d2","d2h1","h2d1"]})").streams,
              (std::vector<std::string>{"h2d2", "d2h1", "h2d1"}));
    EXPECT_EQ(read_ok<ValidateRequest>(
                  R"({"streams":{"h2d1":{"direction":"Outgoing","signature":[{"type":"REAL","size":2}]}}})")
                  .streams.at("h2d1"),
              (ValidateStream{StreamDirection::OUTGOING, {{VariableType::REAL, 2}}}));
    EXPECT_EQ(read_ok<SyncRequest>(R"({"pid":-5})").pid, -5);
}

TEST(StreamModels, MalformedRequestBodies) {
    // Ports are 16 bits wide, so 70000 lies above the maximum of 65535; a sign and a fraction are
    // refused as well. A list in place of the name-to-port object is stopped at its opening
    // bracket.
    expect_errors<WireRequest>({
        {R"({"streams":{"d2h1":70000}})", "parse_number_failure", "70000"},
        {R"({"streams":{"d2h1":-1}})", "parse_number_failure", "-1"},
        {R"({"streams":{"d2h1":1.5}})", "parse_number_failure", "1.5"},
        {R"({"streams":["d2h1"]})", "expected_brace", "["},
    });
    // Keys and enumeration names are case-sensitive: "direction" and "Incoming" are accepted,
    // "Direction" and "INCOMING" are not. 4294967296 is 2^32, one more than an unsigned 32-bit
    // packet size can hold.
    expect_errors<RegisterStreamRequest>({
        {R"({"streams":{"a":{"Direction":"Incoming"}}})", "unknown_key", "Direction"},
        {R"({"streams":{"a":{"direction":"INCOMING"}}})", "unexpected_enum", "INCOMING"},
        {R"({"streams":{"a":{"direction":1}}})", "expected_quote", "1}"},
        {R"({"streams":{"a":{"dma_type":"gpu"}}})", "unexpected_enum", "gpu"},
        {R"({"streams":{"a":{"signature":[{"type":"FLOAT"}]}}})", "unexpected_enum", "FLOAT"},
        {R"({"streams":{"a":{"dma":{"packet_size":4294967296}}}})", "parse_number_failure", "4294967296"},
    });
    expect_errors<AutoWireRequest>({{R"({"streams":[1]})", "expected_quote", "1]"}});
    // A registration's streams accept "dma", a validation's streams do not.
    expect_errors<ValidateRequest>({{R"({"streams":{"a":{"dma":{}}}})", "unknown_key", "dma"}});
    // An unknown key fails the body even though the pid beside it is good. 2147483648 is 2^31, one
    // above the largest signed 32-bit number.
    expect_errors<SyncRequest>({
        {R"({"pid":7,"streams":{}})", "unknown_key", "streams"},
        {R"({"pid":2147483648})", "parse_number_failure", "2147483648"},
    });
}

TEST(StreamModels, WritesTheListingsAndResults) {
    const StreamInfo wired{StreamDirection::INCOMING, DmaType::GPU, std::vector<Variable>{{VariableType::REAL, 2}},
                           64, 64, 3};
    StreamInfo registration_view = wired;
    registration_view.port.reset();
    registration_view.direction = StreamDirection::OUTGOING;
    // emplace() leaves the optional holding an empty vector, which is written as an empty list;
    // with reset(), as for the port above, the key would be missing from the output.
    registration_view.signature.emplace();

    // Each row pairs written output with its exact text, so key order counts too. A port of 0 is
    // set and therefore written, while a StreamInfo with nothing set becomes an empty object.
    const struct {
        std::string written;
        std::string expected;
    } cases[] = {
        {to_json(Variable{VariableType::INT, 4}).dump(), R"({"type":"INT","size":4})"},
        {to_json(wired).dump(),
         R"({"direction":"Incoming","dma_type":"GPU","signature":[{"type":"REAL","size":2}],)"
         R"("packet_size":64,"allocation_size":64,"port":3})"},
        {to_json(registration_view).dump(),
         R"({"direction":"Outgoing","dma_type":"GPU","signature":[],"packet_size":64,"allocation_size":64})"},
        {to_json(StreamInfo{.port = 0}).dump(), R"({"port":0})"},
        {to_json(StreamInfo{}).dump(), "{}"},
        {to_json(StreamInfoMap{}).dump(), "{}"},
        {to_json(StreamInfoMap{{"d2h3", wired}}).dump(), R"({"d2h3":)" + to_json(wired).dump() + "}"},
        {to_json(StreamProblems{{"h2d7", StreamProblem::PORT_TAKEN}}).dump(), R"({"h2d7":"PORT_TAKEN"})"},
        {to_json(StreamProblems{{"x", StreamProblem::SIGNATURE_MISMATCH}}).dump(), R"({"x":"SIGNATURE_MISMATCH"})"},
        {to_json(PortAssignments{{"h2d1", 1}}).dump(), R"({"h2d1":1})"},
        // Values outside their enumeration are written as their numbers.
        {to_json(StreamProblems{{"x", static_cast<StreamProblem>(8)}}).dump(), R"({"x":8})"},
        {to_json(StreamInfo{.direction = static_cast<StreamDirection>(2), .dma_type = static_cast<DmaType>(3)}).dump(),
         R"({"direction":2,"dma_type":3})"},
    };
    // EXPECT lets the remaining rows run after a mismatch. The maps in the table hold at most one
    // entry, so their iteration order cannot affect the text.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

    // Two directions have their own ports, so an auto-wiring may give both port 1; the map's order is
    // its own.
    const std::string both = to_json(PortAssignments{{"d2h1", 1}, {"h2d1", 1}}).dump();
    // The text is streamed into the message because a failed boolean alone would not show what was
    // written.
    EXPECT_TRUE(both == R"({"d2h1":1,"h2d1":1})" || both == R"({"h2d1":1,"d2h1":1})") << both;
}

}  // namespace
}  // namespace vq
