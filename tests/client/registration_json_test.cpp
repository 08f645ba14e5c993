/*
 * Checks the JSON text of stream registrations, comparing whole dumps with an example file and a
 * literal, and single enum values with their names.
 */
#include "client/registration_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace vq::stream {
namespace {

// The dump is compared byte for byte, so the file must be compact JSON without a final line break.
// A file that cannot be opened gives an empty text, and the comparison fails.
std::string example_text() {
    std::ifstream file(VELNA_CLIENT_TEST_DIR "/outgoing_registration.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(RegistrationJson, WritesTheExampleRegistration) {
    const StreamRegistration registration{
        StreamDirection::OUTGOING, StreamType::GPU,
        {{signature::ValueType::INT, 4}, {signature::ValueType::REAL, 2}},
        DmaRegistration{64, 4096, 65536, {{0x40'0000'0000, 65536}}, std::nullopt}};
    EXPECT_EQ(nlohmann::json(registration).dump(), example_text());
}

TEST(RegistrationJson, WritesAProducerIndexAtZeroAndEmptyLists) {
    // The last 0 is a producer index that is present, unlike std::nullopt above, so "pi":0 must be
    // written.
    const StreamRegistration registration{StreamDirection::INCOMING, StreamType::CPU, {}, DmaRegistration{0, 0, 0, {}, 0}};
    EXPECT_EQ(nlohmann::json(registration).dump(),
              R"({"direction":"Incoming","dma":{"allocation_size":0,"buffer":[],"buffer_size":0,"packet_size":0,"pi":0},)"
              R"("dma_type":"CPU","signature":[]})");
}

TEST(RegistrationJson, WritesAValueOutsideATableUnderItsFirstName) {
    EXPECT_EQ(nlohmann::json(static_cast<StreamType>(7)), "CPU");
    EXPECT_EQ(nlohmann::json(StreamType::GPU), "GPU");
    EXPECT_EQ(nlohmann::json(static_cast<StreamDirection>(5)), "Incoming");
    EXPECT_EQ(nlohmann::json(StreamDirection::OUTGOING), "Outgoing");
    // The entry is an object, so its type is picked out: 3 comes out as BOOL.
    EXPECT_EQ(nlohmann::json(signature::SignatureEntry{static_cast<signature::ValueType>(3), 1})["type"], "BOOL");
}

}  // namespace
}  // namespace vq::stream
