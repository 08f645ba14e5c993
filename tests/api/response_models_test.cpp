/*
 * Writes response models with to_json and compares the dumped text with the expected JSON byte for
 * byte. The sample card and its text are kept side by side and reused for single and nested
 * answers, so a change to one needs the same change in the other. All rows sit in one table that a
 * single loop checks, which makes key order, spacing, padding and left-out members part of what is
 * tested.
 */
#include "service/api/info_models.hpp"

#include "service/api/calibration_models.hpp"
#include "service/api/developer_models.hpp"
#include "service/base/error.hpp"
#include "service/api/responses.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::string_literals;

// Returns a fresh card by value, so the row with two devices can list it twice. The designated
// initialisers must stay in the order in which the members are declared, or the code does not
// compile.
DeviceInformation card() {
    return DeviceInformation{
        .serial = "VELNA-0a1b2c",
        .device_index = 3,
        .versions = {.bitfile = "2.4.1", .pll = "0x1f", .pcb = "0x2"},
        .mac_addresses = {"00:0a:35:0a:1b:2c", "00:0a:35:0a:1b:2d", "00:0a:35:0a:1b:2e", "00:0a:35:0a:1b:2f",
                          "00:0a:35:0a:1b:30", "00:0a:35:0a:1b:31", "00:0a:35:0a:1b:32", "00:0a:35:0a:1b:33"},
    };
}

// The expected text of card(), joined from adjacent literals without any blanks between them. The
// view points at a string literal, which lives as long as the program, so it can be a constant;
// rows that append to it turn it into a std::string first.
constexpr std::string_view card_text =
    R"({"serial":"VELNA-0a1b2c","device_index":3,"versions":{"bitfile":"2.4.1","pll":"0x1f","pcb":"0x2"},)"
    R"("mac_addresses":["00:0a:35:0a:1b:2c","00:0a:35:0a:1b:2d","00:0a:35:0a:1b:2e","00:0a:35:0a:1b:2f",)"
    R"("00:0a:35:0a:1b:30","00:0a:35:0a:1b:31","00:0a:35:0a:1b:32","00:0a:35:0a:1b:33"]})";

TEST(ResponseModels, WriteTheAnswersByteForByte) {
    const Versions versions{.sdk = "Unknown (Library not found)", .driver = "0.9.2", .service = "1.0.1"};
    // The delimiter j is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string too early.
    const std::string versions_text = R"j({"sdk":"Unknown (Library not found)","driver":"0.9.2","service":"1.0.1"})j";

    const QsfpStatusPair qsfp{{
        {.module_name = "FINISAR CORP    ", .serial = "X7Q0ABC         ", .temperature = -0.5f, .voltage = 330.0f,
         .base_address = {}, .identifier = {}},
        {.module_name = "AB\0\0"s + std::string(12, ' '), .serial = std::string(16, ' '), .temperature = 31.50390625f,
         .voltage = 3.31f, .base_address = {}, .identifier = {}},
    }};

    const ProblemDetail problem{.type = "urn:problem-type:VQ:UnknownDevice",
                                .href = "https://docs.velna.io/service/problems",
                                .title = "Unknown Device",
                                .status = 404,
                                .detail = "Failed to find serial: VELNA-ffffff in known devices",
                                .instance = "urn:serial:VELNA-ffffff"};

    // Both strings of a row are built while the table is, so the loop only compares. Empty values
    // differ by kind: a status with an empty message has no message key at all, an empty device
    // list is [], and an empty base_address or identifier is still written as "". A default
    // LatencyResult shows that 0 and false are written too. The largest 64-bit value must appear
    // with all its digits, which a detour through double would not keep.
    const struct {
        std::string written;
        std::string expected;
    } cases[] = {
        {to_json(versions).dump(), versions_text},
        {to_json(VelnaInformation{versions, {}}).dump(), R"({"versions":)" + versions_text + R"(,"devices":[]})"},
        {to_json(card()).dump(), std::string(card_text)},
        {to_json(VelnaInformation{versions, {card(), card()}}).dump(),
         R"({"versions":)" + versions_text + R"(,"devices":[)" + std::string(card_text) + "," + std::string(card_text) +
             "]}"},
        {to_json(VelnaStatus{VelnaState::NonOperational, "VELNA-0a1b2c", {}}).dump(),
         R"({"state":"NonOperational","serial":"VELNA-0a1b2c"})"},
        {to_json(VelnaStatus{VelnaState::Error, "VELNA-0a1b2c", "DOV reported failure"}).dump(),
         R"({"state":"Error","serial":"VELNA-0a1b2c","message":"DOV reported failure"})"},
        {to_json(std::vector<VelnaStatus>{}).dump(), "[]"},
        {to_json(std::vector<VelnaStatus>{{VelnaState::Operational, "VELNA-000001", {}},
                                          {VelnaState::UnrecoverableError, "VELNA-000002", {}}})
             .dump(),
         R"([{"state":"Operational","serial":"VELNA-000001"},{"state":"UnrecoverableError","serial":"VELNA-000002"}])"},
        {to_json(std::vector<StreamStatus>{}).dump(), "[]"},
        {to_json(std::vector<StreamStatus>{{3, DmaType::GPU}, {-1, DmaType::EXTERNAL}}).dump(),
         R"([{"port":3,"type":"GPU"},{"port":-1,"type":"EXTERNAL"}])"},
        // The fields keep their fill; a float is its shortest text that reads back as the same float.
        {to_json(qsfp).dump(),
         R"([{"module_name":"FINISAR CORP    ","serial":"X7Q0ABC         ","temperature":-0.5,"voltage":330,)"
         R"("base_address":"","identifier":""},)"
         R"({"module_name":"AB\u0000\u0000            ","serial":"                ","temperature":31.503906,)"
         R"("voltage":3.31,"base_address":"","identifier":""}])"},
        {to_json(BitmapModel{255}).dump(), R"({"bitmap":255})"},
        {to_json(LatencyResult{}).dump(), R"({"latency":0,"status":false})"},
        {to_json(RegisterValue{std::numeric_limits<std::uint64_t>::max(), 2}).dump(),
         R"({"value":18446744073709551615,"size":2})"},
        {to_json(FlowReceiveResponse{1, 4294967295}).dump(), R"({"start_of_packet":1,"end_of_packet":4294967295})"},
        {to_json(Error{problem}).dump(),
         R"({"problem":{"type":"urn:problem-type:VQ:UnknownDevice","href":"https://docs.velna.io/service/problems",)"
         R"("title":"Unknown Device","status":404,"detail":"Failed to find serial: VELNA-ffffff in known devices",)"
         R"("instance":"urn:serial:VELNA-ffffff"}})"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every row that differs.
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

}  // namespace
}  // namespace vq
