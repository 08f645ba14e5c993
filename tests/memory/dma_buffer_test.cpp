/*
 * Checks that a guarded DMA buffer is a whole zeroed, page-aligned page for requests from zero
 * bytes up to one page, and that a larger request throws. The death tests then touch the byte just
 * past that page in a child process, because the fault kills whichever process causes it.
 */
#include "service/memory/dma_buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>

namespace vq {
namespace {

TEST(GuardedDmaBufferTest, OneZeroFilledPageWhateverTheSizeUpToAPage) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{4}, page}) {
        SCOPED_TRACE(size);
        GuardedDmaBuffer buffer = make_guarded_dma_buffer(size);
        ASSERT_NE(buffer.get(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % page, 0u);
        const std::span bytes(static_cast<std::byte*>(buffer.get()), page);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; }));
        bytes.back() = std::byte{1};  // the whole page is usable
    }
    try {
        make_guarded_dma_buffer(page + 1);
        ADD_FAILURE() << "more than a page must be refused";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DMA buffer larger than one page is not supported");
    }
}

using GuardedDmaBufferDeathTest = ::testing::Test;

TEST_F(GuardedDmaBufferDeathTest, TouchingTheGuardPageFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Volatile keeps the compiler from dropping a store that nothing reads back.
    EXPECT_DEATH(
        {
            GuardedDmaBuffer buffer = make_guarded_dma_buffer(page);
            static_cast<volatile std::byte*>(buffer.get())[page] = std::byte{1};
        },
        "");
    // With 16 bytes requested, the read that must fault is still at index page and not at 16,
    // because the usable area is the full page.
    EXPECT_DEATH(
        {
            GuardedDmaBuffer buffer = make_guarded_dma_buffer(16);
            const std::byte past_end = static_cast<volatile std::byte*>(buffer.get())[page];
            static_cast<void>(past_end);
        },
        "");
}

}  // namespace
}  // namespace vq
