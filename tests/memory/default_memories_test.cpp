#include "service/memory/default_memories.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "emu/descriptor_tables.hpp"
#include "service/memory/mgmt_stream_error.hpp"
#include "tests/support/card_memory_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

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
};

TEST_F(DefaultMemoriesTest, AFailedSetLeavesNoDescriptorOpen) {
    const std::vector<FailedSet> cases{
        {"missing node", [](emu::EmulatedCard&) {}, "/nonexistent/velna9",
         "Failed to open /nonexistent/velna9 for the default scratch memory"},
        {"pin request fails", [](emu::EmulatedCard& c) { c.pins().inject(emu::PinResponder::Fault::Fail); }, "",
         "PIN_BUFFERS ioctl failed"},
        {"driver returns no entry", [](emu::EmulatedCard& c) { c.pins().inject(emu::PinResponder::Fault::ReportNone); },
         "", "PIN_BUFFERS ioctl failed"},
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
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_THAT(card->registers().log(), IsEmpty());
    }
}

TEST_F(DefaultMemoriesTest, AFailedTableWriteKeepsThePagesTheCardMayAlreadyPointAt) {
    const std::size_t descriptors = open_descriptors();
    const std::size_t pin_requests = card->pins().received().size();
    testing::LogCapture logs;
    // Every port and slot 0 already name the new pages; only the outgoing state machines are not told.
    card->registers().fail_offset(0x30C);
    EXPECT_THROW(make_default_memories(node.string(), *memory), RegisterError);
    card->registers().clear_faults();

    EXPECT_THAT(logs.lines(), Contains(StartsWith("error Failed to point the descriptor tables of " + node.string() +
                                                  " at new default pages; keeping those pages pinned and mapped")));
    // The descriptor through which they were pinned stays open with them.
    EXPECT_EQ(open_descriptors(), descriptors + 1);
    ASSERT_EQ(card->pins().received().size(), pin_requests + 1);
    const emu::DescriptorTables tables(card->file());
    for (const std::uint64_t page : {tables.dma_write_slot(0).page, tables.dma_read_slot(0).page, tables.pi_page(0)}) {
        EXPECT_TRUE(card->pins().to_virtual(page << 12, 4096).has_value()) << "not a page of this process";
    }
    // The card takes the descriptors up again: every page it is aimed at must still be this process's.
    memory->initialize_stream_fsm();
    EXPECT_THAT(card->stream_machines().violations(), IsEmpty());
}

// One pin request for the write, read and PI pages, in this order: DMA write slot 0 names the first,
// DMA read slot 0 the second, and every port's producer-index address the third.
TEST_F(DefaultMemoriesTest, SlotZeroAndTheProducerIndexPageFollowThePinOrder) {
    defaults = make_default_memories(node.string(), *memory);
    const auto request = card->pins().received().back();
    ASSERT_EQ(request.count, 3u);
    const auto pinned = [&](std::size_t record) {
        return std::optional(reinterpret_cast<std::byte*>(request.records.at(record).address));
    };
    const auto page_of = [&](std::uint64_t page_number) { return card->pins().to_virtual(page_number << 12, 4096); };
    const emu::DescriptorTables tables(card->file());
    EXPECT_EQ(page_of(tables.dma_write_slot(0).page), pinned(0));
    EXPECT_EQ(page_of(tables.dma_read_slot(0).page), pinned(1));
    for (const std::uint32_t port : {0u, 1u, 1023u}) {
        EXPECT_EQ(page_of(tables.pi_page(port)), pinned(2)) << "port " << port;
    }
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
