/*
 * Drives the manager's wiring, unwiring and automatic port choice, and checks the outcome in the
 * manager's listing, the memory's port table, the card's stream machines and the log. The main
 * rule is all or nothing: a request that is refused, hits a failing register request or runs out
 * of memory must leave the state as a snapshot recorded it beforehand. Each test starts with
 * "held" wired to incoming port 5, so there is a busy port to collide with and an existing wire
 * that a failed request must not disturb.
 */
#include "service/stream/stream_manager.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "tests/stream/allocation_fault.hpp"
#include "tests/stream/stream_manager_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <new>
#include <string>

namespace vq {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

class StreamWiringTest : public testing::StreamManagerTest {
protected:
    void SetUp() override {
        StreamManagerTest::SetUp();
        StreamRegistry request;
        request.emplace("in1", incoming());
        request.emplace("in2", incoming());
        request.emplace("out1", outgoing());
        request.emplace("held", incoming());
        register_streams(std::move(request));
        // A fatal failure here makes gtest skip the test body, which would otherwise run without
        // the busy port it counts on.
        ASSERT_TRUE(manager->wire_streams({{"held", 5}}).has_value());
    }

    // Asks the manager what is wired instead of trusting the request. The names come in the
    // listing's order, so a test that expects several compares them without regard to order.
    std::vector<std::string> wired_names() const {
        std::vector<std::string> names;
        for (const auto& [name, entry] : manager->list_streams()) {
            if (entry.wire) names.push_back(name);
        }
        return names;
    }
};

// `problems` is the whole error map expected, so a problem reported for a further stream fails the
// case too.
struct RefusedWiring {
    std::string name;
    PortAssignments request;
    StreamProblems problems;
};

TEST_F(StreamWiringTest, ARefusedRequestWiresNothing) {
    using enum StreamProblem;
    // Incoming and outgoing ports are separate, so in the last case "in1" and "out1" may both ask
    // for 7 and only "ghost" is reported, yet neither of them is wired. Port 1024 is the first one
    // past the tables, whose last port is 1023.
    const std::vector<RefusedWiring> cases{
        {"unknown stream", {{"ghost", 3}}, {{"ghost", NOT_REGISTERED}}},
        {"wired stream to its own port", {{"held", 5}}, {{"held", ALREADY_WIRED}}},
        {"wired stream to another port", {{"held", 6}}, {{"held", ALREADY_WIRED}}},
        {"port held by another stream", {{"in1", 5}}, {{"in1", PORT_TAKEN}}},
        {"port 0 belongs to the management stream", {{"in1", 0}}, {{"in1", PORT_TAKEN}}},
        {"outgoing port 0 as well", {{"out1", 0}}, {{"out1", PORT_TAKEN}}},
        {"port past the tables", {{"in1", 1024}}, {{"in1", PORT_TAKEN}}},
        {"largest port number", {{"out1", 65535}}, {{"out1", PORT_TAKEN}}},
        {"one bad stream refuses the others", {{"in1", 7}, {"out1", 7}, {"ghost", 8}}, {{"ghost", NOT_REGISTERED}}},
    };
    for (const RefusedWiring& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::MemorySnapshot before = snapshot();
        // Emptied before the call, so that the empty log afterwards proves the request was refused
        // before any register access.
        card->registers().clear_log();
        testing::LogCapture logs;
        const StreamResult result = manager->wire_streams(c.request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.problems);
        EXPECT_THAT(wired_names(), ElementsAre("held"));
        EXPECT_EQ(snapshot(), before);
        EXPECT_THAT(card->registers().log(), IsEmpty());
        EXPECT_THAT(logs.lines(), IsEmpty());
    }
}

TEST_F(StreamWiringTest, TwoStreamsOfARequestCannotShareAPortInOneDirection) {
    // Port 7 is free before the call, so the conflict lies within the request itself and not with
    // an existing wire.
    const StreamResult result = manager->wire_streams({{"in1", 7}, {"in2", 7}});
    ASSERT_FALSE(result.has_value());
    // Which of the two is met second is the request map's affair.
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_EQ(result.error().begin()->second, StreamProblem::PORT_TAKEN);
    EXPECT_THAT(wired_names(), ElementsAre("held"));
}

TEST_F(StreamWiringTest, WiringAndUnwiringAPortInBothDirections) {
    testing::LogCapture logs;
    ASSERT_TRUE(manager->wire_streams({{"in1", 7}, {"out1", 7}}).has_value());
    EXPECT_THAT(port_of("in1"), Optional(7));
    EXPECT_THAT(port_of("out1"), Optional(7));
    EXPECT_TRUE(memory->is_port_taken(7, StreamDirection::INCOMING));
    EXPECT_TRUE(memory->is_port_taken(7, StreamDirection::OUTGOING));
    EXPECT_EQ(card->stream_machines().incoming(7)->chunks.size(), 1u);
    EXPECT_EQ(card->stream_machines().outgoing(7)->chunks.size(), 1u);
    EXPECT_THAT(logs.lines(), ::testing::Contains("info Wiring stream \"out1\" [OUTGOING - GPU] to port 7"));
    EXPECT_EQ(logs.lines().back(), "info All streams wired successfully");

    logs.clear();
    // The repeated "in1" is unwired once and is no error: the log below has a single line for it.
    // Both stream lines come before both port lines, so every name is checked before the first
    // port is released.
    ASSERT_TRUE(manager->unwire_streams({"in1", "out1", "in1"}).has_value());
    EXPECT_THAT(logs.lines(), ElementsAre("info Unwiring stream \"in1\"", "info Unwiring stream \"out1\"",
                                          "debug Unwiring port 7", "debug Unwiring port 7"));
    EXPECT_EQ(port_of("in1"), std::nullopt);
    EXPECT_EQ(port_of("out1"), std::nullopt);
    EXPECT_FALSE(memory->is_port_taken(7, StreamDirection::INCOMING));
    EXPECT_FALSE(memory->is_port_taken(7, StreamDirection::OUTGOING));
    // A first slot of 0 is how the tests recognise a machine that no longer runs.
    EXPECT_EQ(card->stream_machines().incoming(7)->first_slot, 0u);

    logs.clear();
    // Empty requests succeed. Wiring still logs its closing line, while unwiring logs nothing.
    EXPECT_TRUE(manager->unwire_streams({}).has_value());
    EXPECT_TRUE(manager->wire_streams({}).has_value());
    EXPECT_THAT(logs.lines(), ElementsAre("info All streams wired successfully"));
}

TEST_F(StreamWiringTest, UnwiringRefusesUnknownAndUnwiredStreamsAndChangesNothing) {
    testing::LogCapture logs;
    // "held" could be unwired and comes first, but must stay wired because the other two are
    // refused. The check goes on after "ghost", so one call reports both problems.
    const StreamResult result = manager->unwire_streams({"held", "ghost", "in1"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (StreamProblems{{"ghost", StreamProblem::NOT_REGISTERED}, {"in1", StreamProblem::NOT_WIRED}}));
    EXPECT_THAT(logs.lines(), ElementsAre("info Unwiring stream \"held\"", "info Unwiring stream \"ghost\"",
                                          "error Cannot unwire stream \"ghost\": Stream is not registered",
                                          "info Unwiring stream \"in1\"",
                                          "error Cannot unwire stream \"in1\": Stream is not wired"));
    EXPECT_THAT(port_of("held"), Optional(5));
}

TEST_F(StreamWiringTest, AFailureOnTheThirdStreamUnwiresTheFirstTwo) {
    const testing::MemorySnapshot before = snapshot();
    // Wiring one incoming stream takes three register requests (its state-machine command); the first
    // request of the third stream fails.
    card->registers().fail_request(7);
    // A failing card surfaces as an exception, unlike a refused request, which returns its
    // problems.
    EXPECT_THROW(manager->wire_streams({{"in1", 10}, {"in2", 11}, {"out1", 12}}), RegisterError);

    EXPECT_THAT(wired_names(), ElementsAre("held"));
    EXPECT_EQ(snapshot(), before);
    // Whichever streams were wired first, the card runs none of them any more.
    for (const std::uint32_t port : {10u, 11u}) {
        const auto taken = card->stream_machines().incoming(port);
        // No machine at all passes as well, since the failure may come before a stream has reached
        // the card.
        EXPECT_TRUE(!taken || taken->first_slot == 0);
    }
    const auto taken = card->stream_machines().outgoing(12);
    EXPECT_TRUE(!taken || taken->first_slot == 0);
}

TEST_F(StreamWiringTest, RunningOutOfMemoryAnywhereWiresAllOrNothing) {
    const testing::MemorySnapshot before = snapshot();
    // Built before the fault is armed, so that its own allocations are not among those counted.
    const PortAssignments request{{"in1", 10}, {"in2", 11}, {"out1", 12}};
    // Fail the first allocation of the call, then the second, and so on until one call makes fewer.
    for (std::uint64_t nth = 1;; ++nth) {
        // Bounds the loop: if every call kept failing, the test would otherwise never end.
        ASSERT_LT(nth, 10'000u) << "the wiring never got through";
        SCOPED_TRACE(nth);
        StreamResult result;
        bool ran_out = false;
        bool fired = false;
        {
            // The fault lives only in this block, so the assertions after it can allocate freely;
            // whether it fired must be read before it goes.
            const testing::AllocationFault fault(nth);
            try {
                result = manager->wire_streams(request);
            } catch (const std::bad_alloc&) {
                ran_out = true;
            }
            fired = fault.fired();
        }
        if (ran_out) {
            EXPECT_THAT(wired_names(), ElementsAre("held"));
            EXPECT_EQ(snapshot(), before);
            continue;
        }
        // A failure that the logger swallowed lost a log line, nothing else.
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(wired_names(), UnorderedElementsAre("held", "in1", "in2", "out1"));
        // The call made fewer than `nth` allocations, so each of them has had its turn to fail.
        // With 40 allocations, for example, the loop ends at 41.
        if (!fired) break;
        // Returns to the starting state, so that the next round wires the same three streams
        // again.
        ASSERT_TRUE(manager->unwire_streams({"in1", "in2", "out1"}).has_value());
    }
}

TEST_F(StreamWiringTest, AutomaticWiringHandsOutTheLowestFreePortsInRequestOrder) {
    StreamRegistry request;
    request.emplace("a", incoming());
    request.emplace("b", incoming());
    request.emplace("c", outgoing());
    register_streams(std::move(request));

    // Each direction hands out its own lowest ports; a name given twice counts once.
    const AutoWireResult first = manager->auto_wire_streams({"b", "c", "a", "b"});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (PortAssignments{{"b", 1}, {"a", 2}, {"c", 1}}));
    EXPECT_THAT(port_of("a"), Optional(2));
    EXPECT_THAT(port_of("c"), Optional(1));

    // Incoming ports continue at 3 and 4, just below the 5 that "held" occupies; outgoing
    // continues at 2.
    const AutoWireResult second = manager->auto_wire_streams({"in2", "in1", "out1"});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (PortAssignments{{"in2", 3}, {"in1", 4}, {"out1", 2}}));

    const AutoWireResult refused = manager->auto_wire_streams({"a", "ghost"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (StreamProblems{{"a", StreamProblem::ALREADY_WIRED}, {"ghost", StreamProblem::NOT_REGISTERED}}));
    EXPECT_TRUE(manager->auto_wire_streams({}).value().empty());
}

TEST_F(StreamWiringTest, AutomaticWiringRefusesAllWhenPortsRunOut) {
    // Leave incoming ports 1 and 2 free: hold 3 to 1023 (5 is held by "held" already).
    const testing::PinnedBuffer page = pin(4096);
    const StreamShape shape{StreamDirection::INCOMING, 64, 64, 4096};
    std::vector<Wire> holders;
    // Wired through the memory directly, so these 1020 ports are taken without any registered
    // stream, and wired_names() does not list them.
    for (std::uint16_t port = 3; port <= 1023; ++port) {
        if (port != 5) holders.push_back(memory->wire(page.entries, page.entries[0].physical_address, port, shape));
    }
    StreamRegistry request;
    request.emplace("x", incoming());
    request.emplace("y", incoming());
    request.emplace("z", incoming());
    register_streams(std::move(request));
    // Taken with the holders in place, since they belong to the state that the refusal must
    // preserve.
    const testing::MemorySnapshot before = snapshot();

    // Two free ports serve "x" and "y", which leaves "z" without one. Only "z" is reported, but
    // the other two must not be wired either.
    const AutoWireResult result = manager->auto_wire_streams({"x", "y", "z"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (StreamProblems{{"z", StreamProblem::NO_FREE_PORTS}}));
    EXPECT_THAT(wired_names(), ElementsAre("held"));
    EXPECT_EQ(snapshot(), before);

    // The manager does not know these wires, so the test hands each one back to the memory that
    // made it.
    for (Wire& holder : holders) memory->unwire(std::move(holder), StreamDirection::INCOMING);
}

}  // namespace
}  // namespace vq
