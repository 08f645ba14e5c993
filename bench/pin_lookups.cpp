// What the emulated card pays to check that memory is pinned, which it does for every DMA slot and
// producer index of every port a stream command takes up: one pin, 1,024 and a nearly full table (65,535
// pins held through one open node). A lookup reads the one table entry of the address, so its time stays
// flat as the table fills.
//
// Then what a software reset asks of the card beyond the service's own fixed waits: an incoming and an
// outgoing command over all 1,024 ports, each port on the default pages (one DMA slot and a producer
// index page, pinned by this process), checked against the pin table as the card takes them up.

#include "emu/descriptor_tables.hpp"
#include "emu/emulator.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <vector>

namespace {

void BM_PinLookup(benchmark::State& state) {
    vq::testing::TemporaryDirectory folder;
    auto& emulator = vq::emu::Emulator::instance();
    emulator.install();
    const auto node = folder.path() / "velna0";
    vq::emu::EmulatedCard& card = emulator.create_card(node);
    const int fd = vq::hal::open_device_node(node);
    const vq::testing::HostPages page(4096);
    const std::vector<vq::PinRequest> requests(static_cast<std::size_t>(state.range(0)),
                                               vq::PinRequest{page.address(), page.size(), vq::pin_kind_host});
    const std::uint64_t physical = vq::hal::pin_buffers(fd, requests).back().at(0).physical_address;

    for (auto _ : state) benchmark::DoNotOptimize(card.pins().is_pinned(physical, page.size()));

    vq::hal::driver_calls().close(fd);
    emulator.remove_card(node);
}

void put(vq::emu::EmulatedCard& card, std::uint64_t bar_offset, std::uint64_t value) {
    std::memcpy(card.file().region(bar_offset, sizeof value).data(), &value, sizeof value);
}

// The card's stream command over ports [0, 1023]: the first and last port, then the trigger.
void command(vq::emu::EmulatedCard& card, std::uint64_t first_port_register, std::uint64_t trigger_register) {
    constexpr std::uint64_t register_block = 0x400000;
    auto& registers = card.registers();
    if (registers.write_request(register_block + first_port_register, 0) != 0 ||
        registers.write_request(register_block + first_port_register + 4, 1023) != 0 ||
        registers.write_request(register_block + trigger_register, 1) != 0) {
        std::fprintf(stderr, "a stream command was refused\n");
        std::abort();
    }
}

void BM_StreamCommandsOverAllPorts(benchmark::State& state) {
    namespace windows = vq::emu::descriptor_windows;
    vq::testing::TemporaryDirectory folder;
    auto& emulator = vq::emu::Emulator::instance();
    emulator.install();
    const auto node = folder.path() / "velna0";
    vq::emu::EmulatedCard& card = emulator.create_card(node);
    card.registers().set_logging(false);
    const int fd = vq::hal::open_device_node(node);
    const vq::testing::HostPages pages(2 * 4096);
    const std::uint64_t page =
        vq::hal::pin_buffers(fd, {{pages.address(), pages.size(), vq::pin_kind_host}}).at(0).at(0).physical_address >> 12;
    // Slot 0 of each direction holds 64 packets of 64 bytes, one page; every port names slot 0 alone and
    // has its producer index on the second page.
    const std::uint64_t one_page_of_packets = std::uint64_t{63} << 52;
    put(card, windows::dma_write_slots, page | one_page_of_packets);
    put(card, windows::dma_read_slots, page | one_page_of_packets);
    for (std::uint64_t port = 0; port < 1024; ++port) {
        put(card, windows::incoming_ports + 8 * port, 0);
        put(card, windows::outgoing_ports + 8 * port, 0);
        put(card, windows::pi_addresses + 8 * port, page + 1);
    }

    for (auto _ : state) {
        command(card, 0x214, 0x208);
        command(card, 0x318, 0x30C);
    }
    if (!card.stream_machines().violations().empty()) {
        std::fprintf(stderr, "the card flagged: %s\n", card.stream_machines().violations().front().c_str());
        std::abort();
    }

    vq::hal::driver_calls().close(fd);
    emulator.remove_card(node);
}

}  // namespace

BENCHMARK(BM_PinLookup)->Arg(1)->Arg(1024)->Arg(65535);
BENCHMARK(BM_StreamCommandsOverAllPorts)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
