/*
 * Drives DriverFileContext against an emulated card: it pins, maps and allocates through the
 * context, then looks at what reached the card or the process. Pin tests compare the requests the
 * card recorded with the pieces the context returns; mapping tests read the process's mappings and
 * the card's memory. The fixture opens a new context for each of its tests. Errors on opening are
 * tested without the fixture, on a path that is absent and on a plain file.
 */
#include "client/context.hpp"

#include "tests/client/mapping_protection.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"
#include "tests/support/thrown_message.hpp"
#include "tests/client/unprivileged_thread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <type_traits>

namespace vq::stream {
namespace {

using testing::mapping_protection;
using testing::thrown_message;

constexpr std::uint64_t page = 4096;
static_assert(!std::is_copy_constructible_v<DriverFileContext> && !std::is_copy_assignable_v<DriverFileContext>);

class DriverFileContextTest : public testing::EmulatedCardTest {
protected:
    void SetUp() override {
        // The base fixture has to run first: card and node, used below, come from it.
        EmulatedCardTest::SetUp();
        // One piece per page, so that the pieces show the pages a buffer touches.
        card->pins().set_max_entry_length(page);
        context = std::make_unique<DriverFileContext>(node);
        ASSERT_TRUE(context->is_valid());
    }

    std::uint64_t at(std::uint64_t offset) const { return reinterpret_cast<std::uint64_t>(memory.address()) + offset; }

    // Declared before context and so destroyed after it: the pages outlive the context that pinned
    // them.
    testing::HostPages memory{8 * page};
    std::unique_ptr<DriverFileContext> context;
};

// One buffer and what pinning it must give: capacity is the room for entries offered in the
// request, pieces the number of entries that come back.
struct CapacityCase {
    std::uint64_t offset_in_page;
    std::uint64_t size;
    std::uint64_t capacity;
    std::size_t pieces;
};

TEST_F(DriverFileContextTest, GivesEachBufferRoomForEveryPageItTouches) {
    // The capacities fit (offset + size) / 4096 + 1. At offset 0, 4096 bytes give 2 although they
    // touch one page; at offset 4095, 4098 bytes end at 8193, which gives 2 + 1 = 3, and all three
    // pages are touched. Even 0 bytes get room for one entry.
    const CapacityCase cases[] = {
        {0, 0, 1, 0},          {0, 4095, 1, 1},      {0, 4096, 2, 1}, {0, 10000, 3, 3},
        {100, 4096, 2, 2},     {4095, 4098, 3, 3},  // the last starts one byte before a page boundary
    };
    for (const CapacityCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes at page offset " << c.offset_in_page);
        const auto pinned = context->pin_buffers({{at(c.offset_in_page), c.size, StreamType::CPU}});
        // All cases share one card, so the newest request is the one this case sent.
        const auto record = card->pins().received().back().records.at(0);
        EXPECT_EQ(record.capacity, c.capacity);
        EXPECT_EQ(record.kind, 1u);
        ASSERT_EQ(pinned.size(), 1u);
        ASSERT_EQ(pinned[0].size(), c.pieces);
        std::uint64_t length = 0;
        for (const PhysicalEntry& piece : pinned[0]) {
            EXPECT_NE(piece.physical_address, at(c.offset_in_page));
            length += piece.length;
        }
        // The pieces must cover the buffer exactly, without the unused rest of its first and last
        // page.
        EXPECT_EQ(length, c.size);
    }
}

TEST_F(DriverFileContextTest, PinsAllBuffersInOneRequestInOrder) {
    const auto pinned = context->pin_buffers({{at(0), 3 * page, StreamType::CPU}, {at(5 * page), 4, StreamType::GPU}});
    const auto requests = card->pins().received();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].count, 2u);
    EXPECT_EQ(requests[0].records[0].address, at(0));
    EXPECT_EQ(requests[0].records[0].kind, 1u);
    EXPECT_EQ(requests[0].records[1].address, at(5 * page));
    EXPECT_EQ(requests[0].records[1].kind, 2u);
    ASSERT_EQ(pinned.size(), 2u);
    EXPECT_EQ(pinned[0].size(), 3u);
    ASSERT_EQ(pinned[1].size(), 1u);
    // Translating the piece back to a virtual address shows that the second list belongs to the
    // second buffer.
    EXPECT_EQ(card->pins().to_virtual(pinned[1][0].physical_address, 4),
              std::optional(reinterpret_cast<std::byte*>(at(5 * page))));

    // An empty list still sends a request, with a count of 0.
    EXPECT_TRUE(context->pin_buffers({}).empty());
    ASSERT_EQ(card->pins().received().size(), 2u);
    EXPECT_EQ(card->pins().received()[1].count, 0u);
}

TEST_F(DriverFileContextTest, RefusesWhatTheDriverRefusesOrOverfills) {
    card->pins().inject(emu::PinResponder::Fault::Overfill);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { context->pin_buffers({{at(0), page, StreamType::CPU}}); }),
              "PIN_BUFFERS returned more entries than allocated");
    card->pins().inject(emu::PinResponder::Fault::Fail);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { context->pin_buffers({{at(0), page, StreamType::CPU}}); }),
              "PIN_BUFFERS ioctl failed: Bad address");

    // Only the second buffer's type is invalid; an unchanged number of requests shows that the
    // valid first one was not sent either.
    const std::size_t before = card->pins().received().size();
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { context->pin_buffers({{at(0), page, StreamType::CPU}, {at(0), page, static_cast<StreamType>(2)}}); }),
              "unknown stream type");
    EXPECT_EQ(card->pins().received().size(), before);

    // No piece for a buffer is no error here: the caller decides what that means.
    card->pins().inject(emu::PinResponder::Fault::ReportNone);
    const auto pinned = context->pin_buffers({{at(0), page, StreamType::CPU}});
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_TRUE(pinned[0].empty());
}

TEST_F(DriverFileContextTest, MapsReadWriteOnlyWhenAskedTo) {
    struct Case {
        MemoryAccess access;
        const char* protection;
    };
    // Only READ_WRITE gives a writable mapping; a value outside the enum, such as 7, ends up
    // read-only.
    for (const Case c : {Case{MemoryAccess::READ_WRITE, "rw-s"}, Case{MemoryAccess::READ_ONLY, "r--s"},
                         Case{static_cast<MemoryAccess>(7), "r--s"}}) {
        // The length is 16376 bytes, 8 short of four pages: mmap needs a page-aligned offset, but
        // the length need not be a multiple of the page size.
        void* mapping = context->mmap_bar(0xCC0000, 16 * 1023 + 8, c.access);
        EXPECT_EQ(mapping_protection(mapping), c.protection);
        ::munmap(mapping, 16 * 1023 + 8);
    }
    // The mapping is the card's own memory.
    auto* doorbell = static_cast<std::uint32_t*>(context->mmap_bar(0, page + 8, MemoryAccess::READ_WRITE));
    // The index counts 32-bit words, so page / 4 = 1024 is byte 4096, the start of the second
    // page. The 8 bytes beyond page in the length bring that page into the mapping.
    doorbell[page / 4] = 0x12345678;
    std::uint32_t seen = 0;
    std::memcpy(&seen, card->file().region(page, 4).data(), 4);
    EXPECT_EQ(seen, 0x12345678u);
    ::munmap(doorbell, page + 8);

    // Offset 1 is not a multiple of the page size, so mmap fails with EINVAL.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { context->mmap_bar(1, page, MemoryAccess::READ_ONLY); }),
              "Failed to mmap BAR region: Invalid argument");
}

// The node stays open across an exec, and with it the pins, which the service's streams use until the
// process ends.
TEST_F(DriverFileContextTest, LeavesTheNodeOpenAcrossExec) {
    // Descriptors on the card's node, without and with close-on-exec.
    auto descriptors_on_node = [&] {
        std::pair<int, int> counts{0, 0};
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            // Descriptors such as sockets and pipes have link targets that are no real paths;
            // given an error code, equivalent returns false for them instead of throwing.
            if (!std::filesystem::equivalent(std::filesystem::read_symlink(entry.path(), ignored), node, ignored)) continue;
            const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
            ++((flags & FD_CLOEXEC) ? counts.second : counts.first);
        }
        return counts;
    };
    const auto before = descriptors_on_node();
    const DriverFileContext another(node);
    const auto after = descriptors_on_node();
    // The fixture's own context already holds the node open, so only the difference counts.
    EXPECT_EQ(after.first, before.first + 1);
    EXPECT_EQ(after.second, before.second);
}

// The error names the node and the system's reason, and the library writes nothing of its own.
TEST(DriverFileContext, ANodeThatDoesNotOpenThrowsItsPathAndTheSystemsReason) {
    testing::TemporaryDirectory folder;
    // Others must be able to enter the folder, so that the refusal below comes from the file's own
    // mode.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    const std::filesystem::path absent = folder.path() / "velna9";
    const std::filesystem::path refused = folder.path() / "velna0";
    std::ofstream(refused).put('\0');
    std::filesystem::permissions(refused, std::filesystem::perms::none);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(thrown_message<std::system_error>([&] { DriverFileContext context(absent); }),
              "Cannot open " + absent.string() + ": No such file or directory");
    // Root may open a file whatever its mode, so this attempt is made without privileges.
    EXPECT_EQ(testing::thrown_unprivileged<std::system_error>([&] { DriverFileContext context(refused); }),
              "Cannot open " + refused.string() + ": Permission denied");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DriverFileContextTest, HandsOutGpuBuffersThatHoldNothingWithoutGpuSupport) {
    const internal::BaseGpuAlignedMemory& first = context->gpu_memory_allocate(0);
    // first is held while 100 more buffers are handed out, so the context must not move the ones
    // it already keeps.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(context->gpu_memory_allocate(std::uint64_t{1} << 40).get(), 0u);
    EXPECT_EQ(first.get(), 0u);  // still a valid reference
}

}  // namespace
}  // namespace vq::stream
