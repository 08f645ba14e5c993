/*
 * Checks the stream records by themselves, with no manager and no card: the names and numbers of
 * the enumerators, the text and equality of a variable, the direction an entry derives from its
 * DMA description, and the ownership of slots by a wired entry. The slot tests allocate from local
 * free lists and then read the lists' free blocks, which shows when a range is taken and when it
 * comes back. The last test covers the map in which a request's problems are collected by stream
 * name.
 */
#include "service/stream/stream_types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vq {
namespace {

// Casts any number to the enum, named or not. The tests use it for unnamed values, and also for
// valid ones, to pin an enumerator to its number: 2 must be the value that the name "EXTERNAL"
// gives.
template <class E>
E out_of_range(std::uint32_t value) {
    return static_cast<E>(value);
}

TEST(StreamRecordsTest, EnumeratorNamesAndValues) {
    // `value` only labels a failure message. The comparison is between `name`, already computed by
    // enum_name, and `expected`.
    struct Case {
        std::string_view name;
        std::uint32_t value;
        std::string_view expected;
    };
    // A value without an enumerator must give an empty name, not an error, so each enum also has a
    // case past its last enumerator, such as 2 for StreamDirection and 8 for StreamProblem.
    const std::vector<Case> cases = {
        {enum_name(StreamDirection::INCOMING), 0, "INCOMING"},
        {enum_name(StreamDirection::OUTGOING), 1, "OUTGOING"},
        {enum_name(out_of_range<StreamDirection>(2)), 2, ""},
        {enum_name(DmaType::CPU), 0, "CPU"},
        {enum_name(DmaType::GPU), 1, "GPU"},
        {enum_name(DmaType::EXTERNAL), 2, "EXTERNAL"},
        {enum_name(out_of_range<DmaType>(3)), 3, ""},
        {enum_name(VariableType::BOOL), 0, "BOOL"},
        {enum_name(VariableType::INT), 1, "INT"},
        {enum_name(VariableType::REAL), 2, "REAL"},
        {enum_name(out_of_range<VariableType>(7)), 7, ""},
        {enum_name(StreamProblem::NOT_REGISTERED), 0, "NOT_REGISTERED"},
        {enum_name(StreamProblem::ALREADY_REGISTERED), 1, "ALREADY_REGISTERED"},
        {enum_name(StreamProblem::ALREADY_WIRED), 2, "ALREADY_WIRED"},
        {enum_name(StreamProblem::NOT_WIRED), 3, "NOT_WIRED"},
        {enum_name(StreamProblem::PORT_TAKEN), 4, "PORT_TAKEN"},
        {enum_name(StreamProblem::NO_FREE_PORTS), 5, "NO_FREE_PORTS"},
        {enum_name(StreamProblem::INVALID_DMA), 6, "INVALID_DMA"},
        {enum_name(StreamProblem::SIGNATURE_MISMATCH), 7, "SIGNATURE_MISMATCH"},
        {enum_name(out_of_range<StreamProblem>(8)), 8, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, c.expected) << "value " << c.value;
    }
    // The values are the ones the records are stored and exchanged with.
    EXPECT_EQ(enum_from_name<StreamDirection>("OUTGOING"), out_of_range<StreamDirection>(1));
    EXPECT_EQ(enum_from_name<DmaType>("EXTERNAL"), out_of_range<DmaType>(2));
    EXPECT_EQ(enum_from_name<VariableType>("REAL"), out_of_range<VariableType>(2));
    EXPECT_EQ(enum_from_name<StreamProblem>("SIGNATURE_MISMATCH"), out_of_range<StreamProblem>(7));
    // A changed width stops the build here, before records of another layout can be written or
    // read.
    static_assert(sizeof(StreamDirection) == 4 && sizeof(DmaType) == 4 && sizeof(VariableType) == 4 &&
                  sizeof(StreamProblem) == 4);
}

TEST(StreamRecordsTest, VariableTextFormAndEquality) {
    // The edge cases are a count of 0, the largest 64-bit count, which must print in full and
    // unsigned, and a type without a name, which leaves just the bracketed count: "[2]".
    const std::vector<std::pair<Variable, std::string>> cases = {
        {{VariableType::INT, 4}, "INT[4]"},
        {{VariableType::BOOL, 0}, "BOOL[0]"},
        {{VariableType::REAL, std::numeric_limits<std::uint64_t>::max()}, "REAL[18446744073709551615]"},
        {{out_of_range<VariableType>(7), 2}, "[2]"},
    };
    for (const auto& [variable, text] : cases) {
        EXPECT_EQ(to_string(variable), text);
        EXPECT_EQ(fmt::format("{}", variable), text);
    }
    EXPECT_EQ(fmt::format("expected: {}, got: {}", Variable{VariableType::INT, 4}, Variable{VariableType::REAL, 8}),
              "expected: INT[4], got: REAL[8]");

    // Both members take part in equality: the unequal pairs differ first in the count alone, then
    // in the type alone.
    EXPECT_EQ((Variable{VariableType::INT, 4}), (Variable{VariableType::INT, 4}));
    EXPECT_NE((Variable{VariableType::INT, 4}), (Variable{VariableType::INT, 8}));
    EXPECT_NE((Variable{VariableType::INT, 4}), (Variable{VariableType::REAL, 4}));
}

TEST(StreamRecordsTest, DirectionFollowsTheDmaDescription) {
    StreamEntry incoming{.dma = IncomingDma{{{0x10000, 4096}}, 0x20000}};
    StreamEntry outgoing{.dma = OutgoingDma{{{0x30000, 4096}}}};
    EXPECT_EQ(incoming.direction(), StreamDirection::INCOMING);
    EXPECT_EQ(outgoing.direction(), StreamDirection::OUTGOING);
    // An entry whose DMA was never filled in also reports INCOMING, so the direction does not tell
    // whether an entry is complete.
    EXPECT_EQ(StreamEntry{}.direction(), StreamDirection::INCOMING);
}

TEST(StreamRecordsTest, AWiredEntryCarriesItsSlotsUntilItIsDestroyed) {
    // A copy would make two owners of the same slots, and both would give them back. Moving must
    // be possible without an exception, so that a transfer cannot fail halfway.
    static_assert(!std::is_copy_constructible_v<StreamEntry> && !std::is_copy_assignable_v<StreamEntry>);
    static_assert(std::is_nothrow_move_constructible_v<StreamEntry>);

    using Blocks = std::vector<FreeList::FreeBlock>;
    FreeList read_slots(8192);
    FreeList packet_address_slots(4096);
    // Copies the free blocks into a vector, so that they compare with literal {start, count}
    // pairs.
    const auto blocks = [](const FreeList& list) { return Blocks(list.blocks().begin(), list.blocks().end()); };

    StreamEntry entry{
        .dma_type = DmaType::GPU,
        .signature = {{VariableType::INT, 4}},
        .packet_size = 256,
        .allocation_size = 256,
        .buffer_size = 8192,
        .dma = OutgoingDma{{{0x10000, 4096}, {0x20000, 4096}}},
        .wire = Wire{7, OutgoingSlots{read_slots.allocate(2), packet_address_slots.allocate(3)}},
    };

    // Moving the entry, as a registry does, keeps its wire and its slots.
    std::map<std::string, StreamEntry> registry;
    registry.emplace("h2d7", std::move(entry));
    StreamEntry moved = std::move(registry.at("h2d7"));
    // This destroys the moved-from entry, which must give nothing back: the free lists below still
    // lack its slots.
    registry.clear();
    ASSERT_TRUE(moved.wire.has_value());
    EXPECT_EQ(moved.wire->port, 7);
    const auto& slots = std::get<OutgoingSlots>(moved.wire->slots);
    EXPECT_EQ(slots.read_slots.start(), 0u);
    EXPECT_EQ(slots.read_slots.count(), 2u);
    EXPECT_EQ(slots.packet_address_slots.count(), 3u);
    // Allocation takes from the front: 2 of 8192 slots leave one block that starts at 2 and counts
    // 8190.
    EXPECT_EQ(blocks(read_slots), (Blocks{{2, 8190}}));
    EXPECT_EQ(blocks(packet_address_slots), (Blocks{{3, 4093}}));

    // Unwiring drops the wire; the slots come back exactly once.
    moved.wire.reset();
    // The returned range merges with its neighbour, giving one block {0, 8192} and not {0, 2}
    // beside {2, 8190}.
    EXPECT_EQ(blocks(read_slots), (Blocks{{0, 8192}}));
    EXPECT_EQ(blocks(packet_address_slots), (Blocks{{0, 4096}}));
}

TEST(StreamRecordsTest, DestroyingAWiredEntryGivesItsSlotsBack) {
    // Declared outside the inner scope, because the list must outlive the entry that returns its
    // slot to it.
    FreeList write_slots(8192);
    {
        StreamEntry entry{.dma = IncomingDma{{{0x10000, 4096}}, 0x20000},
                          .wire = Wire{3, IncomingSlots{write_slots.allocate(1)}}};
        EXPECT_EQ(write_slots.blocks().front().start, 1u);
    }
    // Fatal on failure, since front() on an empty list is undefined.
    ASSERT_EQ(write_slots.blocks().size(), 1u);
    EXPECT_EQ(write_slots.blocks().front().start, 0u);
    EXPECT_EQ(write_slots.blocks().front().count, 8192u);
}

TEST(StreamRecordsTest, TheFirstProblemOfANameStays) {
    StreamProblems problems;
    record_problem(problems, "d2h1", StreamProblem::SIGNATURE_MISMATCH);
    // The second problem of the same name must be dropped, not overwrite the first.
    record_problem(problems, "d2h1", StreamProblem::NOT_REGISTERED);
    record_problem(problems, "h2d1", StreamProblem::PORT_TAKEN);
    EXPECT_EQ(problems, (StreamProblems{{"d2h1", StreamProblem::SIGNATURE_MISMATCH},
                                        {"h2d1", StreamProblem::PORT_TAKEN}}));
}

}  // namespace
}  // namespace vq
