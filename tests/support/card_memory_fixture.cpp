/*
 * Layers the service's memory objects over the emulated card and copies their bookkeeping into
 * comparable values. SetUp builds from the card upwards, and TearDown checks the card before the
 * base class removes it. A test can take a snapshot before and after an operation and compare the
 * two to see whether slots or ports were left taken.
 */
#include "tests/support/card_memory_fixture.hpp"

#include "service/hal/card_factory.hpp"
#include "service/hal/pin_buffers.hpp"

#include <gmock/gmock.h>

namespace vq::testing {

void CardMemoryTest::SetUp() {
    EmulatedCardTest::SetUp();
    // A second descriptor, apart from fd, which the base TearDown closes.
    hal = make_velna_hal(open_node());
    memory = std::make_unique<DeviceMemoryManager>(hal->get_accessor(), drain_attempts);
    defaults = make_default_memories(node.string(), *memory);
}

void CardMemoryTest::TearDown() {
    expect_no_card_faults(*card);
    EmulatedCardTest::TearDown();
}

PinnedBuffer CardMemoryTest::pin(std::uint64_t bytes) {
    // host_pages keeps the pages alive after the return; the buffer handed out holds only their
    // address and entries.
    auto& pages = host_pages.emplace_back(std::make_unique<HostPages>(bytes));
    auto pinned = hal::pin_buffers(fd, {{pages->address(), bytes, pin_kind_host}});
    return PinnedBuffer{pages->address(), std::move(pinned.at(0))};
}

namespace {

void print_blocks(const char* name, const std::vector<FreeList::FreeBlock>& blocks, std::ostream* out) {
    *out << name << ":";
    for (const auto& block : blocks) *out << " {" << block.start << ", " << block.count << "}";
    *out << "; ";
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup and prints snapshots with it when a
// comparison fails.
void PrintTo(const MemorySnapshot& snapshot, std::ostream* out) {
    print_blocks("write", snapshot.write_slots, out);
    print_blocks("read", snapshot.read_slots, out);
    print_blocks("packet-address", snapshot.packet_address_slots, out);
    *out << "reserved:";
    for (const auto& reservation : snapshot.reservations) {
        *out << " " << reservation.port << (reservation.direction == StreamDirection::INCOMING ? "/in" : "/out");
    }
}

MemorySnapshot CardMemoryTest::snapshot() const {
    MemorySnapshot taken;
    taken.write_slots.assign(memory->free_write_slots().blocks().begin(), memory->free_write_slots().blocks().end());
    taken.read_slots.assign(memory->free_read_slots().blocks().begin(), memory->free_read_slots().blocks().end());
    taken.packet_address_slots.assign(memory->free_packet_address_slots().blocks().begin(),
                                      memory->free_packet_address_slots().blocks().end());
    // Goes port by port, incoming first, so equal reservations give equal vectors whatever order
    // they were made in.
    for (std::uint32_t port = 0; port < DeviceMemoryManager::port_count; ++port) {
        for (const StreamDirection direction : {StreamDirection::INCOMING, StreamDirection::OUTGOING}) {
            if (memory->is_port_taken(static_cast<std::uint16_t>(port), direction)) {
                taken.reservations.push_back({static_cast<std::uint16_t>(port), direction});
            }
        }
    }
    return taken;
}

}  // namespace vq::testing
