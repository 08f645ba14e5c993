/*
 * Flattens the register map, which is a nested list of types known at compile time, into run-time
 * rows and checks them. walk_map makes one Row per register, in list order, and each test takes a
 * fresh copy, so the tests share no state. Counts, layout, names and chosen edge cases are
 * compared with numbers written out here, so a register that is moved, resized or dropped in the
 * map shows as a failure.
 */
#include "service/hal/register_map.hpp"

#include <boost/mp11/algorithm.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vq::registers {
namespace {

// One register type together with the group that lists it. The group's name and start are repeated
// in each row, so a row can be judged without looking up its group.
struct Row {
    std::string_view group;
    std::uint64_t group_start;
    std::string_view name;
    std::uint64_t offset;
    std::uint64_t words;
    std::uint64_t elements;

    // First byte past the register, which makes the range half-open. EyeScan at 0x6EC with 8
    // one-word elements ends at 0x6EC + 1 * 8 * 4 = 0x70C.
    std::uint64_t end() const { return offset + words * elements * word_bytes; }
};

// The whole map flattened in the order a full dump walks it.
std::vector<Row> walk_map() {
    std::vector<Row> rows;
    // mp_for_each passes a value of each list entry. The mp_identity wrapper makes that value an
    // empty tag, so no group or register object has to be constructed.
    boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, Groups>>([&](auto group) {
        using G = typename decltype(group)::type;
        boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, typename G::registers>>(
            [&](auto reg) {
                using R = typename decltype(reg)::type;
                // Filled by position. Offset, words and elements have the same type, so a swapped
                // pair would still compile.
                rows.push_back({G::name, G::start, name_of<R>, R::offset, R::words, R::elements});
            });
    });
    return rows;
}

// Where a group's registers may lie: the 256 bytes from its start, except that gt runs on to 0x723.
std::uint64_t stretch_end(const Row& row) {
    // Exclusive bound, to be compared with Row::end(): a cfg register may end at 0x100, where
    // periph starts.
    return row.group == "gt" ? 0x724 : row.group_start + 0x100;
}

TEST(RegisterMap, GroupsInServiceOrderWithTheirCountsAndStarts) {
    struct Expected {
        std::string_view name;
        std::uint64_t start;
        std::size_t types;
        std::size_t dump_records;  // array elements count one each
        // A three-word register adds 3 here but 1 to dump_records; a 32-element array adds 32 to
        // both.
        std::size_t words_read;
    };
    const std::vector<Expected> expected = {
        {"cfg", 0x000, 12, 12, 13},         {"periph", 0x100, 8, 15, 17},  {"dov2gpu", 0x200, 5, 5, 5},
        {"gpu2dov", 0x300, 6, 6, 6},        {"status", 0x400, 28, 49, 57}, {"regs_driven_flow", 0x500, 7, 7, 7},
        {"gt", 0x600, 29, 69, 71},          {"mng", 0x800, 1, 1, 1},
    };

    std::vector<Expected> actual;
    for (const Row& row : walk_map()) {
        // A new entry opens whenever the name changes. A group listed in two separate places would
        // therefore give two entries, and an empty group none; both upset the comparison below.
        if (actual.empty() || actual.back().name != row.group) {
            actual.push_back({row.group, row.group_start, 0, 0, 0});
        }
        actual.back().types += 1;
        actual.back().dump_records += row.elements;
        actual.back().words_read += row.words * row.elements;
    }

    // Must stop the test on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(actual.size(), expected.size());
    std::size_t types = 0, records = 0, words = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string(expected[i].name));
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].start, expected[i].start);
        EXPECT_EQ(actual[i].types, expected[i].types);
        EXPECT_EQ(actual[i].dump_records, expected[i].dump_records);
        EXPECT_EQ(actual[i].words_read, expected[i].words_read);
        types += actual[i].types;
        records += actual[i].dump_records;
        words += actual[i].words_read;
    }
    // Guards the table itself against a careless edit: 12 + 8 + 5 + 6 + 28 + 7 + 29 + 1 = 96.
    EXPECT_EQ(types, 96u);
    EXPECT_EQ(records, 164u);
    EXPECT_EQ(words, 177u);
}

TEST(RegisterMap, RegistersAscendWithoutOverlapInsideTheirStretchAndTheBlock) {
    const std::vector<Row> rows = walk_map();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(row.offset % word_bytes, 0u);
        EXPECT_TRUE(row.words >= 1 && row.words <= 3);
        EXPECT_TRUE(row.elements == 1 || row.words == 1) << "array elements are single words";
        EXPECT_GE(row.offset, row.group_start);
        EXPECT_LE(row.end(), stretch_end(row));
        EXPECT_LE(row.end(), block_size);
        // Comparing neighbours is enough to prove ascending order. Gaps are allowed, since the
        // previous end may lie below this offset.
        if (i > 0) {
            EXPECT_LE(rows[i - 1].end(), row.offset) << "overlaps or follows " << rows[i - 1].name;
        }
    }
    // The block is exactly as long as its last register reaches.
    EXPECT_EQ(rows.back().end(), block_size);
    EXPECT_EQ(block_bar_offset, 0x400000u);
}

TEST(RegisterMap, NamesAreQualifiedByTheirOwnGroupAndUnique) {
    std::set<std::string_view> seen;
    for (const Row& row : walk_map()) {
        const std::string prefix = "vq::registers::" + std::string(row.group) + "::";
        EXPECT_TRUE(row.name.starts_with(prefix)) << row.name << " listed in group " << row.group;
        // The search starts after the prefix. A space, bracket or semicolon there would mean that
        // the printed name holds more than a plain identifier.
        EXPECT_EQ(row.name.find_first_of(" <>[];", prefix.size()), std::string_view::npos) << row.name;
        EXPECT_TRUE(seen.insert(row.name).second) << row.name << " listed twice";
    }
}

TEST(RegisterMap, EdgeCasesByPrintedName) {
    struct Case {
        std::string_view name;
        std::uint64_t offset;
        std::uint64_t words;
        std::uint64_t elements;
        std::uint64_t last_word;
    };
    const std::vector<Case> cases = {
        {"vq::registers::mng::PciErrEn", 0x800, 1, 1, 0x800},
        {"vq::registers::periph::HkCtrlSetupWrSrobe", 0x100, 1, 1, 0x100},
        {"vq::registers::periph::HkCtrlSetupWr", 0x108, 2, 1, 0x10C},
        {"vq::registers::periph::QspiWrSrobe", 0x114, 1, 1, 0x114},
        {"vq::registers::periph::QspiWr", 0x118, 2, 1, 0x11C},
        {"vq::registers::status::InterconnectDemuxBResp", 0x470, 3, 1, 0x478},
        {"vq::registers::status::InterconnectDemuxArOrderFifoUnderrun", 0x47C, 1, 1, 0x47C},
        {"vq::registers::gt::MonStatus", 0x664, 1, 32, 0x6E0},
        {"vq::registers::gt::EyeScan", 0x6EC, 1, 8, 0x708},
    };
    const std::vector<Row> rows = walk_map();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const auto row = std::ranges::find(rows, c.name, &Row::name);
        // Ends the test when the name is missing, since the end iterator must not be dereferenced
        // below.
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->offset, c.offset);
        EXPECT_EQ(row->words, c.words);
        EXPECT_EQ(row->elements, c.elements);
        // end() is exclusive, so one word is taken off: MonStatus gives 0x664 + 32 * 4 - 4 =
        // 0x6E0.
        EXPECT_EQ(row->end() - word_bytes, c.last_word);
    }
}

TEST(RegisterMap, UntypedOffsetsLieInTheirGroupButInNoRegister) {
    struct Case {
        std::string_view group;
        std::uint64_t offset;
    };
    const std::vector<Case> cases = {
        {"dov2gpu", dov2gpu::stream_state_trigger},
        {"gpu2dov", gpu2dov::stream_state_trigger},
        {"regs_driven_flow", regs_driven_flow::flow_enable},
        {"gt", gt::sw_reset_lane_mask},
    };
    // Fixed values as well as the range check, so that an offset moved to another free place in
    // its group still fails.
    EXPECT_EQ(dov2gpu::stream_state_trigger, 0x208u);
    EXPECT_EQ(gpu2dov::stream_state_trigger, 0x30Cu);
    EXPECT_EQ(regs_driven_flow::flow_enable, 0x510u);
    EXPECT_EQ(gt::sw_reset_lane_mask, 0x660u);

    const std::vector<Row> rows = walk_map();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group));
        // Stays false if no row carries the group's name, so a misspelt group fails too.
        bool in_group = false;
        for (const Row& row : rows) {
            if (row.group == c.group) {
                // Overwritten by each row of the group with the same answer, because start and
                // stretch depend on the group alone.
                in_group = c.offset >= row.group_start && c.offset < stretch_end(row);
            }
            // Checked against the rows of all groups. The range is half-open: 0x660 is free
            // although MonStatus starts at 0x664.
            EXPECT_FALSE(c.offset >= row.offset && c.offset < row.end()) << "inside " << row.name;
        }
        EXPECT_TRUE(in_group);
    }
}

}  // namespace
}  // namespace vq::registers
