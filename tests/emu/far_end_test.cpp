#include "emu/far_end.hpp"

#include "emu/chip_description.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "service/stream/signature_mismatch_error.hpp"
#include "tests/stream/stream_manager_fixture.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;

const std::string serial = "VELNA-0a0b0c";

// The far end as the service meets it: a card whose chip description names the streams the client
// wires, and the service's real management stream on port 0.
class FarEndTest : public testing::StreamManagerTest {
protected:
    void SetUp() override {
        StreamManagerTest::SetUp();
        manager = std::make_unique<StreamManager>(*memory, node.string(), [](const std::string& path,
                                                                             DeviceMemoryManager& memory) {
            return std::make_unique<MgmtStream>(path, memory, 10ms, 3000);
        });
    }
    void TearDown() override {
        far_end.reset();
        manager.reset();
        StreamManagerTest::TearDown();
    }

    void describe_chip(const std::string& text) { std::ofstream(emu::chip_description_path(node)) << text; }

    void wire_streams() {
        StreamRegistry request;
        request.emplace("d2h3", incoming(4096, {}));
        request.emplace("h2d2", outgoing(4096, {{VariableType::INT, 4}}));
        register_streams(std::move(request));
        ASSERT_TRUE(manager->wire_streams({{"d2h3", 3}, {"h2d2", 2}}).has_value());
    }

    std::unique_ptr<emu::FarEnd> far_end;
};

TEST_F(FarEndTest, EverySynchronisationOfTheDescribedStreamsCompletes) {
    describe_chip("d2h 3\nh2d 2 int:4\n");
    far_end = std::make_unique<emu::FarEnd>(card->shared_from_this());
    manager->initialize_mgmt();
    wire_streams();
    const std::uint32_t expected = manager->compute_signature({"d2h3", "h2d2"});
    // One client after another: the far end announces again once an announcement was acknowledged.
    EXPECT_NO_THROW(manager->sync_handshake(expected, serial, 100));
    EXPECT_NO_THROW(manager->sync_handshake(expected, serial, 101));
    // The far end takes the last answer at its next poll.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         card->dov_controller().acknowledgements() < 2 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    far_end.reset();
    EXPECT_EQ(card->dov_controller().acknowledgements(), 2u);
    EXPECT_THAT(card->dov_controller().violations(), ::testing::IsEmpty());
}

TEST_F(FarEndTest, AProgramOfOtherStreamsIsAMismatch) {
    describe_chip("d2h 3\nh2d 2 real:4\n");
    far_end = std::make_unique<emu::FarEnd>(card->shared_from_this());
    manager->initialize_mgmt();
    wire_streams();
    EXPECT_THROW(manager->sync_handshake(manager->compute_signature({"d2h3", "h2d2"}), serial, 100),
                 SignatureMismatchError);
}

}  // namespace
}  // namespace vq
