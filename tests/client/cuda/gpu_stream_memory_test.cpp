// A GPU stream's memory as an application makes it with libvelna-cuda: allocated through the driver
// file context of an emulated card, on the fake CUDA driver, and pinned as GPU memory on the card.

#include "client/context.hpp"
#include "emu/emulator.hpp"
#include "tests/stubs/cuda_driver/fake_cuda_driver.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq::stream {
namespace {

namespace fake = testing::fake_cuda;

constexpr std::uint32_t driver_kind_gpu = 2;

class GpuStreamMemory : public ::testing::Test {
protected:
    void SetUp() override {
        card = &emu::Emulator::instance().create_card(folder.path() / "velna0");
        ::setenv("VELNA_EMULATION_DIR", folder.path().c_str(), 1);
        fake::make_current(-1);
        fake::reset();
    }
    void TearDown() override {
        ::unsetenv("VELNA_EMULATION_DIR");
        emu::Emulator::instance().remove_card(folder.path() / "velna0");
        EXPECT_EQ(fake::misuses(), std::vector<std::string>{});
    }

    // The calls of one kind, in order.
    static std::vector<std::string> calls_of(const std::string& function) {
        std::vector<std::string> found;
        for (const std::string& call : fake::calls()) {
            if (call.starts_with(function + "(")) found.push_back(call);
        }
        return found;
    }

    testing::TemporaryDirectory folder;
    emu::EmulatedCard* card = nullptr;
};

TEST_F(GpuStreamMemory, IsAllocatedThroughTheContextAndPinnedOnTheCard) {
    std::optional<DriverFileContext> context(std::in_place, 0);
    ASSERT_TRUE(context->is_valid());
    const std::uint64_t ring = context->gpu_memory_allocate(1 << 20).get();
    const std::uint64_t second = context->gpu_memory_allocate(3 << 20).get();
    EXPECT_EQ(ring, fake::first_address);
    EXPECT_GT(second, ring);
    EXPECT_EQ(fake::retain_count(0), 2) << "one retain per buffer";

    const auto pinned = context->pin_buffers({{ring, 1 << 20, StreamType::GPU}});
    ASSERT_EQ(pinned.size(), 1u);
    ASSERT_FALSE(pinned[0].empty());
    for (const PhysicalEntry& piece : pinned[0]) EXPECT_TRUE(card->pins().is_pinned(piece.physical_address, piece.length));
    const auto on_card = card->pins().pinned();
    EXPECT_TRUE(std::any_of(on_card.begin(), on_card.end(), [&](const auto& range) {
        return range.virtual_address == ring && range.kind == driver_kind_gpu;
    }));

    // A buffer that fails to come into being leaves nothing in the context to release.
    fake::fail_next("cuMemMap");
    EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { context->gpu_memory_allocate(4096); }),
              "Failed to map memory on GPU");

    context.reset();
    EXPECT_EQ(calls_of("cuMemUnmap"), (std::vector<std::string>{"cuMemUnmap(0x10000000000, 2097152)",
                                                                 "cuMemUnmap(0x10000200000, 4194304)"}))
        << "released in the order they were allocated";
    EXPECT_EQ(fake::retain_count(0), 0);
    EXPECT_EQ(fake::live_allocations(), 0u);
}

}  // namespace
}  // namespace vq::stream
