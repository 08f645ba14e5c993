// The operations that change a card's image or state through the service object, on emulated cards:
// the updates walk every card in the device map's order and stop at the first that fails; resets
// reach the BMC and the datapath; a card being flashed holds only its own lock.

#include "service/api/velna_service_api.hpp"

#include "service/base/request_wait.hpp"
#include "service/hal/register_map.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/bitfile_error.hpp"
#include "service/hal/bmc_error.hpp"
#include "service/hal/clock.hpp"
#include "tests/api/service_fixture.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/gated_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_thread_lock.hpp"
#include "tests/support/register_events.hpp"
#include "tests/support/thrown_message.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using emu::BmcReboot;
using emu::FlashImage;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::size_t bitstream_size = 5000;
constexpr auto answer_bound = 30s;

class VelnaServiceControlTest : public testing::ServiceTest {
protected:
    void build_cards(std::size_t count) {
        build(count);
        // A whole-chip erase is polled once a millisecond; a short one keeps the updates quick.
        emu::N25qFlash::Timings timings;
        timings.bulk_erase = 20ms;
        for (const std::string& serial : serials()) flash(serial).set_timings(timings);
    }
    void TearDown() override {
        for (const std::string& serial : serials()) {
            EXPECT_THAT(card(serial).qspi().faults(), IsEmpty()) << serial;
            EXPECT_THAT(flash(serial).faults(), IsEmpty()) << serial;
            EXPECT_THAT(card(serial).bmc().faults(), IsEmpty()) << serial;
        }
        ServiceTest::TearDown();
    }

    emu::N25qFlash& flash(const std::string& serial) const { return card(serial).qspi().flash(); }
    std::vector<std::byte> primary_image(const std::string& serial) const {
        return flash(serial).contents(FlashImage::Primary, 0, bitstream_size);
    }
    VelnaState state(const std::string& serial) const { return manager->get_device(serial).second.get_state(); }
    // The request views its image, as a route's request views the upload: the image is kept here.
    UpdateRequest fpga_image(unsigned seed, bool verify) {
        const std::vector<std::byte>& image = images.emplace_back(testing::bitfile(bitstream_size, seed));
        return {.version = "VQ-2", .verify = verify, .type = FlashType::Primary, .image = image};
    }

    std::deque<std::vector<std::byte>> images;  // never moved while the test runs
};

TEST_F(VelnaServiceControlTest, AnFpgaUpdateProgramsEveryCardInTurnAndStopsAtTheFirstThatFails) {
    build_cards(3);
    const std::vector<std::string> order = serials();
    service->update_fpga(fpga_image(1, true));
    for (const std::string& serial : order) {
        EXPECT_EQ(primary_image(serial), testing::bitstream(bitstream_size, 1)) << serial;
        EXPECT_EQ(state(serial), VelnaState::NonOperational) << serial;
    }

    // The second card's flash does not take one byte of the next image, so its read-back fails. The
    // answer names that card, the card already written before it and the card not touched.
    flash(order[1]).fail_program_at(300);
    flash(order[2]).clear_frames();
    EXPECT_EQ(testing::thrown_message<BitfileError>([&] { service->update_fpga(fpga_image(2, true)); }),
              fmt::format("{}: Verification failed at address 0x0000012C; FPGA update done on {}; left untouched: {}",
                          order[1], order[0], order[2]));
    EXPECT_EQ(primary_image(order[0]), testing::bitstream(bitstream_size, 2));
    EXPECT_EQ(primary_image(order[2]), testing::bitstream(bitstream_size, 1));
    EXPECT_THAT(flash(order[2]).frames(), IsEmpty());
    for (const std::string& serial : order) EXPECT_TRUE(is_free(serial)) << serial;

    // A verification walks the same way: the first card matches, the second fails, the third is not
    // read. The same compare fails alike on any card: the answer says which card differs, and which
    // were compared.
    flash(order[0]).clear_frames();
    EXPECT_EQ(testing::thrown_message<BitfileError>([&] { service->verify_fpga(fpga_image(2, false)); }),
              fmt::format("{}: Verification failed at address 0x0000012C; FPGA verification done on {}; left "
                          "untouched: {}",
                          order[1], order[0], order[2]));
    EXPECT_THAT(flash(order[0]).frames(), Not(IsEmpty()));
    EXPECT_THAT(flash(order[2]).frames(), IsEmpty());
    for (const std::string& serial : order) EXPECT_TRUE(is_free(serial)) << serial;
}

// An image that no card could take (cut short, absent, or no .bit file) is refused before any card is
// locked or touched: the answer names no card as the one that failed and says that none was touched,
// on an update and on a compare alike.
TEST_F(VelnaServiceControlTest, AnImageNoCardCouldTakeNamesNoCardAndSaysNoneWasTouched) {
    build_cards(2);
    std::vector<std::byte> cut_short = testing::bitfile_header({}, 65536);
    const std::vector<std::byte> data = testing::bitstream(60000 - cut_short.size(), 3);
    cut_short.insert(cut_short.end(), data.begin(), data.end());
    const std::string text = "not an FPGA image\n";
    const std::vector<std::byte> no_bitfile(reinterpret_cast<const std::byte*>(text.data()),
                                            reinterpret_cast<const std::byte*>(text.data() + text.size()));
    struct Case {
        const char* what;
        std::span<const std::byte> image;
        std::string detail;
    };
    const Case cases[] = {
        {"cut short", cut_short,
         fmt::format("The bit stream holds {} bytes, but the file's header declares 65536 bytes; no card was touched",
                     data.size())},
        {"no file", {}, "Xilinx bit file header field length unexpected EOF: 0 != 2; no card was touched"},
        {"no .bit file", no_bitfile, "Xilinx bit file header field invalid: length != 9; no card was touched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& serial : serials()) flash(serial).clear_frames();
        const UpdateRequest request{.version = "VQ-3", .verify = true, .type = FlashType::Primary, .image = c.image};
        EXPECT_EQ(testing::thrown_message<BitfileError>([&] { service->update_fpga(request); }), c.detail);
        EXPECT_EQ(testing::thrown_message<BitfileError>([&] { service->verify_fpga(request); }), c.detail);
        for (const std::string& serial : serials()) {
            EXPECT_THAT(flash(serial).frames(), IsEmpty()) << serial;
            EXPECT_TRUE(is_free(serial)) << serial;
        }
    }
}

// An image longer than some card's flash is refused before the walk touches any card, also when the
// cards before the small one could take it: no card is left with another design than the others. The
// answer names every card too small, with its flash, and says that none was touched, on an update and on
// a compare alike.
TEST_F(VelnaServiceControlTest, AnImageLongerThanSomeCardsFlashIsRefusedBeforeAnyCardIsTouched) {
    build_cards(2);
    const std::vector<std::string> order = serials();
    constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
    struct Case {
        const char* what;
        std::uint64_t first_part;  // bytes
        std::uint64_t last_part;
        std::uint64_t bitstream;
        std::string detail;
    };
    const Case cases[] = {
        {"the last card smaller", 256 * mebibyte, 16 * mebibyte, 16 * mebibyte + 1,
         fmt::format("The bit stream of 16777217 bytes does not fit in the flash of {} (16777216 bytes, 128 Mbit); "
                     "no card was touched",
                     order[1])},
        {"both cards too small", 32 * mebibyte, 32 * mebibyte, 32 * mebibyte + 1,
         fmt::format("The bit stream of 33554433 bytes does not fit in the flashes of {} (33554432 bytes, 256 Mbit), "
                     "{} (33554432 bytes, 256 Mbit); no card was touched",
                     order[0], order[1])},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The service identifies a card's flash when it starts.
        flash(order[0]).change_part(c.first_part);
        flash(order[1]).change_part(c.last_part);
        rebuild();
        ASSERT_EQ(serials(), order);
        const auto length = static_cast<std::uint32_t>(c.bitstream);
        std::vector<std::byte> image = testing::bitfile_header({}, length);
        const std::vector<std::byte> data = testing::bitstream(length, 5);
        image.insert(image.end(), data.begin(), data.end());
        for (const std::string& serial : order) flash(serial).clear_frames();

        const UpdateRequest request{.version = "VQ-3", .verify = true, .type = FlashType::Primary, .image = image};
        EXPECT_EQ(testing::thrown_message<BitfileError>([&] { service->update_fpga(request); }), c.detail);
        EXPECT_EQ(testing::thrown_message<BitfileError>([&] { service->verify_fpga(request); }), c.detail);
        for (const std::string& serial : order) {
            EXPECT_THAT(flash(serial).frames(), IsEmpty()) << serial;
            EXPECT_TRUE(is_free(serial)) << serial;
        }
    }
}

TEST_F(VelnaServiceControlTest, APllUpdateWritesAndReadsBackEveryCardInTurnAndStopsAtTheFirstThatFails) {
    build_cards(3);
    const std::vector<std::string> order = serials();
    const std::vector<std::byte> first(64, std::byte{0x42});
    service->update_pll({.version = "0x42", .image = first});
    for (const std::string& serial : order) {
        const std::vector<std::byte> pll = card(serial).bmc().pll_image();
        EXPECT_EQ(std::vector(pll.begin(), pll.begin() + 64), first) << serial;
        EXPECT_EQ(state(serial), VelnaState::NonOperational) << serial;
    }

    const std::vector<std::byte> second(64, std::byte{0x17});
    card(order[1]).bmc().fail_pll_program_at(3);
    card(order[2]).bmc().clear_commands();
    EXPECT_EQ(testing::thrown_message<BMCFlashError>([&] { service->update_pll({.version = "0x17", .image = second}); }),
              "Failed to verify pll image");
    const std::vector<std::byte> kept_first = card(order[0]).bmc().pll_image();
    EXPECT_EQ(std::vector(kept_first.begin(), kept_first.begin() + 64), second);
    const std::vector<std::byte> untouched = card(order[2]).bmc().pll_image();
    EXPECT_EQ(std::vector(untouched.begin(), untouched.begin() + 64), first);
    EXPECT_THAT(card(order[2]).bmc().commands(), IsEmpty());
    for (const std::string& serial : order) EXPECT_TRUE(is_free(serial)) << serial;
}

TEST_F(VelnaServiceControlTest, AnUpdateOfAHostWithoutCardsDoesNothing) {
    build_cards(0);
    EXPECT_NO_THROW(service->update_fpga(fpga_image(1, true)));
    EXPECT_NO_THROW(service->verify_fpga(fpga_image(1, false)));
    EXPECT_NO_THROW(service->update_pll({.version = "0x42", .image = std::vector<std::byte>(64, std::byte{0x42})}));
}

TEST_F(VelnaServiceControlTest, TheFpgaResetsRebootOnlyTheirCardFromTheImageAsked) {
    build_cards(3);
    const std::vector<std::string> order = serials();
    for (const std::string& serial : order) service->report_cluster_state(serial, ClusterState::Operational);
    service->reset_fpga(order[0], 1003);
    service->reset_fpga_failsafe(order[1], 1000);

    // The delay goes to the BMC in milliseconds, rounded down to a multiple of 4, the image in bit 0.
    EXPECT_THAT(card(order[0]).bmc().reboots(), ElementsAre(BmcReboot{1000, FlashImage::Primary}));
    EXPECT_THAT(card(order[1]).bmc().reboots(), ElementsAre(BmcReboot{1001, FlashImage::Failsafe}));
    EXPECT_THAT(card(order[2]).bmc().reboots(), IsEmpty());
    EXPECT_EQ(state(order[0]), VelnaState::NonOperational);
    EXPECT_EQ(state(order[1]), VelnaState::NonOperational);
    EXPECT_EQ(state(order[2]), VelnaState::Operational);
}

// The datapath resets: the card's reset pulse, then new default memories and a new management stream.
TEST_F(VelnaServiceControlTest, TheDatapathResetsRebuildTheManagementStreamOnlyAfterTheirHardwareStep) {
    build_cards(2);
    const std::vector<std::string> order = serials();
    const auto reset_writes = [&](const std::string& serial) {
        std::vector<emu::RegisterEvent> writes;
        for (const auto& event : card(serial).registers().log()) {
            if (event.kind == emu::RegisterEvent::Kind::Write && event.offset == registers::cfg::SwReset::offset) {
                writes.push_back(event);
            }
        }
        return testing::describe(writes);
    };

    service->sw_reset(order[0]);
    EXPECT_THAT(reset_writes(order[0]), ElementsAre("write 0x8 = 0x6", "write 0x8 = 0x0"));
    EXPECT_THAT(reset_writes(order[1]), IsEmpty());
    EXPECT_EQ(mgmt_streams, 1);

    // The latency delay's last write fails: the datapath is not rebuilt.
    card(order[1]).registers().fail_offset(registers::gt::DelayActive::offset);
    EXPECT_THROW(service->gt_enable_latency_delay(order[1]), RegisterError);
    EXPECT_EQ(mgmt_streams, 1);
    EXPECT_TRUE(is_free(order[1]));

    card(order[1]).registers().clear_faults();
    service->gt_enable_latency_delay(order[1]);
    EXPECT_EQ(mgmt_streams, 2);
}

TEST_F(VelnaServiceControlTest, ACardBeingFlashedHoldsOnlyItsOwnLock) {
    build_cards(3);
    const std::vector<std::string> order = serials();
    testing::GatedClock clock(emu::Emulator::instance().virtual_clock());
    std::promise<void> done;
    std::thread flashing([&] {
        clock.gate_this_thread();
        try {
            service->update_fpga(fpga_image(1, true));
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    clock.wait_until_held();
    EXPECT_FALSE(is_free(order[0]));

    // Meanwhile the other cards, and the first card's health and cluster reports, answer.
    auto meanwhile = std::async(std::launch::async, [&] {
        EXPECT_EQ(service->get_device_info(order[1]).serial, order[1]);
        service->gt_get_lock(order[2]);
        service->report_cluster_state(order[0], ClusterState::Booting);
        EXPECT_EQ(service->get_status(order[0]).state, VelnaState::Calibrating);
        EXPECT_EQ(service->get_status().size(), 3u);
    });
    const bool answered = meanwhile.wait_for(answer_bound) == std::future_status::ready;
    // A locked operation on the card being flashed waits for the flash.
    auto locked = std::async(std::launch::async, [&] { return service->get_qsfp_status(order[0]); });
    EXPECT_EQ(locked.wait_for(100ms), std::future_status::timeout);

    clock.open();
    flashing.join();
    EXPECT_TRUE(answered) << "an operation waited for the card being flashed";
    meanwhile.get();
    EXPECT_NO_THROW(done.get_future().get());
    EXPECT_NO_THROW(locked.get());
    for (const std::string& serial : order) EXPECT_EQ(primary_image(serial), testing::bitstream(bitstream_size, 1));
}

// A stop while the first of three cards is being written: requests queued for that card are refused at
// once, having done nothing, while the flash goes on; the update finishes that card (written and
// verified) and touches no other, and its answer says which cards were done and which were not.
TEST_F(VelnaServiceControlTest, AStopDuringAnUpdateFinishesTheCardInProgressAndTouchesNoOther) {
    build_cards(3);
    const std::vector<std::string> order = serials();
    testing::GatedClock clock(emu::Emulator::instance().virtual_clock());
    for (const std::string& serial : order) flash(serial).clear_frames();
    testing::LogCapture log(spdlog::level::info);
    std::stop_source stopping;
    const RequestWait until_the_stop{.stop = stopping.get_token()};
    auto updating = std::async(std::launch::async, [&] {
        const RequestWaitScope wait(until_the_stop);
        clock.gate_this_thread();
        service->update_fpga(fpga_image(2, true));
    });
    clock.wait_until_held();
    const int streams_before = mgmt_streams.load();
    auto queued = std::async(std::launch::async, [&] {
        const RequestWaitScope wait(until_the_stop);
        service->sw_reset(order[0]);
    });
    ASSERT_EQ(queued.wait_for(100ms), std::future_status::timeout);

    stopping.request_stop();
    ASSERT_EQ(queued.wait_for(answer_bound), std::future_status::ready) << "the queued request waited for the flash";
    EXPECT_EQ(testing::thrown_message<ServiceStoppingError>([&] { queued.get(); }), "the service is stopping");
    EXPECT_EQ(mgmt_streams.load(), streams_before);
    EXPECT_EQ(updating.wait_for(0s), std::future_status::timeout);

    clock.open();
    ASSERT_EQ(updating.wait_for(answer_bound), std::future_status::ready);
    EXPECT_EQ(testing::thrown_message<ServiceStoppingError>([&] { updating.get(); }),
              fmt::format("the service is stopping: FPGA update done on {}; left untouched: {}, {}", order[0], order[1],
                          order[2]));
    EXPECT_EQ(primary_image(order[0]), testing::bitstream(bitstream_size, 2));
    // The verification asked for is done, the stop notwithstanding: the card is read back.
    EXPECT_THAT(log.lines_at("info"), Contains("[" + order[0] + "]: Image verified successfully"));
    EXPECT_EQ(state(order[0]), VelnaState::NonOperational);
    for (const std::string& serial : {order[1], order[2]}) EXPECT_THAT(flash(serial).frames(), IsEmpty()) << serial;
    // Nothing begins after the stop, on a free card too.
    const RequestWaitScope wait(until_the_stop);
    EXPECT_THROW(service->get_qsfp_status(order[2]), ServiceStoppingError);
    EXPECT_THROW(service->update_fpga(fpga_image(3, false)), ServiceStoppingError);
    EXPECT_THAT(flash(order[2]).frames(), IsEmpty());
    for (const std::string& serial : order) EXPECT_TRUE(is_free(serial)) << serial;
}

// A walk gives each card after the first a budget of its own from where it reaches the card: an update
// whose first card took longer than the whole budget (minutes a card at full size) waits out a brief
// hold on the second card (a datapath reset) that came after the budget had run out, and updates both.
TEST_F(VelnaServiceControlTest, AWalkWaitsForEachLaterCardWithinABudgetOfItsOwn) {
    build_cards(2);
    const std::vector<std::string> order = serials();
    testing::GatedClock clock(emu::Emulator::instance().virtual_clock());
    // The budget is long, a hang guard for the second card's wait, and had run out when the request came.
    const RequestWait spent{.budget = answer_bound,
                            .counted_from = std::chrono::steady_clock::now() - 2 * answer_bound};
    auto updating = std::async(std::launch::async, [&] {
        const RequestWaitScope wait(spent);
        clock.gate_this_thread();
        service->update_fpga(fpga_image(2, true));
    });
    clock.wait_until_held();
    testing::OtherThreadLock resetting(manager->get_device(order[1]).first, "datapath reset");

    clock.open();
    bool first_done = false;
    for (const auto guard = std::chrono::steady_clock::now() + answer_bound;
         !(first_done = is_free(order[0])) && std::chrono::steady_clock::now() < guard;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(first_done);
    // Past the first card the walk waits for the second instead of giving up at once.
    EXPECT_EQ(updating.wait_for(100ms), std::future_status::timeout);
    resetting.release();
    ASSERT_EQ(updating.wait_for(answer_bound), std::future_status::ready);
    EXPECT_NO_THROW(updating.get());
    for (const std::string& serial : order) EXPECT_EQ(primary_image(serial), testing::bitstream(bitstream_size, 2));
}

// The caller's limit ends every card's wait, however fresh its budget: a walk never outlasts its caller.
// The limit has been reached when the walk begins, and the budget would outlast the test: the answer
// comes while the second card is still held, or the walk waited for it past the caller's limit.
TEST_F(VelnaServiceControlTest, AWalkWaitsForNoCardPastTheCallersLimit) {
    build_cards(2);
    const std::vector<std::string> order = serials();
    const UpdateRequest image = fpga_image(2, false);
    // Before the hold: a way out of the test releases the card before it waits for the walk.
    std::future<void> updating;
    testing::OtherThreadLock resetting(manager->get_device(order[1]).first, "datapath reset");
    const auto now = std::chrono::steady_clock::now();
    updating = std::async(std::launch::async, [&, now] {
        const RequestWaitScope wait({.budget = std::chrono::hours(1), .counted_from = now, .caller_limit = now});
        service->update_fpga(image);
    });
    ASSERT_EQ(updating.wait_for(answer_bound), std::future_status::ready)
        << "the walk waited for the held card past the caller's limit";
    EXPECT_EQ(testing::thrown_message<CardBusyError>([&] { updating.get(); }),
              fmt::format("card {} is busy: datapath reset in progress; FPGA update done on {}; left untouched: {}",
                          order[1], order[0], order[1]));
    EXPECT_EQ(primary_image(order[0]), testing::bitstream(bitstream_size, 2));
}

// A request with a deadline (the internal API's budget) behind a card held past it hears what holds the
// card, and its operation does not happen; one without a deadline (a person's request on TCP) waits.
TEST_F(VelnaServiceControlTest, ARequestOutOfTimeHearsWhatHoldsTheCardAndOneWithoutADeadlineWaits) {
    build_cards(2);
    const std::vector<std::string> order = serials();
    testing::GatedClock clock(emu::Emulator::instance().virtual_clock());
    std::thread updating([&] {
        clock.gate_this_thread();
        service->update_fpga(fpga_image(2, false));
    });
    clock.wait_until_held();
    const int streams_before = mgmt_streams.load();
    {
        const RequestWaitScope wait({.budget = 50ms, .counted_from = std::chrono::steady_clock::now()});
        EXPECT_EQ(testing::thrown_message<CardBusyError>([&] { service->sw_reset(order[0]); }),
                  fmt::format("card {} is busy: FPGA update in progress", order[0]));
        // A walk over all cards refused at its first card has touched none.
        EXPECT_EQ(testing::thrown_message<CardBusyError>([&] { service->verify_fpga(fpga_image(2, false)); }),
                  fmt::format("card {} is busy: FPGA update in progress; FPGA verification done on no card; left "
                              "untouched: {}, {}",
                              order[0], order[0], order[1]));
    }
    EXPECT_EQ(mgmt_streams.load(), streams_before);
    auto waits = std::async(std::launch::async, [&] { service->sw_reset(order[0]); });
    EXPECT_EQ(waits.wait_for(100ms), std::future_status::timeout);
    clock.open();
    updating.join();
    ASSERT_EQ(waits.wait_for(answer_bound), std::future_status::ready);
    waits.get();
    EXPECT_EQ(mgmt_streams.load(), streams_before + 1);
}

}  // namespace
}  // namespace vq
