// What the emulated card pays to check that memory is pinned, which it does for every DMA slot and
// producer index of every port a stream command takes up: one pin, 1,024 and a nearly full table (65,535
// pins held through one open node). A lookup reads the one table entry of the address, so its time stays
// flat as the table fills.

#include "emu/emulator.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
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

}  // namespace

BENCHMARK(BM_PinLookup)->Arg(1)->Arg(1024)->Arg(65535);
BENCHMARK_MAIN();
