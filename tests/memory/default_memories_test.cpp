#include "service/memory/default_memories.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/stream/mgmt_stream_error.hpp"
#include "tests/support/card_memory_fixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

using ::testing::IsEmpty;

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

class DefaultMemoriesTest : public testing::CardMemoryTest {};

struct FailedSet {
    std::string name;
    std::function<void(emu::EmulatedCard&)> arrange;
    std::string path;  // empty: the card's node
    std::string message;
    bool writes_nothing;
};

TEST_F(DefaultMemoriesTest, AFailedSetLeavesNoDescriptorOpen) {
    const std::vector<FailedSet> cases{
        {"missing node", [](emu::EmulatedCard&) {}, "/nonexistent/velna9",
         "Failed to open /nonexistent/velna9 for the default scratch memory", true},
        {"pin request fails", [](emu::EmulatedCard& c) { c.pins().inject(emu::PinResponder::Fault::Fail); }, "",
         "PIN_BUFFERS ioctl failed", true},
        {"driver returns no piece", [](emu::EmulatedCard& c) { c.pins().inject(emu::PinResponder::Fault::ReportNone); },
         "", "PIN_BUFFERS ioctl failed", true},
        {"register write fails", [](emu::EmulatedCard& c) { c.registers().fail_offset(0x30C); }, "",
         "Failed to write register with error code -1", false},
    };
    for (const FailedSet& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*card);
        card->registers().clear_log();
        const std::size_t descriptors = open_descriptors();
        try {
            make_default_memories(c.path.empty() ? node.string() : c.path, *memory);
            ADD_FAILURE() << "making the set must fail";
        } catch (const MgmtStreamError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.get_status(), 500);
        } catch (const RegisterError& error) {
            EXPECT_EQ(error.what(), c.message);
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(open_descriptors(), descriptors);
        if (c.writes_nothing) {
            EXPECT_THAT(card->registers().log(), IsEmpty());
        }
        card->registers().clear_faults();
    }
    // The tables still point at the set made when the test began.
    defaults = make_default_memories(node.string(), *memory);
}

TEST_F(DefaultMemoriesTest, ReplacingASetClosesTheOldDescriptor) {
    const std::size_t descriptors = open_descriptors();
    {
        DefaultMemories first = make_default_memories(node.string(), *memory);
        DefaultMemories second = make_default_memories(node.string(), *memory);
        EXPECT_EQ(open_descriptors(), descriptors + 2);
        first = std::move(second);
        EXPECT_EQ(open_descriptors(), descriptors + 1);
        DefaultMemories moved(std::move(first));
        EXPECT_EQ(open_descriptors(), descriptors + 1);
        // The tables now point at pages of `moved`; put the fixture's set back before it goes.
        defaults = make_default_memories(node.string(), *memory);
    }
    EXPECT_EQ(open_descriptors(), descriptors + 0);
}

}  // namespace
}  // namespace vq
