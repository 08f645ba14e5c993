/*
 * Checks the JSON text written for register dumps and descriptor table dumps. The register tests
 * build small structures by hand and compare the whole text, raw bytes included. The descriptor
 * tests take a dump from the card memory fixture, parse the text, and check table names, lengths,
 * keys and values against the dump itself. One list of tables links the two descriptor tests: its
 * order is both the order of keys in the whole dump and the numbering of the regions.
 */
#include "service/api/dump_json.hpp"

#include "service/api/json/reader.hpp"
#include "service/api/application_errors.hpp"
#include "tests/support/card_memory_fixture.hpp"

#include <boost/describe/members.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq {
namespace {

// Copies a range rather than a C string, so a zero byte stays in the result instead of ending it.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

std::string base64(std::string_view input) {
    std::string out;
    append_base64(out, input);
    return out;
}

TEST(Base64, EncodesAsRfc4648Does) {
    // The input lengths cover every remainder of a division by three: one byte left over gives two
    // padding signs, two give one, none gives no padding.
    const std::pair<std::string, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {bytes({0x00}), "AA=="},
        {bytes({0xFF}), "/w=="},
        {bytes({0xFB, 0xFF}), "+/8="},
        {bytes({0x00, 0x00, 0x00}), "AAAA"},
        // Three register words, each least significant byte first.
        {bytes({0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}), "AQAAAAAAAID/////"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(base64(input), expected) << input.size() << " bytes";

    // Longer input joins into one encoding, with padding only at its end.
    std::string expected;
    // 6001 bytes are 2000 groups of three and one byte over: each zero group gives AAAA, the last
    // byte AA==.
    for (int i = 0; i < 2000; ++i) expected += "AAAA";
    EXPECT_EQ(base64(std::string(6001, '\0')), expected + "AA==");

    // The encoding goes after what the string already holds; the x must survive.
    std::string appended = "x";
    append_base64(appended, "fo");
    EXPECT_EQ(appended, "xZm8=");
}

TEST(RegisterDumpJson, WritesTheRecordsWithTheirRawBytesInBase64) {
    const RegisterGroupDump group{
        .name = "cfg",
        .base_address = 0,
        .registers = {{"Version", 0, 2, bytes({0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x02, 0x00})},
                      {"SwReset", 8, 1, bytes({0x07, 0, 0, 0})},
                      {"Debug \"q\"", 18446744073709551615u, 255, ""}},
    };
    // The last register has the highest 64-bit address, which must be written in full as an
    // unsigned number, and size 255 beside an empty value: the size is taken from its field, not
    // worked out from the bytes.
    EXPECT_EQ(to_json(group).dump(),
              R"({"name":"cfg","base_address":0,"registers":[)"
              R"({"name":"Version","address":0,"size":2,"value":"RDMiEQEAAgA="},)"
              R"({"name":"SwReset","address":8,"size":1,"value":"BwAAAA=="},)"
              R"({"name":"Debug \"q\"","address":18446744073709551615,"size":255,"value":""}]})");

    const RegisterGroupDump empty{.name = "gt", .base_address = 0, .registers = {}};
    EXPECT_EQ(to_json(empty).dump(), R"({"name":"gt","base_address":0,"registers":[]})");

    const RegistersDump whole{.global_offset = 4194304,
                              .area_size = 65536,
                              .groups = {empty, {"periph", 256, {{"QspiWrSrobe", 276, 1, bytes({0xFF, 0, 0, 0x80})}}}}};
    EXPECT_EQ(to_json(whole).dump(),
              R"({"global_offset":4194304,"area_size":65536,"groups":[{"name":"gt","base_address":0,"registers":[]},)"
              R"({"name":"periph","base_address":256,"registers":[)"
              R"({"name":"QspiWrSrobe","address":276,"size":1,"value":"/wAAgA=="}]}]})");
    EXPECT_EQ(to_json(RegistersDump{}).dump(), R"({"global_offset":0,"area_size":0,"groups":[]})");
}

// The position matters: entry 0 is region 0, and so on to region 6, as the single-region test
// casts the index to the region type.
constexpr std::array<std::pair<std::string_view, std::size_t>, 7> tables{{
    {"incoming_dump", 1024},
    {"outgoing_dump", 1024},
    {"dma_write_dump", 8192},
    {"dma_read_dump", 8192},
    {"outgoing_state_dump", 1024},
    {"incoming_pi_address_dump", 1024},
    {"incoming_pi_dump", 1024},
}};

// The keys of every entry of a table, in order.
std::vector<std::vector<std::string>> entry_keys(const boost::json::array& table) {
    std::vector<std::vector<std::string>> keys;
    for (const boost::json::value& entry : table) {
        std::vector<std::string>& names = keys.emplace_back();
        for (const auto& member : entry.as_object()) names.emplace_back(member.key());
    }
    return keys;
}

class DescriptorDumpJson : public testing::CardMemoryTest {};

TEST_F(DescriptorDumpJson, WritesEveryTableOfTheCardWithAllItsEntries) {
    // An outgoing stream of 8-byte packets is sent inline: its descriptor sets the flag that is written
    // first, beside one-byte members that must come out as numbers.
    constexpr std::uint16_t port = 9;
    const testing::PinnedBuffer buffer = pin(4096);
    Wire wire = memory->wire(buffer.entries, 0, port, StreamShape{StreamDirection::OUTGOING, 8, 128, 4096});
    // Taken while the stream is wired, so entry 9 of the outgoing table holds its descriptor; the
    // checks below use this copy after the wire is gone. It is on the heap, since the seven tables
    // hold 21504 entries.
    const auto dump = std::make_unique<BarMapping::BarDump>(memory->dump_bar());
    card->outgoing_states().set_idle(port);
    memory->unwire(std::move(wire), StreamDirection::OUTGOING);
    ASSERT_TRUE(dump->outgoing_dump[port].inline_enable);
    // A stride of zero would let the later comparison pass for an entry that was never filled.
    ASSERT_GT(dump->outgoing_dump[port].packet_stride, 0);

    const std::string text = to_json(*dump).dump();
    const boost::json::object whole = boost::json::parse(text).as_object();
    // Must hold before the loop, which takes the next entry of the list for each member found.
    ASSERT_EQ(whole.size(), tables.size());
    std::size_t index = 0;
    for (const auto& member : whole) {
        const auto [key, length] = tables[index++];
        EXPECT_EQ(member.key(), key);
        const boost::json::array& table = member.value().as_array();
        EXPECT_EQ(table.size(), length) << key;
        // Every entry is whole, even an all-zero one.
        const auto keys = entry_keys(table);
        EXPECT_EQ(keys, std::vector(length, keys.front())) << key;
    }
    EXPECT_EQ(entry_keys(whole.at("outgoing_dump").as_array()).front(),
              (std::vector<std::string>{"inline_enable", "packet_address_start", "packet_size", "packet_beats",
                                        "packet_stride", "read_address_start", "read_address_end"}));
    const boost::json::object& outgoing = whole.at("outgoing_dump").as_array()[port].as_object();
    EXPECT_EQ(outgoing.at("inline_enable"), true);
    EXPECT_EQ(outgoing.at("packet_stride"), dump->outgoing_dump[port].packet_stride);

    // Every value reads back as the card held it.
    const auto back = std::make_unique<BarMapping::BarDump>();
    // The error converts to true on failure, so a false one means the text was read without error.
    const json::ErrorContext error = json::read_json(*back, text);
    ASSERT_FALSE(error) << json::format_error(error, text);
    // Goes over the described members at compile time, so a table added to the description is
    // compared without a change here.
    boost::mp11::mp_for_each<boost::describe::describe_members<BarMapping::BarDump, boost::describe::mod_public>>(
        [&](auto table) { EXPECT_TRUE((*back).*table.pointer == (*dump).*table.pointer) << table.name; });
}

TEST_F(DescriptorDumpJson, WritesOneRegionAloneAsABareArray) {
    const auto dump = std::make_unique<BarMapping::BarDump>(memory->dump_bar());
    const std::string whole = to_json(*dump).dump();
    for (std::size_t region = 0; region < tables.size(); ++region) {
        const auto [key, length] = tables[region];
        const std::string text = to_json(*dump, static_cast<BarMapping::DeviceMemoryRegion>(region)).dump();
        ASSERT_EQ(text.front(), '[') << key;
        EXPECT_EQ(boost::json::parse(text).as_array().size(), length) << key;
        // The same text as that table inside the whole dump.
        EXPECT_NE(whole.find(fmt::format("\"{}\":{}", key, text)), std::string::npos) << key;
    }
    // The seven regions are numbered 0 to 6, so 7 is the first value without a table.
    EXPECT_THROW(to_json(*dump, static_cast<BarMapping::DeviceMemoryRegion>(7)), UnknownRegionError);
}

}  // namespace
}  // namespace vq
