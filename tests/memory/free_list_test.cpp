/*
 * Exercises a list that hands out runs of consecutive slots first fit and takes a run back when
 * the range owning it is destroyed or overwritten. The table-driven tests carve the list into
 * adjoining runs, drop some of them and compare the free blocks that remain, sorted by start and
 * merged where released runs touch. Other tests cover ranges of zero slots, ownership passed on by
 * moves, and long random sequences checked against a bitmap of free slots. A range that owns a run
 * points back to its list, so the list must outlive it.
 */
#include "service/memory/free_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vq {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in vq itself and not in the
// unnamed namespace below.
void PrintTo(const FreeList::FreeBlock& block, std::ostream* os) {
    *os << "{" << block.start << ", " << block.count << "}";
}

namespace {

using Blocks = std::vector<FreeList::FreeBlock>;

// Returns a copy, so a snapshot taken before an operation stays unchanged for comparison
// afterwards.
Blocks blocks_of(const FreeList& list) { return {list.blocks().begin(), list.blocks().end()}; }

// Takes the whole list in consecutive runs of the given sizes, then drops the runs named in `freed`
// in that order, which leaves free blocks exactly where a test wants them.
std::vector<SlotRange> carve(FreeList& list, const std::vector<std::uint64_t>& sizes,
                             const std::vector<std::size_t>& freed) {
    std::vector<SlotRange> runs;
    for (std::uint64_t size : sizes) runs.push_back(list.allocate(size));
    // Assigning an empty range releases the run held there. The other runs stay taken only while
    // the caller keeps the returned vector. Sizes {2, 8, 5} with {0, 2} freed leave blocks {0, 2}
    // and {10, 5}.
    for (std::size_t index : freed) runs[index] = SlotRange();
    return runs;
}

struct AllocationCase {
    std::string name;
    std::uint64_t capacity;
    std::vector<std::uint64_t> runs;
    // Indexes into runs, in order of release.
    std::vector<std::size_t> freed;
    // Requests in order, each with the start it must get or nullopt when it must fail.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> requests;
    // Compared while the carved runs and the granted requests are still held.
    Blocks after;
};

TEST(FreeListTest, AllocatesFirstFitAndFailsWithoutChange) {
    // In the first-fit case the runs start at 0, 5, 6 and 8, so freeing the first and third leaves
    // {0, 5} and {6, 2}. A request for 2 takes slots 0-1 and leaves {2, 3}, although the block at
    // 6 fits exactly.
    const std::vector<AllocationCase> cases = {
        {"fresh list", 8192, {}, {}, {{1, 0}, {3, 1}}, {{4, 8188}}},
        {"whole table then one more", 8192, {}, {}, {{8192, 0}, {1, std::nullopt}}, {}},
        {"skips a block too small", 15, {2, 8, 5}, {0, 2}, {{3, 10}}, {{0, 2}, {13, 2}}},
        {"scattered slots do not add up", 7, {2, 3, 2}, {0, 2}, {{3, std::nullopt}}, {{0, 2}, {5, 2}}},
        {"first fit, not best fit", 20, {5, 1, 2, 12}, {0, 2}, {{2, 0}}, {{2, 3}, {6, 2}}},
        {"exact fit removes the block", 20, {5, 1, 2, 12}, {0, 2}, {{5, 0}}, {{6, 2}}},
        {"zero slots change nothing", 8, {}, {}, {{0, 0}}, {{0, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreeList list(c.capacity);
        auto held = carve(list, c.runs, c.freed);
        for (const auto& [count, start] : c.requests) {
            if (start) {
                SlotRange range = list.allocate(count);
                EXPECT_EQ(range.start(), *start);
                EXPECT_EQ(range.count(), count);
                EXPECT_EQ(range.owner(), count == 0 ? nullptr : &list);
                // Without this the range would release its slots at the end of the iteration and
                // the final blocks would not show the allocation.
                held.push_back(std::move(range));
            } else {
                const Blocks before = blocks_of(list);
                EXPECT_THROW(list.allocate(count), OutOfSlotsError);
                EXPECT_EQ(blocks_of(list), before);
            }
        }
        EXPECT_EQ(blocks_of(list), c.after);
    }
}

TEST(FreeListTest, OutOfSlotsErrorNamesTheRequestedCount) {
    FreeList list(8192);
    SlotRange all = list.allocate(8192);
    try {
        (void)list.allocate(1);
        FAIL() << "allocation succeeded";
    } catch (const OutOfSlotsError& error) {
        EXPECT_STREQ(error.what(), "No contiguous run of 1 descriptor slots available");
        const ProblemDetail problem = error.to_problem();
        EXPECT_EQ(problem.type, "urn:problem-type:VQ:MemoryError");
        EXPECT_EQ(problem.title, "Out of descriptor slots");
        EXPECT_EQ(problem.status, 500);
    }
}

struct FreeCase {
    std::string name;
    std::vector<std::size_t> freed;  // of six runs of two slots, [0-1] [2-3] ... [10-11]
    Blocks after;
};

TEST(FreeListTest, FreedRunsMergeWithTouchingNeighbours) {
    // With {0, 2, 1} freed, slots 0-1 and 4-5 come back first as separate blocks; slots 2-3 then
    // touch both and join them into {0, 6}. In {5, 3, 1} a held run lies between each pair, so
    // nothing merges and each block has to go in ahead of the earlier ones.
    const std::vector<FreeCase> cases = {
        {"no neighbour", {0, 3}, {{0, 2}, {6, 2}}},
        {"left neighbour only", {0, 1}, {{0, 4}}},
        {"right neighbour only", {2, 1}, {{2, 4}}},
        {"both neighbours", {0, 2, 1}, {{0, 6}}},
        {"lower run freed last", {5, 3, 1}, {{2, 2}, {6, 2}, {10, 2}}},
        {"everything, out of order", {4, 0, 5, 2, 1, 3}, {{0, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreeList list(12);
        auto held = carve(list, {2, 2, 2, 2, 2, 2}, c.freed);
        EXPECT_EQ(blocks_of(list), c.after);
    }
}

TEST(FreeListTest, TwoNeighbouringRangesComeBackAsOneBlockInEitherOrder) {
    for (bool first_then_second : {true, false}) {
        FreeList list(8);
        // The optional lets reset() destroy each range at a chosen moment. Releasing b last tests
        // merging with the block below, releasing a last with the block above.
        std::optional<SlotRange> a = list.allocate(4);
        std::optional<SlotRange> b = list.allocate(4);
        EXPECT_EQ(a->start(), 0u);
        EXPECT_EQ(b->start(), 4u);
        if (first_then_second) {
            a.reset();
            b.reset();
        } else {
            b.reset();
            a.reset();
        }
        EXPECT_EQ(blocks_of(list), (Blocks{{0, 8}}));
    }
}

TEST(FreeListTest, FreeingNothingAndInsertingKeepOrder) {
    FreeList list(15);
    auto held = carve(list, {2, 8, 5}, {0, 2});
    // Slot 7 lies inside the held run 2-9, so a count of zero must leave that run taken.
    list.free(7, 0);
    EXPECT_EQ(blocks_of(list), (Blocks{{0, 2}, {10, 5}}));

    // A block with the same start as an existing one goes after it.
    EXPECT_EQ(list.insert_sorted({5, 1}), 3u);
    // The result matches the number of blocks after the insertion, 3 and now 4, not the position
    // of the new block. Insertion alone does not merge, so both blocks starting at 10 stay
    // separate.
    EXPECT_EQ(list.insert_sorted({10, 1}), 4u);
    EXPECT_EQ(blocks_of(list), (Blocks{{0, 2}, {5, 1}, {10, 5}, {10, 1}}));
}

TEST(FreeListTest, EmptyRangeOwnsNothing) {
    FreeList list(8);
    {
        // The inner scope ends before the last check, so that check also covers the destruction of
        // an empty range.
        SlotRange empty = list.allocate(0);
        EXPECT_EQ(empty.start(), 0u);
        EXPECT_EQ(empty.count(), 0u);
        EXPECT_EQ(empty.owner(), nullptr);
        EXPECT_FALSE(empty.owns_run());
    }
    EXPECT_EQ(blocks_of(list), (Blocks{{0, 8}}));
}

TEST(FreeListTest, MovesHandOverOwnership) {
    FreeList list(16);
    SlotRange a = list.allocate(4);  // 0-3
    SlotRange b = list.allocate(4);  // 4-7

    // Move construction: the source keeps its numbers but owns nothing.
    SlotRange moved(std::move(a));
    EXPECT_EQ(moved.start(), 0u);
    EXPECT_TRUE(moved.owns_run());
    EXPECT_EQ(a.start(), 0u);
    EXPECT_EQ(a.count(), 4u);
    EXPECT_FALSE(a.owns_run());
    // Overwriting the moved-from range must not release slots 0-3, which moved now owns. Only 8-15
    // are free here, since b still holds 4-7.
    a = SlotRange();
    EXPECT_EQ(blocks_of(list), (Blocks{{8, 8}}));

    // Move assignment frees the target's own run first, and the emptied source frees nothing.
    b = std::move(moved);
    // Slots 4-7 came back from b and merged with {8, 8}, while b took over 0-3.
    EXPECT_EQ(blocks_of(list), (Blocks{{4, 12}}));
    EXPECT_EQ(b.start(), 0u);
    moved = SlotRange();
    EXPECT_EQ(blocks_of(list), (Blocks{{4, 12}}));

    // Assigning a range to itself keeps its run.
    SlotRange& same = b;
    // If the assignment released the target's run without noticing that source and target are the
    // same, slots 0-3 would come back and the list would read {0, 16}.
    b = std::move(same);
    EXPECT_TRUE(b.owns_run());
    EXPECT_EQ(blocks_of(list), (Blocks{{4, 12}}));

    b = SlotRange();
    EXPECT_EQ(blocks_of(list), (Blocks{{0, 16}}));
}

// The maximal free runs of a bitmap, in ascending order: what the list must hold.
Blocks runs_of(const std::vector<bool>& free) {
    Blocks runs;
    for (std::uint64_t slot = 0; slot < free.size(); ++slot) {
        if (!free[slot]) continue;
        // The sum is the first slot after the last run, so equality means this slot extends it.
        // Free flags 1, 1, 0, 1 give {0, 2} and {3, 1}.
        if (!runs.empty() && runs.back().start + runs.back().count == slot) {
            ++runs.back().count;
        } else {
            runs.push_back({slot, 1});
        }
    }
    return runs;
}

TEST(FreeListTest, RandomAllocationsAndReleasesMatchABitmapModel) {
    constexpr std::uint64_t capacity = 64;
    for (std::uint32_t seed : {1u, 7u, 42u, 2024u, 99991u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The standard fixes this generator's output, and the test reduces it with plain
        // remainders instead of library distributions, so a failing seed and step can be replayed
        // with any standard library.
        std::mt19937 random(seed);
        FreeList list(capacity);
        std::vector<bool> model(capacity, true);
        std::vector<SlotRange> held;

        // Updates only the model, and must run before the range is erased or overwritten, while it
        // still tells which slots it owns. Empty and moved-from ranges change nothing.
        const auto give_back = [&](const SlotRange& range) {
            if (!range.owns_run()) return;
            for (std::uint64_t slot = range.start(); slot < range.start() + range.count(); ++slot) {
                ASSERT_FALSE(model[slot]) << "slot " << slot << " returned twice";
                model[slot] = true;
            }
        };

        for (int step = 0; step < 3000; ++step) {
            const auto action = static_cast<unsigned>(random() % 20);
            // Of 20 outcomes, 11 allocate, 7 release and 2 move. With nothing held an allocation
            // is forced, because the other branches take a remainder by held.size().
            if (action < 11 || held.empty()) {
                const std::uint64_t count = random() % 13;
                std::optional<std::uint64_t> expected;
                if (count != 0) {
                    // The runs come in ascending order, so the first one large enough is the
                    // first-fit answer.
                    for (const auto& run : runs_of(model)) {
                        if (run.count >= count) {
                            expected = run.start;
                            break;
                        }
                    }
                } else {
                    expected = 0;
                }
                if (!expected) {
                    ASSERT_THROW(list.allocate(count), OutOfSlotsError) << "step " << step;
                } else {
                    SlotRange range = list.allocate(count);
                    ASSERT_EQ(range.start(), *expected) << "step " << step;
                    ASSERT_EQ(range.count(), count);
                    for (std::uint64_t slot = range.start(); slot < range.start() + count; ++slot) {
                        ASSERT_TRUE(model[slot]) << "slot " << slot << " handed out twice";
                        model[slot] = false;
                    }
                    held.push_back(std::move(range));
                }
            } else if (action < 18) {
                const std::size_t index = random() % held.size();
                give_back(held[index]);
                // Erasing from a vector move-assigns the later ranges down by one place, so this
                // also checks that such moves release the erased run and no other.
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
            } else {
                // Move one held range over another: the target's run comes back.
                const std::size_t from = random() % held.size();
                const std::size_t to = random() % held.size();
                // When both indexes are equal the range keeps its run, so the model must not
                // change. Otherwise the source stays in held as an empty range, and dropping it
                // later returns nothing.
                if (from != to) give_back(held[to]);
                held[to] = std::move(held[from]);
            }
            // The model yields maximal runs, so this also fails if two touching blocks were left
            // unmerged or a refused request altered the list.
            ASSERT_EQ(blocks_of(list), runs_of(model)) << "step " << step;
        }
        held.clear();
        EXPECT_EQ(blocks_of(list), (Blocks{{0, capacity}}));
    }
}

}  // namespace
}  // namespace vq
