// libvelna-cuda's GPU memory, loaded as an application loads it, on the fake CUDA driver.

#include "client/gpu_aligned_memory.hpp"
#include "tests/stubs/cuda_driver/fake_cuda_driver.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vq::internal {
namespace {

namespace fake = testing::fake_cuda;
using Calls = std::vector<std::string>;

// Ordinal 0 is not device 0, so a device number taken from the wrong place shows.
constexpr int gpu = 5;
// The first reserved address as the call log prints it. Constants in a file are initialized in the
// order they stand, so this text and the next must stay above the lists built from them.
const std::string address = "0x10000000000";
// The 5 in the location is gpu written out: changing gpu means changing it here and in the lists
// below.
const std::string rdma_properties =
    "{type 1, handles 0, location 1:5, win32 null, compression 0, rdma 1, usage 0, reserved 0}";

// Every call of a construction with a 2 MiB granularity and a request of at most 2 MiB.
const Calls construction = {
    "cuDriverGetVersion()",
    "cuInit(0)",
    "cuDeviceGet(0)",
    "cuDevicePrimaryCtxRetain(5)",
    "cuCtxSetCurrent(primary 5)",
    "cuDeviceGetAttribute(110, 5)",
    "cuDeviceGetAttribute(91, 5)",
    "cuMemGetAllocationGranularity(" + rdma_properties + ", 1)",
    "cuMemAddressReserve(2097152, 2097152, 0x0, 0)",
    "cuMemCreate(2097152, " + rdma_properties + ", 0)",
    "cuMemMap(" + address + ", 2097152, 0, 1, 0)",
    "cuMemSetAccess(" + address + ", 2097152, [{location 1:5, flags 3}])",
};

// Undoes the construction backwards: the mapping goes before the memory behind it and the address
// range it occupies, and the primary context is let go last.
const Calls release = {
    "cuMemUnmap(" + address + ", 2097152)",
    "cuMemRelease(1)",
    "cuMemAddressFree(" + address + ", 2097152)",
    "cuDevicePrimaryCtxRelease_v2(5)",
};

// Takes head by value, so the shared lists stay as they are.
Calls operator+(Calls head, const Calls& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The calls up to and including a failing one; count must be at most calls.size().
Calls first(std::size_t count, const Calls& calls) { return {calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(count)}; }

// Changes only the device from the fake's defaults; tests then alter single fields of the result.
fake::Script healthy_gpu() {
    fake::Script script;
    script.device = gpu;
    return script;
}

class GpuAlignedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No context is current at the start (-1), so a test cannot lean on one left by the test
        // before it.
        fake::make_current(-1);
        fake::reset(healthy_gpu());
    }
    // Whatever happened, the driver was used as it allows.
    void TearDown() override { EXPECT_EQ(fake::misuses(), Calls{}); }
};

TEST_F(GpuAlignedMemoryTest, AFailingStepUndoesWhatCameBeforeIt) {
    // What has to be undone once the primary context is retained but no address range is reserved
    // yet.
    const Calls undo_context = {"cuDevicePrimaryCtxRelease_v2(5)"};
    struct Case {
        const char* step;
        fake::Script script;
        std::size_t calls_made;  // of the construction, the failing one included
        Calls undo;
        const char* message;
    };
    // The occurrence matters for cuDeviceGetAttribute, which a construction calls twice: first for
    // attribute 110, then for 91.
    const auto failing = [](const char* call, int occurrence = 1) {
        fake::Script script = healthy_gpu();
        script.failing_call = call;
        script.failing_occurrence = occurrence;
        return script;
    };
    // For calls that succeed but report something the constructor must refuse, such as an
    // attribute of 0.
    const auto with = [](auto change) {
        fake::Script script = healthy_gpu();
        change(script);
        return script;
    };
    // calls_made cuts the construction after its last call, and undo lists only what had succeeded
    // by then. When cuMemCreate fails, that is 10 calls, then the address range is freed and the
    // context released; cuMemRelease is absent because no memory was created. A failed retain
    // leaves nothing to undo.
    const Case cases[] = {
        {"1 driver version", failing("cuDriverGetVersion"), 1, {}, "failed to get driver version"},
        {"2 version 10020", with([](auto& s) { s.driver_version = 10020; }), 1, {}, "driver version too small"},
        {"3 init", failing("cuInit"), 2, {}, "failed to initialize CUDA"},
        {"4 device", failing("cuDeviceGet"), 3, {}, "Failed to get CUDA device"},
        {"5 retain", failing("cuDevicePrimaryCtxRetain"), 4, {}, "Failed to retain primary context"},
        {"6 set current", failing("cuCtxSetCurrent"), 5, undo_context, "Failed to set current context"},
        {"7 RDMA query", failing("cuDeviceGetAttribute", 1), 6, undo_context, "GPU direct RDMA is not supported on this GPU"},
        {"7 RDMA 0", with([](auto& s) { s.attributes[110] = 0; }), 6, undo_context,
         "GPU direct RDMA is not supported on this GPU"},
        {"8 peer query", failing("cuDeviceGetAttribute", 2), 7, undo_context, "Peer mapping is not supported on this GPU"},
        {"8 peer 0", with([](auto& s) { s.attributes[91] = 0; }), 7, undo_context, "Peer mapping is not supported on this GPU"},
        {"9 granularity", failing("cuMemGetAllocationGranularity"), 8, undo_context, "Failed to get allocation granularity"},
        {"11 reserve", failing("cuMemAddressReserve"), 9, undo_context, "Failed to reserve memory on GPU"},
        {"12 create", failing("cuMemCreate"), 10, Calls{"cuMemAddressFree(" + address + ", 2097152)"} + undo_context,
         "Failed to create memory on GPU"},
        {"13 map", failing("cuMemMap"), 11, Calls{"cuMemRelease(1)", "cuMemAddressFree(" + address + ", 2097152)"} + undo_context,
         "Failed to map memory on GPU"},
        {"14 access", failing("cuMemSetAccess"), 12, release, "Failed to set access on GPU memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fake::reset(c.script);
        // The 4096 bytes are rounded up to 2097152, so the sizes written in construction and
        // release hold for each case.
        EXPECT_EQ(testing::thrown_message<std::runtime_error>([] { GpuAlignedMemory memory(4096); }), c.message);
        EXPECT_EQ(fake::calls(), first(c.calls_made, construction) + c.undo);
        EXPECT_EQ(fake::retain_count(gpu), 0);
        EXPECT_EQ(fake::live_allocations(), 0u);
    }
    // With nothing failing, the constructor runs to its end and the undoing comes from the
    // destructor instead.
    fake::reset(healthy_gpu());
    { GpuAlignedMemory memory(4096); }
    EXPECT_EQ(fake::calls(), construction + release) << "version 13000 passes, and so does every step";
}

TEST_F(GpuAlignedMemoryTest, RoundsTheSizeUpToTheGranularityRaisedToWhole64KiB) {
    struct Case {
        std::uint64_t recommended;
        std::uint64_t requested;
        // What the address must be a multiple of: recommended, raised to a multiple of 65536.
        std::uint64_t alignment;
        std::uint64_t mapped;
    };
    // With 4096 recommended, the alignment becomes 65536, and 100000 bytes need two such pieces,
    // 131072. One byte over a piece costs a whole further one: 2097153 becomes 4194304.
    const Case cases[] = {
        {2097152, 1, 2097152, 2097152},
        {2097152, 2097152, 2097152, 2097152},
        {2097152, 2097153, 2097152, 4194304},
        {4096, 100000, 65536, 131072},
        {65536, 65537, 65536, 131072},
        {0, 1, 65536, 65536},  // a driver that names no granularity still gets whole 64 KiB pieces
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.recommended) + " " + std::to_string(c.requested));
        fake::Script script = healthy_gpu();
        script.granularity = c.recommended;
        fake::reset(script);
        {
            GpuAlignedMemory memory(c.requested);
            EXPECT_EQ(memory.get() % c.alignment, 0u);
            const Calls calls = fake::calls();
            // Stops here if the number of calls differs, since the next lines read positions 8 and
            // 9, the reservation and the creation. Both must carry the same rounded size.
            ASSERT_EQ(calls.size(), construction.size());
            EXPECT_EQ(calls[8], "cuMemAddressReserve(" + std::to_string(c.mapped) + ", " + std::to_string(c.alignment) + ", 0x0, 0)");
            EXPECT_EQ(calls[9], "cuMemCreate(" + std::to_string(c.mapped) + ", " + rdma_properties + ", 0)");
        }
        // The block has ended, so the destructor has run and the context's release must be the
        // last call.
        EXPECT_EQ(fake::calls().back(), "cuDevicePrimaryCtxRelease_v2(5)");
        EXPECT_EQ(fake::live_allocations(), 0u);
    }
}

// Rounding these up would wrap around and map fewer bytes than asked for; 0 bytes cannot be mapped.
TEST_F(GpuAlignedMemoryTest, RefusesSizesThatCannotBeRoundedUp) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    const std::string too_large = "GPU memory size too large: rounding it up to the allocation granularity overflows";
    // The last multiple of 65536 that fits in 64 bits is largest - 65535. largest - 65534 is one
    // above it, the smallest size that cannot be rounded up.
    for (const std::uint64_t size : {std::uint64_t{0}, largest, largest - 65534}) {
        SCOPED_TRACE(size);
        fake::reset(healthy_gpu());
        const std::string message = testing::thrown_message<std::runtime_error>([size] { GpuAlignedMemory memory(size); });
        EXPECT_EQ(message, size == 0 ? "GPU memory size must be greater than 0" : too_large);
        EXPECT_EQ(fake::calls(), Calls{}) << "refused before CUDA is touched";
    }

    // Fits 64 KiB pieces but not the driver's 2 MiB ones: known only once the driver has answered.
    fake::reset(healthy_gpu());
    // largest - 65535 is itself a multiple of 65536, but the next multiple of 2 MiB would be 2^64.
    // The granularity is asked for in the eighth call; by then the context is retained and has to
    // be released.
    EXPECT_EQ(testing::thrown_message<std::runtime_error>([] { GpuAlignedMemory memory(largest - 65535); }), too_large);
    EXPECT_EQ(fake::calls(), first(8, construction) + Calls{"cuDevicePrimaryCtxRelease_v2(5)"});
    EXPECT_EQ(fake::retain_count(gpu), 0);
}

TEST_F(GpuAlignedMemoryTest, HoldsOneRetainUntilDestroyedAndThenReleasesEverythingInOrder) {
    {
        // Exactly one granule, so rounding adds nothing.
        GpuAlignedMemory memory(2097152);
        EXPECT_EQ(memory.get(), fake::first_address);
        EXPECT_EQ(fake::retain_count(gpu), 1);
        EXPECT_EQ(fake::calls(), construction);
    }
    EXPECT_EQ(fake::calls(), construction + release);
    EXPECT_EQ(fake::retain_count(gpu), 0);
    EXPECT_EQ(fake::live_allocations(), 0u);
}

TEST_F(GpuAlignedMemoryTest, AMovedFromObjectReleasesNothing) {
    // An optional lets the source be destroyed while the target still lives.
    std::optional<GpuAlignedMemory> source(std::in_place, 4096);
    {
        GpuAlignedMemory target(std::move(*source));
        EXPECT_EQ(target.get(), fake::first_address);
        EXPECT_EQ(source->get(), 0u);
        source.reset();
        // Neither the move nor the end of the emptied source made a driver call.
        EXPECT_EQ(fake::calls(), construction);
    }
    EXPECT_EQ(fake::calls(), construction + release) << "released once, by the object moved to";
}

// The thread that destroys the memory may have another GPU's context current, or none at all: the
// context released is the one retained.
TEST_F(GpuAlignedMemoryTest, ADestructorOnAnotherThreadReleasesTheDeviceItRetained) {
    for (const int current_there : {-1, 2}) {
        SCOPED_TRACE(current_there);
        fake::reset(healthy_gpu());
        std::optional<GpuAlignedMemory> memory(std::in_place, 4096);
        std::thread([&] {
            // Set from inside the thread, because CUDA keeps the current context per thread.
            fake::make_current(current_there);
            memory.reset();
        }).join();
        // The thread has been joined, so the log is complete. A destructor that switched contexts
        // would show here as an extra cuCtxSetCurrent.
        EXPECT_EQ(fake::calls(), construction + release);
        EXPECT_EQ(fake::retain_count(gpu), 0);
    }
}

}  // namespace
}  // namespace vq::internal
