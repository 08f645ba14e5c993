/*
 * Passes host buffers to hal::pin_buffers and checks both ends of the exchange: the request as the
 * emulated card's responder received it, and the physical ranges handed back, one list per buffer.
 * Injected faults and an empty buffer list cover the edges.
 */
#include "service/hal/pin_buffers.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>
#include <sys/mman.h>

#include <cstdlib>

namespace vq {
namespace {

using emu::PinResponder;

// Page-aligned host memory for the duration of a test.
struct Pages {
    // An anonymous mapping starts on a page boundary, which the zero page offset expected of the
    // physical address relies on.
    explicit Pages(std::size_t bytes) : size(bytes) {
        address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~Pages() { ::munmap(address, size); }
    void* address;
    std::size_t size;
};

class PinBuffersTest : public testing::EmulatedCardTest {};

TEST_F(PinBuffersTest, OneRequestForAllBuffersWithRoomPerBuffer) {
    Pages page(4096);
    Pages larger(3 * 4096);
    const auto results = hal::pin_buffers(fd, {{page.address, 4096, pin_kind_host}, {larger.address, 10000, pin_kind_host}});

    const auto received = card->pins().received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].count, 2u);
    // Both capacities fit size / 4096 + 1: 4096 bytes give 2, and 10000 bytes give 2 + 1 = 3.
    EXPECT_EQ(received[0].records[0].capacity, 2u);
    EXPECT_EQ(received[0].records[1].capacity, 3u);
    EXPECT_EQ(received[0].records[1].size, 10000u);
    EXPECT_EQ(received[0].records[0].kind, pin_kind_host);
    EXPECT_EQ(received[0].records[0].filled_on_entry, 0u);

    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[0].size(), 1u);
    EXPECT_EQ(results[0][0].length, 4096u);
    EXPECT_EQ(results[0][0].physical_address % 4096, 0u);
    // Catches a host pointer being handed back as if it were the physical address.
    EXPECT_NE(results[0][0].physical_address, reinterpret_cast<std::uint64_t>(page.address));
    ASSERT_EQ(results[1].size(), 1u);
    EXPECT_EQ(results[1][0].length, 10000u);
    // The card can reach what was pinned and nothing else.
    EXPECT_TRUE(card->pins().is_pinned(results[1][0].physical_address, 10000));
    EXPECT_EQ(card->pins().to_virtual(results[1][0].physical_address, 8), static_cast<std::byte*>(larger.address));
    // 10000 bytes touch three pages, so 3 * 4096 is the first offset past the last of them.
    EXPECT_FALSE(card->pins().is_pinned(results[1][0].physical_address + 3 * 4096, 4));
}

TEST_F(PinBuffersTest, PiecesComeBackInBufferOrder) {
    // With entries capped at 8192 bytes, the 20480-byte buffer must come back as 8192 + 8192 +
    // 4096.
    card->pins().set_max_entry_length(8192);
    Pages buffer(5 * 4096);
    const auto results = hal::pin_buffers(fd, {{buffer.address, 5 * 4096, pin_kind_host}});
    ASSERT_EQ(results[0].size(), 3u);
    EXPECT_EQ(results[0][0].length, 8192u);
    EXPECT_EQ(results[0][2].length, 4096u);
    EXPECT_EQ(results[0][1].physical_address, results[0][0].physical_address + 8192);
}

TEST_F(PinBuffersTest, UntrustworthyRepliesAreErrors) {
    Pages page(4096);
    for (const auto fault : {PinResponder::Fault::Fail, PinResponder::Fault::Overfill, PinResponder::Fault::ReportNone}) {
        SCOPED_TRACE(static_cast<int>(fault));
        card->pins().inject(fault);
        try {
            hal::pin_buffers(fd, {{page.address, 4096, pin_kind_host}});
            ADD_FAILURE() << "pinning should fail";
        } catch (const std::runtime_error& error) {
            // The faults share one message, so only the trace tells which of them failed the test.
            EXPECT_STREQ(error.what(), "PIN_BUFFERS ioctl failed");
        }
    }
}

TEST_F(PinBuffersTest, NoBuffersStillAsksTheDriverOnce) {
    // An empty list is no error: the request goes out with a count of 0 and the result is empty.
    EXPECT_TRUE(hal::pin_buffers(fd, {}).empty());
    ASSERT_EQ(card->pins().received().size(), 1u);
    EXPECT_EQ(card->pins().received()[0].count, 0u);
}

}  // namespace
}  // namespace vq
