// What a stop says it still finishes, on emulated cards in virtual time: a card held in its FPGA update
// or compare says how long its flash may still take, counted from the work's start; a card held for
// anything else says what; no card held, that nothing is.

#include "service/app/stop_report.hpp"

#include "tests/api/service_fixture.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/gated_clock.hpp"
#include "tests/support/other_thread_lock.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What the tests give a hang. The update walks two cards, one of them erased sector by sector with a
// console line a sector, which a busy machine stretches to a minute and more.
constexpr auto a_hang = 300s;

class StopReportTest : public testing::ServiceTest {
protected:
    emu::N25qFlash& flash(const std::string& serial) const { return card(serial).qspi().flash(); }

    // Runs `operation` on a thread of its own, held at its first sleep until `gate` opens; returns once it
    // is held.
    template <class Operation>
    std::future<void> hold(testing::GatedClock& gate, Operation operation) {
        auto running = std::async(std::launch::async, [&gate, operation] {
            gate.gate_this_thread();
            operation();
        });
        gate.wait_until_held();
        return running;
    }

    const std::vector<std::byte> image = testing::bitfile(5000, 1);
};

TEST_F(StopReportTest, AnFpgaUpdateSaysHowLongItsFlashMayStillTakeFromItsStart) {
    build(2);
    const std::vector<std::string> order = serials();
    // The card is made a 1 Gbit part, which the service identifies at its start; its emulated erase is
    // short, so that the update ends quickly once let go: the bound counts the part's typical times.
    flash(order[0]).change_part(std::uint64_t{128} << 20);
    emu::N25qFlash::Timings quick;
    quick.sector_erase = 1ms;
    flash(order[0]).set_timings(quick);
    rebuild();
    emu::VirtualClock& time = emu::Emulator::instance().virtual_clock();

    testing::GatedClock gate(time);
    auto updating = hold(gate, [&] {
        service->update_fpga({.version = "VQ-2", .verify = true, .type = FlashType::Primary, .image = image});
    });
    testing::OtherThreadLock resetting(manager->get_device(order[1]).first, "datapath reset");
    // The whole flash erased sector by sector (2048 sectors of 0.701 s), the image's 40 chunks written and
    // read back: 23.9 minutes.
    EXPECT_THAT(stop_report(*manager),
                ElementsAre(fmt::format("Stopping: finishing the FPGA update of {}, which may take up to 24 minutes "
                                        "more (1 Gbit flash)",
                                        order[0]),
                            fmt::format("Stopping: finishing the datapath reset of {}", order[1])));
    time.advance(10min);
    EXPECT_THAT(stop_report(*manager).at(0),
                fmt::format("Stopping: finishing the FPGA update of {}, which may take up to 14 minutes more (1 Gbit "
                            "flash)",
                            order[0]));
    time.advance(14min);
    EXPECT_THAT(stop_report(*manager).at(0),
                fmt::format("Stopping: finishing the FPGA update of {}, which has taken longer than the 24 minutes "
                            "expected (1 Gbit flash)",
                            order[0]));

    resetting.release();
    gate.open();
    ASSERT_EQ(updating.wait_for(a_hang), std::future_status::ready);
    updating.get();
    EXPECT_THAT(stop_report(*manager), ElementsAre("Stopping: nothing is in progress"));
}

// A compare reads the image back and erases nothing: on a 512 Mbit card, 40 chunks of the image.
TEST_F(StopReportTest, AnFpgaCompareCountsOnlyItsReadBack) {
    build(1);
    const std::string serial = serials().at(0);
    service->update_fpga({.version = "VQ-2", .verify = false, .type = FlashType::Primary, .image = image});
    // A flash that stays busy makes the compare's first read wait, and so sleep, where the gate holds it.
    flash(serial).set_stuck_busy(true);
    testing::GatedClock gate(emu::Emulator::instance().virtual_clock());
    auto comparing = hold(gate, [&] {
        service->verify_fpga({.version = "VQ-2", .type = FlashType::Primary, .image = image});
    });
    flash(serial).set_stuck_busy(false);
    EXPECT_THAT(stop_report(*manager),
                ElementsAre(fmt::format("Stopping: finishing the FPGA verification of {}, which may take up to 1 "
                                        "minute more (512 Mbit flash)",
                                        serial)));
    gate.open();
    ASSERT_EQ(comparing.wait_for(a_hang), std::future_status::ready);
    comparing.get();
}

}  // namespace
}  // namespace vq
