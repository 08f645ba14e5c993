/*
 * Checks the device's register dump against the card's own access log. The fixture gives each word
 * a distinct value and clears the log; a test then dumps, and words_read turns the logged reads
 * into a map from which the expected bytes are rebuilt. The log keeps growing, so it has to be
 * evaluated before a further dump, whose reads would count as repeats.
 */
#include "service/device/register_dump.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "tests/device/device_fixture.hpp"
#include "tests/support/thrown_message.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

using ::testing::ElementsAre;

class RegisterDumpTest : public testing::VelnaDeviceTest {
protected:
    // A word of its own at every offset of the block, so that a record can only hold its own words.
    void SetUp() override {
        testing::VelnaDeviceTest::SetUp();
        for (std::uint64_t offset = 0; offset < registers::block_size; offset += 4) {
            // Offset 0x4EC, for example, holds 0xC0DE04EC. The two halves stay apart as long as
            // offsets fit in 16 bits.
            card->registers().poke(offset, 0xC0DE0000u | static_cast<std::uint32_t>(offset));
        }
        card->registers().clear_log();
    }

    // What each read of the dump returned, by offset; a second read of an offset fails the test.
    std::map<std::uint64_t, std::uint32_t> words_read() const {
        std::map<std::uint64_t, std::uint32_t> words;
        for (const auto& event : card->registers().log()) {
            if (event.kind != emu::RegisterEvent::Kind::Read) continue;
            // emplace refuses an offset that is already there, which is how a second read shows;
            // the first value stays in the map.
            EXPECT_TRUE(words.emplace(event.offset, event.value).second) << "read twice: " << event.offset;
        }
        return words;
    }

    static std::string bytes_of(const std::map<std::uint64_t, std::uint32_t>& words, std::uint64_t address,
                                std::uint64_t count) {
        std::vector<std::uint32_t> expected;
        // A register of several words lies at consecutive offsets: address 0x470 with count 3
        // takes 0x470, 0x474 and 0x478. A word that the dump never read makes at() throw, which
        // fails the test.
        for (std::uint64_t k = 0; k < count; ++k) expected.push_back(words.at(address + 4 * k));
        return device::to_register_bytes(expected);
    }
};

TEST_F(RegisterDumpTest, TheWholeBlockReadsEveryWordOnceAndReportsItsBytes) {
    const RegistersDump dump = device->dump_registers();
    const auto words = words_read();

    EXPECT_EQ(dump.global_offset, 0x400000u);
    EXPECT_EQ(dump.area_size, 0x804u);
    // The area spans 0x804 / 4 = 513 words, of which just these are read; the gaps are left alone.
    // There are more words than the 164 records because a record can hold several.
    EXPECT_EQ(words.size(), 177u);
    std::vector<std::string> groups;
    std::size_t records = 0;
    for (const RegisterGroupDump& group : dump.groups) {
        groups.push_back(group.name);
        for (const RegisterStateDump& record : group.registers) {
            SCOPED_TRACE(record.name);
            ++records;
            // Compared with what the card returned during this dump, not with the values poked, so
            // the check holds whatever a register answers.
            EXPECT_EQ(record.value, bytes_of(words, record.address, record.size));
        }
    }
    EXPECT_THAT(groups, ElementsAre("cfg", "periph", "dov2gpu", "gpu2dov", "status", "regs_driven_flow", "gt", "mng"));
    EXPECT_EQ(records, 164u);
}

TEST_F(RegisterDumpTest, GroupsByName) {
    struct Case {
        std::string group;
        // The base need not be the address of the first record: gt and mng report 0, though their
        // first registers lie at 0x600 and 0x800.
        std::uint64_t base;
        std::size_t records;
        // The first and last records together with the count pin down a group's extent. Their
        // values are built with an explicit length, as a literal with zero bytes in it would
        // otherwise be cut at the first one.
        RegisterStateDump first;
        RegisterStateDump last;
    };
    // Values as the fixture wrote them: 0xC0DE0000 | offset, least significant byte first.
    const std::vector<Case> cases = {
        {"cfg", 0x000, 12, {"vq::registers::cfg::Version", 0x000, 2, std::string("\x00\x00\xDE\xC0\x04\x00\xDE\xC0", 8)},
         {"vq::registers::cfg::SetLinkSafe", 0x034, 1, std::string("\x34\x00\xDE\xC0", 4)}},
        {"status", 0x400, 49, {"vq::registers::status::GtHandlerRxParserCore0", 0x400, 1, std::string("\x00\x04\xDE\xC0", 4)},
         {"vq::registers::status::LinkSafe", 0x4EC, 1, std::string("\xEC\x04\xDE\xC0", 4)}},
        {"gt", 0, 69, {"vq::registers::gt::CheckLocked", 0x600, 1, std::string("\x00\x06\xDE\xC0", 4)},
         {"vq::registers::gt::RxLpmen", 0x720, 1, std::string("\x20\x07\xDE\xC0", 4)}},
        {"mng", 0, 1, {"vq::registers::mng::PciErrEn", 0x800, 1, std::string("\x00\x08\xDE\xC0", 4)},
         {"vq::registers::mng::PciErrEn", 0x800, 1, std::string("\x00\x08\xDE\xC0", 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        const RegisterGroupDump dump = device->dump_registers(c.group);
        EXPECT_EQ(dump.name, c.group);
        EXPECT_EQ(dump.base_address, c.base);
        // Has to stop the test on a mismatch: front() and back() below are undefined on an empty
        // list.
        ASSERT_EQ(dump.registers.size(), c.records);
        EXPECT_EQ(dump.registers.front(), c.first);
        EXPECT_EQ(dump.registers.back(), c.last);
    }
}

TEST_F(RegisterDumpTest, MultiWordRegistersAndArrayElements) {
    std::map<std::string, RegisterStateDump> by_name;
    // The loop keeps the whole temporary dump alive, because it binds directly to a member of it.
    for (const auto& group : device->dump_registers().groups) {
        for (const auto& record : group.registers) by_name.emplace(record.name, record);
    }
    const auto words = words_read();
    struct Case {
        std::string name;
        std::uint64_t address;
        std::uint8_t size;
    };
    // A register of several words is one record, so size 3 at 0x470 covers 0x470 to 0x47B. Array
    // elements are records of their own, with the index at the end of the name: AlignPos0 at
    // 0x620, AlignPos1 one word later at 0x624.
    for (const Case& c : std::vector<Case>{{"vq::registers::periph::HkCtrlSetupWr", 0x108, 2},
                                           {"vq::registers::status::InterconnectDemuxBResp", 0x470, 3},
                                           {"vq::registers::gt::AlignPos0", 0x620, 1},
                                           {"vq::registers::gt::AlignPos1", 0x624, 1},
                                           {"vq::registers::gt::MonStatus31", 0x6E0, 1},
                                           {"vq::registers::gt::EyeScan7", 0x708, 1}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(by_name.count(c.name), 1u);
        const RegisterStateDump& record = by_name.at(c.name);
        EXPECT_EQ(record.address, c.address);
        EXPECT_EQ(record.size, c.size);
        EXPECT_EQ(record.value, bytes_of(words, c.address, c.size));
    }
}

TEST_F(RegisterDumpTest, AnUnknownGroupIsRefusedBeforeAnyRead) {
    // Group names match exactly: wrong case, a trailing space and the empty string are all
    // refused, and the empty string does not mean the whole block.
    for (const std::string name : {"GT", "gt ", "", "Cfg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { device->dump_registers(name); }),
                  "Unknown register group: " + name);
    }
    EXPECT_TRUE(words_read().empty());
}

TEST_F(RegisterDumpTest, AFailingReadEndsTheDumpWithTheRegisterError) {
    // The offset lies inside the status group, between 0x400 and 0x4EC, so both the whole dump and
    // the dump of that group run into it.
    card->registers().fail_offset(0x4A0);
    EXPECT_THAT(testing::thrown_message<RegisterError>([&] { device->dump_registers(); }),
                ::testing::StartsWith("Failed to read register with error code "));
    // Nothing after the failing word was read.
    const auto words = words_read();
    // Shows that the dump had begun before it failed, and guards rbegin() below, which needs an
    // entry.
    ASSERT_FALSE(words.empty());
    // The map is sorted by offset, so its last key is the highest one read. The failing word
    // itself must not appear as a read either.
    EXPECT_LT(words.rbegin()->first, 0x4A0u);
    // Comes after the log was evaluated, since this dump reads the words of status before 0x4A0 a
    // second time.
    EXPECT_THROW(device->dump_registers("status"), RegisterError);
}

}  // namespace
}  // namespace vq
