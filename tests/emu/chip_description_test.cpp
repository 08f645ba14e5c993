#include "emu/chip_description.hpp"

#include "service/stream/signature.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

using emu::ChipDescription;

// The far end's signature is its own computation; it must give what the service computes for the
// same streams wired on the same ports, whatever order the file lists them in.
TEST(ChipDescriptionTest, SignatureAgreesWithTheServiceForTheSameStreams) {
    const auto description = ChipDescription::parse(
        "# the streams of the loaded program\n"
        "h2d 2 bool:1\n"
        "\n"
        "d2h 7 int:4 real:8\n"
        "  d2h 1\n"
        "h2d 1 real:4 real:4 int:2\r\n");
    ASSERT_EQ(description.streams.size(), 4u);
    const std::vector<SignedStream> wired{
        {StreamDirection::INCOMING, 1, {}},
        {StreamDirection::OUTGOING, 1, {{VariableType::REAL, 4}, {VariableType::REAL, 4}, {VariableType::INT, 2}}},
        {StreamDirection::INCOMING, 7, {{VariableType::INT, 4}, {VariableType::REAL, 8}}},
        {StreamDirection::OUTGOING, 2, {{VariableType::BOOL, 1}}},
    };
    EXPECT_EQ(description.signature(), compute_stream_signature(wired));
    EXPECT_EQ(ChipDescription::parse("").signature(), compute_stream_signature({}));
}

TEST(ChipDescriptionTest, ALineThatCannotBeReadIsNamed) {
    for (const char* line : {"x2y 1", "d2h", "d2h 65536", "d2h -1", "d2h 1 int", "d2h 1 float:4", "d2h 1 int:x"}) {
        const std::string message = testing::thrown_message<std::runtime_error>([&] { ChipDescription::parse(std::string("\n") + line); });
        EXPECT_TRUE(message.starts_with("chip description line 2: ")) << line << ": " << message;
    }
}

}  // namespace
}  // namespace vq
