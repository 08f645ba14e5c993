// Programming and verifying a 32 MiB FPGA image on an emulated card, the way the service does it: the
// card's hardware object from the service's factory updates and verifies its flash through its flash
// programmer over the BMC and QSPI drivers, every register access one driver request (programming
// includes the two reads of the design's version register that an update logs). For each
// phase it reports the register requests per 256-byte flash page and the virtual time the phase takes
// (each request costs the emulated card 1 us; sleeps and the flash's operations take their own time),
// next to the flash's own floor: the erase and page program times the N25Q model charged.
//
// The argument is the flash size in MiB: 64 MiB is erased with one whole-chip erase, 128 MiB sector by
// sector (which prints a line per sector). The image's bitstream is 32 MiB; the model runs with the
// part's typical timings. The time reported is virtual time; a run takes one to two minutes of real
// time per flash size (it took 25 minutes and more while the emulator looked up the card of every
// request with an fstat of its descriptor).
//
// Figures (131072 pages), with the emulated QSPI core moving one byte per microsecond:
//   64 MiB:  program 3033 requests/page, 401.4 s virtual against a floor of 134.1 s (3 s erase, 262144
//            page programs of 0.5 ms, two per page since the driver programs 128 bytes at a time);
//            verify 3214 requests/page, 422.3 s virtual (reads cost the flash no time).
//   128 MiB: program 3641 requests/page, 1834.0 s virtual against a floor of 1564.7 s (2048 sector
//            erases of 0.7 s and the same page programs); verify as for 64 MiB.
// Before the core moved bytes over time (every transfer done at once) the same run gave 2773 and
// 2944 requests/page, and the 128 MiB flash 3381 requests/page for programming, 1799.9 s virtual.
// Programming is bound by register requests, not by the flash: a 128-byte chunk takes well over a
// thousand requests (1 us each) while its page program takes 0.5 ms.

#include "emu/emulator.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/flash_type.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using namespace vq;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t bitstream_size = 32 * mib;
constexpr std::uint64_t flash_page = 256;
constexpr double pages = static_cast<double>(bitstream_size / flash_page);

// What one phase cost the emulated card.
struct Cost {
    std::uint64_t requests = 0;
    double virtual_seconds = 0;
    double flash_seconds = 0;  // erases and page programs, as the flash model charged them
    double real_seconds = 0;
};

template <class Operation>
Cost measure(emu::EmulatedCard& card, Operation&& operation) {
    auto& clock = emu::Emulator::instance().virtual_clock();
    const auto requests = card.registers().request_count();
    const auto virtual_start = clock.elapsed();
    const auto flash_start = card.qspi().flash().operations_time();
    const auto real_start = std::chrono::steady_clock::now();
    operation();
    return Cost{
        .requests = card.registers().request_count() - requests,
        .virtual_seconds = Seconds(clock.elapsed() - virtual_start).count(),
        .flash_seconds = Seconds(card.qspi().flash().operations_time() - flash_start).count(),
        .real_seconds = Seconds(std::chrono::steady_clock::now() - real_start).count(),
    };
}

void program_and_verify(benchmark::State& state) {
    auto& emulator = emu::Emulator::instance();
    emulator.install();
    emulator.use_virtual_time(true);
    vq::testing::TemporaryDirectory folder;
    const auto node = folder.path() / "velna0";
    emu::FactorySettings settings;
    settings.qspi_flash_size = static_cast<std::uint64_t>(state.range(0)) * mib;
    emu::EmulatedCard& card = emulator.create_card(node, settings);
    // Hundreds of millions of requests: count them, keep no log of them.
    card.registers().set_logging(false);
    card.qspi().flash().set_frame_logging(false);
    card.qspi().flash().set_timings(emu::N25qFlash::Timings{});

    const int fd = hal::open_device_node(node);
    if (fd < 0) throw std::runtime_error("cannot open the emulated card");
    Cost programming;
    Cost verifying;
    {
        const std::unique_ptr<VelnaHal> hal = make_velna_hal(fd);
        const auto image = vq::testing::bitfile(bitstream_size);

        for (auto _ : state) {
            programming = measure(card, [&] { hal->update_fpga("bench", image, FlashType::Primary, false); });
            verifying = measure(card, [&] { hal->verify_fpga(image, FlashType::Primary); });
            state.SetIterationTime(programming.virtual_seconds + verifying.virtual_seconds);
        }
    }
    emulator.remove_card(node);
    emulator.use_virtual_time(false);

    state.counters["program_requests_per_page"] = static_cast<double>(programming.requests) / pages;
    state.counters["verify_requests_per_page"] = static_cast<double>(verifying.requests) / pages;
    state.counters["program_virtual_s"] = programming.virtual_seconds;
    state.counters["verify_virtual_s"] = verifying.virtual_seconds;
    state.counters["flash_floor_s"] = programming.flash_seconds + verifying.flash_seconds;
    std::printf("%s\n",
                fmt::format("{} MiB flash, {} MiB bitstream ({} pages of 256 bytes):\n"
                            "  program: {} requests ({:.1f} per page), {:.1f} s virtual, flash floor {:.1f} s, "
                            "{:.0f} s real\n"
                            "  verify:  {} requests ({:.1f} per page), {:.1f} s virtual, flash floor {:.1f} s, "
                            "{:.0f} s real",
                            state.range(0), bitstream_size / mib, bitstream_size / flash_page, programming.requests,
                            static_cast<double>(programming.requests) / pages, programming.virtual_seconds,
                            programming.flash_seconds, programming.real_seconds, verifying.requests,
                            static_cast<double>(verifying.requests) / pages, verifying.virtual_seconds,
                            verifying.flash_seconds, verifying.real_seconds)
                    .c_str());
}
BENCHMARK(program_and_verify)->Arg(64)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
