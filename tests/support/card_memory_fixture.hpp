#pragma once
// A test with one emulated card whose descriptor memory is in service, built as the service builds it:
// the card's hardware object from the service's factory, its device memory manager over the hardware
// object's accessor, the default memories pinned and written, and client buffers pinned on demand.
// When the test ends the card must not have seen a descriptor that reaches memory nobody pinned (see
// emu::StreamMachines), nor an answer on port 0 that the card would not take (see
// emu::DovController); a test that provokes violations on purpose clears them.

#include "service/hal/physical_entry.hpp"
#include "service/hal/velna_hal.hpp"
#include "service/memory/default_memories.hpp"
#include "service/memory/device_memory.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace vq::testing {

// A client buffer as the driver pinned it.
struct PinnedBuffer {
    void* address = nullptr;
    std::vector<PhysicalEntry> entries;
};

// The free runs of a manager's three slot tables and every reserved (port, direction) pair.
struct MemorySnapshot {
    std::vector<FreeList::FreeBlock> write_slots;
    std::vector<FreeList::FreeBlock> read_slots;
    std::vector<FreeList::FreeBlock> packet_address_slots;
    std::vector<PortReservation> reservations;
    friend bool operator==(const MemorySnapshot&, const MemorySnapshot&) = default;
};
void PrintTo(const MemorySnapshot& snapshot, std::ostream* out);

class CardMemoryTest : public EmulatedCardTest {
protected:
    // The drain's bound, lowered so that a stream that never drains costs a test little.
    static constexpr std::uint64_t drain_attempts = 1000;

    void SetUp() override;
    void TearDown() override;

    // `bytes` of page-aligned host memory pinned through the card's node; lives as long as the test.
    PinnedBuffer pin(std::uint64_t bytes);

    MemorySnapshot snapshot() const;

    std::vector<std::unique_ptr<HostPages>> host_pages;
    std::unique_ptr<VelnaHal> hal;
    std::unique_ptr<DeviceMemoryManager> memory;
    DefaultMemories defaults;
};

}  // namespace vq::testing
