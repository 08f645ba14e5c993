// The developer routes through real sockets: served on the Unix socket over an
// emulated card, absent on TCP.

#include "emu/register_block.hpp"
#include "tests/app/routes/routes_fixture.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace vq {
namespace {

using boost::beast::http::verb;

// Every test works on the one emulated card of the fixture, through the common start of its
// developer paths.
class DevRoutesTest : public testing::RoutesTest {
protected:
    // The base SetUp has to run first, because it assigns the serial that the path is built from.
    void SetUp() override {
        RoutesTest::SetUp();
        dev = "/v1/dev/" + serial;
    }
    std::string dev;
};

TEST_F(DevRoutesTest, NoRouteExistsOnTcp) {
    for (const auto& [method, rule, body] :
         {std::tuple{verb::post, "/reg/16", R"({"value":5,"size":1})"},
          std::tuple{verb::get, "/reg/16", R"({"size":1})"}, std::tuple{verb::post, "/flow/1", R"({"data":7})"},
          std::tuple{verb::get, "/flow/1", ""}, std::tuple{verb::get, "/dump/driver", ""},
          std::tuple{verb::get, "/dump/device", ""}, std::tuple{verb::get, "/dump/device/incoming_region", ""},
          std::tuple{verb::get, "/dump", ""}, std::tuple{verb::get, "/dump/cfg", ""}}) {
        SCOPED_TRACE(rule);
        const auto answer = tcp_request(method, dev + rule, body);
        EXPECT_EQ(answer.result_int(), 404);
        // The empty body tells a path without a route from a route that refuses: an unknown region
        // also answers 404, but with a problem document.
        EXPECT_EQ(answer.body(), "");
    }
}

// Sizes count 32-bit words of a 64-bit value; the address is a decimal byte
// offset.
TEST_F(DevRoutesTest, RegistersAreWrittenAndReadInUpToTwoWords) {
    emu::RegisterBlock& registers = card(serial).registers();
    // The 296 in the request paths below is this offset in decimal.
    constexpr std::uint64_t address = 0x128;  // LED control: plain storage on the card
    // The value is 0x1111222233334444 and its low word comes first. Size 2 stores 0x33334444 at
    // the offset and 0x11112222 four bytes on; size 1 stores and reads back the low word alone,
    // 858997828; size 0 leaves both words at 0 and reads as 0.
    for (const auto& [size, word0, word1, read] :
         {std::tuple{2, 0x33334444u, 0x11112222u, "1229801703532086340"}, std::tuple{1, 0x33334444u, 0u, "858997828"},
          std::tuple{0, 0u, 0u, "0"}}) {
        SCOPED_TRACE(size);
        // Both words are cleared in each round, or the high word left by size 2 would fail the
        // size 1 round.
        registers.poke(address, 0);
        registers.poke(address + 4, 0);
        const std::string size_text = std::to_string(size);
        EXPECT_EQ(
            unix_request(verb::post, dev + "/reg/296", R"({"value":1229801703532086340,"size":)" + size_text + "}")
                .result_int(),
            200);
        EXPECT_EQ(registers.peek(address), word0);
        EXPECT_EQ(registers.peek(address + 4), word1);
        EXPECT_EQ(unix_request(verb::get, dev + "/reg/296", R"({"size":)" + size_text + "}").body(),
                  R"({"value":)" + std::string(read) + R"(,"size":)" + size_text + "}");
    }
    registers.poke(address + 8, 0);
    for (const auto& [method, body] :
         {std::pair{verb::post, R"({"value":1,"size":3})"}, std::pair{verb::get, R"({"size":3})"}}) {
        const auto answer = unix_request(method, dev + "/reg/296", body);
        EXPECT_GE(answer.result_int(), 400);
        EXPECT_LT(answer.result_int(), 500);
    }
    // The size 0 round left this word at 0, so a 1 here would mean that the refused write had
    // stored its value.
    EXPECT_EQ(registers.peek(address), 0u);
    // A hexadecimal address is answered as not found, not as a bad request.
    EXPECT_EQ(unix_request(verb::post, dev + "/reg/0x10", R"({"value":1,"size":1})").result_int(), 404);
    EXPECT_EQ(unix_request(verb::get, dev + "/reg/296").result_int(), 400) << "the read needs its body";
}

TEST_F(DevRoutesTest, RegionNamesAreReadInAnyCaseBeforeTheCardIsLookedUp) {
    for (const std::string name : {"incoming_region", "Incoming_Region", "INCOMING_REGION"}) {
        const auto answer = unix_request(verb::get, dev + "/dump/device/" + name);
        ASSERT_EQ(answer.result_int(), 200) << name;
        EXPECT_EQ(boost::json::parse(answer.body()).as_array().size(), 1024u) << name;
    }
    EXPECT_EQ(
        boost::json::parse(unix_request(verb::get, dev + "/dump/device/dma_read_region").body()).as_array().size(),
        8192u);
    // The same answer for the real card and for a serial that no card has shows that the name is
    // judged first. INCOMING is no region name because it lacks the suffix.
    for (const std::string& card_path : {dev, std::string("/v1/dev/VELNA-ffffff")}) {
        const auto answer = unix_request(verb::get, card_path + "/dump/device/INCOMING");
        EXPECT_EQ(answer.result_int(), 404);
        EXPECT_EQ(boost::json::parse(answer.body()).as_object().at("problem").as_object().at("title").as_string(),
                  "Unknown region");
    }
}

TEST_F(DevRoutesTest, TheDumpsAnswerTheWholeCardOrOneGroup) {
    const auto device = boost::json::parse(unix_request(verb::get, dev + "/dump/device").body()).as_object();
    EXPECT_EQ(device.size(), 7u);
    for (const auto& [table, entries] : {std::pair{"incoming_dump", 1024u}, std::pair{"dma_write_dump", 8192u},
                                         std::pair{"incoming_pi_dump", 1024u}}) {
        EXPECT_EQ(device.at(table).as_array().size(), entries) << table;
    }
    const auto registers = boost::json::parse(unix_request(verb::get, dev + "/dump").body()).as_object();
    EXPECT_EQ(registers.at("groups").as_array().size(), 8u);
    const auto cfg = unix_request(verb::get, dev + "/dump/cfg");
    EXPECT_EQ(cfg.result_int(), 200);
    EXPECT_EQ(boost::json::parse(cfg.body()).as_object().at("name").as_string(), "cfg");
    // Group names are matched exactly, unlike region names: cfg is found above, while CFG answers
    // 500 with the name repeated in the detail.
    const auto unknown_group = unix_request(verb::get, dev + "/dump/CFG");
    EXPECT_EQ(unknown_group.result_int(), 500);
    EXPECT_EQ(boost::json::parse(unknown_group.body()).as_object().at("problem").as_object().at("detail").as_string(),
              "Unknown register group: CFG");
    // The driver dump answers 200 even for an unknown serial, while the register dump has to find
    // the card and answers 404.
    EXPECT_EQ(unix_request(verb::get, "/v1/dev/VELNA-ffffff/dump/driver").result_int(), 200);
    EXPECT_EQ(unix_request(verb::get, "/v1/dev/VELNA-ffffff/dump").result_int(), 404);
}

}  // namespace
}  // namespace vq
