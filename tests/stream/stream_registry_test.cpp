/*
 * Exercises how the stream manager registers, unregisters and validates streams by name. A request
 * is judged as a whole: if one of its streams has a problem, none of them is registered or
 * unregistered, and the result maps the names at fault to their problems. The tests compare that
 * map, the manager's state afterwards and the captured log lines. Tests that stop at registration
 * use made-up addresses, while those that go on to wire a stream need the fixture's pinned
 * buffers, because wiring reaches the emulated card.
 */
#include "service/stream/stream_manager.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "tests/stream/stream_manager_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <limits>
#include <string>

namespace vq {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Chunks = std::vector<PhysicalEntry>;

// Registration never reaches the card, so these addresses need not be pinned.
constexpr std::uint64_t a = 0x1000'0000;
// Far away from a, so that chunks in a and b do not form one contiguous range.
constexpr std::uint64_t b = 0x2000'0000;
constexpr std::uint64_t pi_page = 0x3000'0000;

// Builds a stream whose direction follows from pi: with a producer index address it is incoming,
// with nullopt outgoing. The defaults are therefore incoming.
StreamEntry entry(std::uint64_t packet, std::uint64_t allocation, std::uint64_t buffer, Chunks chunks,
                  std::optional<std::uint64_t> pi = pi_page) {
    // The chunks are copied here because the next line may still move them into the incoming
    // variant.
    StreamEntry made{DmaType::CPU, {{VariableType::INT, 4}}, packet, allocation, buffer, OutgoingDma{chunks}, {}};
    if (pi) made.dma = IncomingDma{std::move(chunks), *pi};
    return made;
}

// One stream to register and the expected verdict. An empty logged means that the log is not
// compared for this case.
struct RegistrationCase {
    std::string name;
    StreamEntry stream;
    bool valid;
    std::string logged = {};  // the failing check's line
};

class StreamRegistryTest : public testing::StreamManagerTest {};

// Registers one stream per case under the same name. Apart from the property under test the
// refused entries are mostly well formed, so that the refusal can be put down to that property.
TEST_F(StreamRegistryTest, EachDmaCheckRefusesAStreamWithInvalidDma) {
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    std::vector<RegistrationCase> cases;
    cases.push_back({"whole pages", entry(4096, 4096, 8192, {{a, 4096}, {a + 4096, 4096}}), true});
    cases.push_back({"smallest packet", entry(4, 64, 64, {{a, 64}}), true});
    // 4096 + 8192 = 12288 bytes are pinned for a buffer of 8192. That is accepted because the last
    // chunk still begins inside the buffer, at offset 4096.
    cases.push_back({"more pinned than the buffer", entry(64, 64, 8192, {{a, 4096}, {b, 8192}}), true});
    cases.push_back({"outgoing, no producer index", entry(64, 64, 4096, {{a, 4096}}, std::nullopt), true});
    // In 64 bits 4096 + (2^64 - 1) wraps round to 4095, which would look like too little for 8192.
    // The check must not be fooled by that and has to accept the stream.
    cases.push_back({"chunk lengths whose sum overflows", entry(64, 64, 8192, {{a, 4096}, {b, huge}}), true});
    // 64 and 4096 are accepted above. 32 and 8192 are refused although the buffer is a multiple of
    // both, so the size has a lower and an upper bound; 96 lies between the bounds and is refused
    // all the same.
    for (const std::uint64_t allocation : {0u, 32u, 96u, 8192u}) {
        cases.push_back({"allocation " + std::to_string(allocation), entry(4, allocation, 8192, {{a, 8192}}), false});
    }
    // With an allocation of 64, a packet of 128 does not fit; 2 lies below the accepted 4, and 6
    // lies between the accepted 4 and 64.
    for (const std::uint64_t packet : {0u, 2u, 6u, 128u}) {
        cases.push_back({"packet " + std::to_string(packet), entry(packet, 64, 4096, {{a, 4096}}), false});
    }
    // Zero is a multiple of 64, so the multiple check alone would let it through.
    cases.push_back({"empty buffer", entry(64, 64, 0, {{a, 4096}}), false, "error Empty buffer size"});
    // 100 bytes hold one allocation of 64 and leave 36 over.
    cases.push_back({"buffer not a multiple of the allocation", entry(64, 64, 100, {{a, 4096}}), false,
                     "error Buffer size is not a multiple of allocation size"});
    cases.push_back({"one byte fewer pinned than the buffer", entry(64, 64, 8192, {{a, 4096}, {b, 4095}}), false});
    cases.push_back({"no chunk at all", entry(64, 64, 4096, {}), false});
    // The address is a multiple of the allocation size, yet it is refused: chunks need a stricter
    // alignment than that.
    cases.push_back({"unaligned chunk", entry(64, 64, 4096, {{a + 64, 4096}}), false});
    cases.push_back({"unaligned producer index", entry(64, 64, 4096, {{a, 4096}}, pi_page + 8), false});
    // The 10240 pinned bytes would cover the buffer, but the first chunk cannot hold a single
    // 4096-byte allocation.
    cases.push_back({"chunk smaller than one allocation", entry(4096, 4096, 8192, {{a, 2048}, {b, 8192}}), false});
    // The first two chunks already fill the 8192 bytes, so the third would begin exactly at the
    // end of the buffer. Compare the accepted case of 12288 pinned bytes in two chunks.
    cases.push_back({"chunk past the end of the buffer", entry(64, 64, 8192, {{a, 4096}, {b, 4096}, {b + 4096, 4096}}),
                     false});
    for (RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRegistry request;
        request.emplace("s", std::move(c.stream));
        testing::LogCapture logs;
        const StreamResult result = manager->register_streams(std::move(request));
        if (!c.logged.empty()) {
            // The exact list also proves that no second check complained about the same stream.
            EXPECT_THAT(logs.lines(), ElementsAre("info Registering stream \"s\" [INCOMING - CPU]", c.logged,
                                                  "error Invalid DMA type for stream s"));
        }
        if (c.valid) {
            EXPECT_TRUE(result.has_value());
            EXPECT_NE(manager->get_stream("s"), nullptr);
            // Frees the name for the next case, which would otherwise be refused as already
            // registered.
            EXPECT_TRUE(manager->unregister_streams({"s"}).has_value());
        } else {
            // Must be fatal, since reading error() needs a result that holds one.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), (StreamProblems{{"s", StreamProblem::INVALID_DMA}}));
            EXPECT_EQ(manager->get_stream("s"), nullptr);
        }
    }
    // Registering and unregistering unwired streams must not ask for a management stream.
    EXPECT_EQ(factory_calls, 0);
}

TEST_F(StreamRegistryTest, EveryFailingCheckIsLoggedAndTheStreamRefusedOnce) {
    testing::LogCapture logs;
    StreamRegistry request;
    // The allocation of 100 and the packet of 200 are both invalid, while 800 is a multiple of 100
    // and fully pinned. That gives two error lines but a single problem for the stream.
    request.emplace("s", entry(200, 100, 800, {{a, 800}}));
    const StreamResult result = manager->register_streams(std::move(request));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (StreamProblems{{"s", StreamProblem::INVALID_DMA}}));
    EXPECT_THAT(logs.lines(), ElementsAre("info Registering stream \"s\" [INCOMING - CPU]",
                                          "error Invalid allocation size: 100", "error Invalid packet size: 200",
                                          "error Invalid DMA type for stream s"));

    logs.clear();
    // The map was moved from, which leaves its content unspecified; clearing makes it usable
    // again.
    request.clear();
    request.emplace("s", entry(64, 64, 8192, {{a, 4096}, {b, 4095}}));
    manager->register_streams(std::move(request));
    // 4096 + 4095 = 8191 bytes are pinned, one short of the buffer.
    EXPECT_THAT(logs.lines(), Contains("error Not enough pinned bytes, expected =<8191 got 8192"));
}

TEST_F(StreamRegistryTest, ADuplicateIsNotExaminedFurtherAndNothingOfTheRequestIsRegistered) {
    register_streams([] {
        StreamRegistry first;
        first.emplace("a", entry(64, 64, 4096, {{a, 4096}}));
        return first;
    }());
    testing::LogCapture logs;
    StreamRegistry request;
    // The name is taken and the allocation is invalid too. Only the duplicate may be reported, so
    // the log must not mention 100.
    request.emplace("a", entry(64, 100, 4096, {{a, 4096}}));
    // Valid in itself; it is refused because of its neighbours a and c.
    request.emplace("b", entry(64, 64, 4096, {{a, 4096}}));
    request.emplace("c", entry(64, 96, 4096, {{a, 4096}}));
    const StreamResult result = manager->register_streams(std::move(request));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (StreamProblems{{"a", StreamProblem::ALREADY_REGISTERED}, {"c", StreamProblem::INVALID_DMA}}));
    EXPECT_EQ(manager->get_stream("b"), nullptr);
    EXPECT_EQ(manager->list_streams().size(), 1u);
    EXPECT_THAT(logs.lines(), Contains("error Duplicate stream registration: a"));
    EXPECT_THAT(logs.lines(), Contains("error Invalid allocation size: 96"));
    EXPECT_THAT(logs.lines(), Not(Contains("error Invalid allocation size: 100")));
    // Matches the summary line of a successful request, not the "Registering stream" lines, which
    // appear here as well.
    EXPECT_THAT(logs.lines(), Not(Contains(StartsWith("info Registered"))));
}

TEST_F(StreamRegistryTest, RegisteringAndUnregisteringAWiredStream) {
    testing::LogCapture logs;
    StreamRegistry request;
    request.emplace("in", incoming());
    request.emplace("out", outgoing());
    register_streams(std::move(request));
    EXPECT_THAT(logs.lines(), Contains("info Registered 2 streams"));
    EXPECT_FALSE(manager->has_active_streams());
    // Both streams may use port 4, because a port is taken separately for each direction.
    ASSERT_TRUE(manager->wire_streams({{"in", 4}, {"out", 4}}).has_value());
    EXPECT_TRUE(manager->has_active_streams());

    logs.clear();
    // A name given twice counts once.
    ASSERT_TRUE(manager->unregister_streams({"in", "in"}).has_value());
    EXPECT_THAT(logs.lines(), ElementsAre("info Unregistering stream \"in\" [INCOMING - CPU]", "debug Unwiring port 4",
                                          "info Unregistered 1 streams"));
    EXPECT_EQ(manager->get_stream("in"), nullptr);
    EXPECT_FALSE(memory->is_port_taken(4, StreamDirection::INCOMING));
    EXPECT_TRUE(manager->has_active_streams());

    // The registered name among unknown ones must stay registered, and both unknown names are
    // reported, not just the first.
    const auto unknown = manager->unregister_streams({"out", "ghost", "phantom"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), (StreamProblems{{"ghost", StreamProblem::NOT_REGISTERED},
                                               {"phantom", StreamProblem::NOT_REGISTERED}}));
    EXPECT_NE(manager->get_stream("out"), nullptr);
    EXPECT_THAT(logs.lines(), Contains("error Stream \"ghost\" is not registered"));

    ASSERT_TRUE(manager->unregister_streams({"out"}).has_value());
    EXPECT_FALSE(manager->has_active_streams());
    EXPECT_TRUE(manager->list_streams().empty());
    logs.clear();
    EXPECT_TRUE(manager->unregister_streams({}).has_value());
    EXPECT_THAT(logs.lines(), ElementsAre("info Unregistered 0 streams"));
}

TEST_F(StreamRegistryTest, AStreamWhoseUnwiringFailsIsStillUnregisteredAndItsPortFreed) {
    const testing::MemorySnapshot before = snapshot();
    StreamRegistry request;
    request.emplace("in", incoming());
    register_streams(std::move(request));
    ASSERT_TRUE(manager->wire_streams({{"in", 9}}).has_value());

    testing::LogCapture logs;
    // This register triggers the card's incoming stream machines. The fault is set after wiring,
    // which writes it too and would otherwise fail first.
    card->registers().fail_offset(0x208);
    // The caller sees success, since the stream is gone and its port is free; the failed unwiring
    // shows up in the log alone.
    EXPECT_TRUE(manager->unregister_streams({"in"}).has_value());
    card->registers().clear_faults();

    EXPECT_EQ(manager->get_stream("in"), nullptr);
    EXPECT_EQ(snapshot(), before);
    EXPECT_THAT(logs.lines(), Contains("error Failed to unwire stream, clearing its wiring state anyway: "
                                       "Failed to write register with error code -1"));
    EXPECT_THAT(logs.lines(), Contains(StartsWith("error Stacktrace:\n")));
}

// errors holds the lines expected between the "Validating stream" lines and the closing summary,
// in order.
struct ValidateCase {
    std::string name;
    std::unordered_map<std::string, ValidateEntry> request;
    std::optional<StreamProblems> problems;
    std::vector<std::string> errors;
};

TEST_F(StreamRegistryTest, ValidationComparesDirectionAndSignature) {
    using enum VariableType;
    const std::vector<Variable> registered{{INT, 4}, {REAL, 8}, {BOOL, 1}};
    register_streams([&] {
        StreamRegistry request;
        request.emplace("s", entry(64, 64, 4096, {{a, 4096}}));
        // Replaces the single INT[4] that entry() gives, so that prefixes and differences at a
        // later index can be tested.
        request.at("s").signature = registered;
        return request;
    }());
    const StreamProblems mismatch{{"s", StreamProblem::SIGNATURE_MISMATCH}};
    // Variables are compared as far as both lists reach. A two-variable prefix logs just the size,
    // 3 against 2; with INT[8] in second place index 1 is logged as well.
    const std::vector<ValidateCase> cases{
        {"all equal", {{"s", {StreamDirection::INCOMING, registered}}}, std::nullopt, {}},
        {"nothing to validate", {}, std::nullopt, {}},
        {"unknown name", {{"x", {StreamDirection::INCOMING, registered}}},
         StreamProblems{{"x", StreamProblem::NOT_REGISTERED}}, {}},
        {"a prefix of the signature", {{"s", {StreamDirection::INCOMING, {{INT, 4}, {REAL, 8}}}}}, mismatch,
         {"error Stream s has signature mismatch, expected size: 3, got: 2"}},
        {"second variable differs", {{"s", {StreamDirection::INCOMING, {{INT, 4}, {INT, 8}}}}}, mismatch,
         {"error Stream s has signature mismatch, expected size: 3, got: 2",
          "error Stream s has signature mismatch, signature[1] expected: REAL[8], got: INT[8]"}},
        {"everything differs", {{"s", {StreamDirection::OUTGOING, {{BOOL, 1}}}}}, mismatch,
         {"error Stream s has signature mismatch, expected direction: INCOMING, got: OUTGOING",
          "error Stream s has signature mismatch, expected size: 3, got: 1",
          "error Stream s has signature mismatch, signature[0] expected: INT[4], got: BOOL[1]"}},
    };
    for (const ValidateCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        const StreamResult result = manager->validate(c.request);
        std::vector<std::string> expected{"debug Validating " + std::to_string(c.request.size()) + " streams"};
        // The cases hold at most one name, so the unordered iteration cannot upset the expected
        // order.
        for (const auto& [name, ignored] : c.request) expected.push_back("info Validating stream " + name);
        expected.insert(expected.end(), c.errors.begin(), c.errors.end());
        if (c.problems) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.problems);
            // The count is of streams, not of differences: "everything differs" logs three
            // mismatches and still counts as 1.
            expected.push_back("error Found 1 problems while validating stream signatures");
        } else {
            EXPECT_TRUE(result.has_value());
            expected.push_back("info All " + std::to_string(c.request.size()) + " streams have valid signatures");
        }
        EXPECT_EQ(logs.lines(), expected);
    }
}

}  // namespace
}  // namespace vq
