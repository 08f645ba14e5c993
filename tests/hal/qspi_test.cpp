#include "service/hal/qspi.hpp"

#include "service/hal/bmc.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/clock.hpp"
#include "service/hal/qspi_error.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/thrown_message.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace vq {
namespace {

using emu::FlashImage;
using emu::RegisterEvent;
using hal::FlashInfo;
using hal::qspi::MicronCommands;
using hal::qspi::QSPI;
using hal::qspi::QspiRegisters;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Frame = std::vector<std::uint8_t>;
const Frame status_poll{0x05, 0x00};

// A flash's frames with each run of status polls counted once, so that a sequence does not depend on
// how long the flash stayed busy.
std::vector<Frame> without_repeated_polls(const std::vector<Frame>& frames) {
    std::vector<Frame> squeezed;
    for (const Frame& frame : frames) {
        if (frame == status_poll && !squeezed.empty() && squeezed.back() == status_poll) continue;
        squeezed.push_back(frame);
    }
    return squeezed;
}

std::vector<std::byte> pattern(std::size_t length, unsigned seed) {
    std::vector<std::byte> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>((i * 7 + seed * 31 + 1) & 0xFF);
    return bytes;
}

// The core accesses behind the register log: each strobe starts the access held in 0x118/0x11C.
struct CoreAccess {
    bool read;
    std::uint32_t core_register;
    std::uint32_t value;  // written, or read back through 0x120
    bool operator==(const CoreAccess&) const = default;
};

std::vector<CoreAccess> core_accesses(const std::vector<RegisterEvent>& log) {
    std::vector<CoreAccess> accesses;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    for (const RegisterEvent& event : log) {
        if (event.kind == RegisterEvent::Kind::Write && event.offset == 0x118) low = event.value;
        if (event.kind == RegisterEvent::Kind::Write && event.offset == 0x11C) high = event.value;
        if (event.kind == RegisterEvent::Kind::Write && event.offset == 0x114) {
            accesses.push_back({(high >> 31) != 0, high & 0x7FFFFFFF, low});
        }
        if (event.kind == RegisterEvent::Kind::Read && event.offset == 0x120) accesses.back().value = event.value;
    }
    return accesses;
}

std::string what_of(const std::function<void()>& operation) { return testing::thrown_message<QSPIError>(operation); }

class QspiTest : public testing::EmulatedCardTest {
protected:
    void SetUp() override {
        EmulatedCardTest::SetUp();
        registers = hal::make_registers_accessor(fd);
        qspi = std::make_unique<QSPI>(*registers);
        bmc = std::make_unique<hal::bmc::BMC>(*registers);
    }

    void TearDown() override {
        if (expect_clean_protocol) {
            EXPECT_THAT(card->qspi().faults(), IsEmpty());
            EXPECT_THAT(card->qspi().flash().faults(), IsEmpty());
            EXPECT_THAT(card->bmc().faults(), IsEmpty());
        }
        EmulatedCardTest::TearDown();
    }

    emu::N25qFlash& flash() { return card->qspi().flash(); }

    std::unique_ptr<registers::Accessor> registers;
    std::unique_ptr<QSPI> qspi;
    std::unique_ptr<hal::bmc::BMC> bmc;
    bool expect_clean_protocol = true;
};

TEST_F(QspiTest, CoreRegistersGoThroughTheWindowOneAccessWordAtATime) {
    qspi->write_register(QspiRegisters::SPICR, 0x66);
    EXPECT_EQ(qspi->read_register(QspiRegisters::SPISR), 0x5u);  // both FIFOs empty
    EXPECT_THAT(card->registers().log(),
                ElementsAre(RegisterEvent::write(0x118, 0x66), RegisterEvent::write(0x11C, 0x60),
                            RegisterEvent::write(0x114, 1), RegisterEvent::read(0x124, 0x80000000),
                            RegisterEvent::write(0x118, 0), RegisterEvent::write(0x11C, 0x80000064),
                            RegisterEvent::write(0x114, 1), RegisterEvent::read(0x124, 0x80000000),
                            RegisterEvent::read(0x120, 0x5)));

    // A slow window: a read is waited for while its status shows it running, by bit 30 or by bit 29,
    // and taken at once when the status shows neither running nor done.
    card->qspi().set_window_latency(2);
    struct Slow {
        std::uint32_t running;                // what the window shows while the read runs
        std::vector<std::uint32_t> statuses;  // what the driver reads before it takes the value
    };
    for (const auto& [running, statuses] : {Slow{1u << 30, {0x40000000, 0x40000000, 0x80000000}},
                                            Slow{1u << 29, {0x20000000, 0x20000000, 0x80000000}},
                                            Slow{0, {0}}}) {
        card->registers().clear_log();
        card->qspi().set_read_running_status(running);
        EXPECT_EQ(qspi->read_register(QspiRegisters::SPISSR), 0xFFFFFFFFu);
        std::vector<RegisterEvent> expected{RegisterEvent::write(0x118, 0), RegisterEvent::write(0x11C, 0x80000070),
                                            RegisterEvent::write(0x114, 1)};
        for (const std::uint32_t status : statuses) expected.push_back(RegisterEvent::read(0x124, status));
        expected.push_back(RegisterEvent::read(0x120, 0xFFFFFFFF));
        EXPECT_THAT(card->registers().log(), ElementsAreArray(expected));
    }
}

TEST_F(QspiTest, AWindowAccessThatNeverEndsTimesOutAfterTenSeconds) {
    EXPECT_EQ(qspi->read_register(QspiRegisters::SPISSR), 0xFFFFFFFFu);
    card->qspi().stall_window(true);
    card->set_request_cost(1ms);  // so that ten seconds of polling are a few thousand requests
    struct Case {
        bool read;
        std::uint32_t running;  // what the status of a read shows
        const char* message;
    };
    for (const auto& [read, running, message] :
         {Case{true, 1u << 30, "QSPI Timed out while running QSPI_AXIRead"},
          Case{true, 1u << 29, "QSPI Timed out while running QSPI_AXIRead"},
          Case{false, 1u << 30, "QSPI Timed out while running QSPI_AXIWrite"}}) {
        card->qspi().set_read_running_status(running);
        const auto start = hal::clock().now();
        EXPECT_EQ(what_of([&] {
                      if (read) {
                          qspi->read_register(QspiRegisters::SPISR);
                      } else {
                          qspi->write_register(QspiRegisters::SPICR, 0x66);
                      }
                  }),
                  message);
        const auto waited = hal::clock().now() - start;
        EXPECT_GT(waited, 10s);
        EXPECT_LT(waited, 10s + 10ms);
    }

    // A read whose status shows neither running nor done is not waited for, even if it never ends: the
    // driver takes what 0x120 holds, here the value of the read before.
    card->qspi().set_read_running_status(0);
    card->registers().clear_log();
    EXPECT_EQ(qspi->read_register(QspiRegisters::SPISR), 0xFFFFFFFFu);
    EXPECT_THAT(card->registers().log(),
                ElementsAre(RegisterEvent::write(0x118, 0), RegisterEvent::write(0x11C, 0x80000064),
                            RegisterEvent::write(0x114, 1), RegisterEvent::read(0x124, 0),
                            RegisterEvent::read(0x120, 0xFFFFFFFF)));
}

TEST_F(QspiTest, ATransactionQueuesItsFrameThenClocksItWithTheFlashSelected) {
    qspi->enable_flash_write();

    const auto accesses = core_accesses(card->registers().log());
    EXPECT_THAT(accesses, ElementsAre(CoreAccess{true, 0x60, 0x180},    // control, inhibit set
                                      CoreAccess{false, 0x60, 0x1E6},   // enable, master, FIFO resets
                                      CoreAccess{false, 0x68, 0x06},    // the frame
                                      CoreAccess{false, 0x70, 0},       // select the flash
                                      CoreAccess{true, 0x60, 0x186},    //
                                      CoreAccess{false, 0x60, 0x86},    // inhibit off: transfer
                                      CoreAccess{true, 0x64, 0x4},      // transmit FIFO empty
                                      CoreAccess{true, 0x60, 0x86},     //
                                      CoreAccess{false, 0x60, 0x186},   // inhibit on
                                      CoreAccess{false, 0x70, 1}));     // deselect: the flash acts
    EXPECT_THAT(flash().frames(), ElementsAre(Frame{0x06}));
}

TEST_F(QspiTest, ALongFrameIsWaitedForUntilTheCoreHasSentItAll) {
    const auto bytes = pattern(128, 5);
    std::vector<std::byte> read(128);
    for (const bool program : {true, false}) {
        SCOPED_TRACE(program ? "program" : "read");
        card->registers().clear_log();
        if (program) {
            qspi->write_flash(0x100, bytes.data(), bytes.size());
        } else {
            qspi->read_flash(0x100, read.data(), read.size());
        }

        // Between the frame's start (inhibit off) and anything else, the driver reads only the core's
        // status: while both FIFOs hold bytes, then once more when the transmit FIFO has drained.
        const auto accesses = core_accesses(card->registers().log());
        const auto start = std::ranges::find_if(accesses.rbegin(), accesses.rend(), [](const CoreAccess& access) {
            return !access.read && access.core_register == 0x60 && (access.value & 0x100) == 0;
        });
        ASSERT_NE(start, accesses.rend());
        std::vector<std::uint32_t> polled;
        for (auto access = start.base(); access != accesses.end() && access->core_register == 0x64; ++access) {
            polled.push_back(access->value);
        }
        ASSERT_GT(polled.size(), 10u);  // a frame of 132 or 136 bytes is on the bus for a while
        EXPECT_EQ(std::ranges::count(polled, 0u), std::ssize(polled) - 1);
        EXPECT_EQ(polled.back(), 0x4u);  // transmit FIFO empty; the receive FIFO holds the frame's answer
    }
    EXPECT_EQ(read, bytes);
}

// With register requests faster than a byte on the bus, the first status read comes before the first
// byte is through: both FIFOs' empty bits cannot yet say the frame is done, only the transmit one can.
TEST_F(QspiTest, AFrameIsWaitedForEvenWhenTheStatusIsReadBeforeTheBusHasStarted) {
    card->set_request_cost(100ns);
    EXPECT_EQ(qspi->read_flash_info(), (FlashInfo{128, 65536, 1024, 64u << 20, 0}));
}

TEST_F(QspiTest, ATransferThatNeverEndsTimesOutAndLeavesTheCoreReadyForTheNextFrame) {
    card->qspi().stall_transfer(true);
    card->set_request_cost(1ms);  // so that ten seconds of polling are a few thousand requests
    const auto start = hal::clock().now();
    EXPECT_EQ(what_of([&] { qspi->read_status_register(); }), "QSPI Timed out while running QSPI transfer");
    const auto waited = hal::clock().now() - start;
    EXPECT_GT(waited, 10s);
    EXPECT_LT(waited, 10s + 100ms);  // the frame's setup and clean-up take a few accesses of 5 ms

    // The stalled frame is over: the flash is deselected and nothing is left in the FIFOs.
    EXPECT_FALSE(flash().selected());
    EXPECT_EQ(qspi->read_register(QspiRegisters::SPISR), 0x5u);
    card->qspi().stall_transfer(false);
    qspi->enable_flash_write();
    EXPECT_THAT(flash().frames(), ElementsAre(Frame{0x05}, Frame{0x06}));
}

TEST_F(QspiTest, IdentificationGivesTheGeometryOfTheCapacityCode) {
    EXPECT_EQ(qspi->read_flash_info(), (FlashInfo{128, 65536, 1024, 64u << 20, 0}));
    EXPECT_EQ(without_repeated_polls(flash().frames()), (std::vector<Frame>{status_poll, {0x9F, 0, 0, 0}}));

    flash().set_identification(0x20, 0xBB, 0x21);
    EXPECT_EQ(qspi->read_flash_info(), (FlashInfo{128, 65536, 2048, 128u << 20, 0}));

    struct Refused {
        std::uint8_t manufacturer, memory_type, capacity;
        const char* message;
    };
    for (const auto& [manufacturer, memory_type, capacity, message] :
         {Refused{0xC2, 0xBA, 0x20, "Invalid flash manufacturer ID"},
          Refused{0x20, 0xBC, 0x20, "Invalid Micron flash memory type"},
          Refused{0x20, 0xBA, 0x1A, "Invalid flash size/capacity read via QSPI"}}) {
        flash().set_identification(manufacturer, memory_type, capacity);
        EXPECT_EQ(what_of([&] { qspi->read_flash_info(); }), message);
    }
}

TEST_F(QspiTest, TheCardsFlashSizeDecidesTheGeometry) {
    for (const std::uint32_t mebibytes : {16u, 256u}) {
        emu::FactorySettings settings;
        settings.qspi_flash_size = std::uint64_t{mebibytes} << 20;
        card = &emu::Emulator::instance().create_card(node, settings);
        EXPECT_EQ(qspi->read_flash_info(), (FlashInfo{128, 65536, mebibytes * 16, mebibytes << 20, 0}));
    }
}

TEST_F(QspiTest, ProgramAndReadRoundTripOnTheImageTheBmcSelects) {
    const std::uint32_t address = 0x01020380;  // above 16 MiB: needs the extended address register
    const auto primary = pattern(128, 1);
    const auto failsafe = pattern(100, 2);
    std::vector<std::byte> read(128);

    bmc->set_primary_flash();
    flash().clear_frames();
    EXPECT_EQ(qspi->write_flash(address, primary.data(), primary.size()), 128u);
    Frame program{0x32, 0x02, 0x03, 0x80};
    for (const std::byte b : primary) program.push_back(std::to_integer<std::uint8_t>(b));
    EXPECT_EQ(without_repeated_polls(flash().frames()),
              (std::vector<Frame>{status_poll, {0x06}, {0x06}, {0xC5, 0x01}, {0x06}, status_poll, program}));

    flash().clear_frames();
    EXPECT_EQ(qspi->read_flash(address, read.data(), read.size()), 128u);
    EXPECT_EQ(read, primary);
    Frame fast_read(136, 0);
    fast_read[0] = 0x6B;
    fast_read[1] = 0x02;
    fast_read[2] = 0x03;
    fast_read[3] = 0x80;
    EXPECT_EQ(without_repeated_polls(flash().frames()),
              (std::vector<Frame>{status_poll, {0x06}, {0xC5, 0x01}, status_poll, fast_read}));

    bmc->set_failsafe_flash();
    EXPECT_EQ(qspi->write_flash(address, failsafe.data(), failsafe.size()), 100u);
    std::vector<std::byte> short_read(100);
    EXPECT_EQ(qspi->read_flash(address, short_read.data(), short_read.size()), 100u);
    EXPECT_EQ(short_read, failsafe);

    bmc->set_primary_flash();
    std::ranges::fill(read, std::byte{0});
    qspi->read_flash(address, read.data(), read.size());
    EXPECT_EQ(read, primary);

    // Each image holds its own bytes, and nothing outside them changed.
    EXPECT_EQ(flash().contents(FlashImage::Primary, address, 128), primary);
    auto failsafe_page = failsafe;
    failsafe_page.resize(128, std::byte{0xFF});
    EXPECT_EQ(flash().contents(FlashImage::Failsafe, address, 128), failsafe_page);
    EXPECT_EQ(flash().contents(FlashImage::Primary, address - 128, 128), std::vector<std::byte>(128, std::byte{0xFF}));
}

TEST_F(QspiTest, ProgrammingOnlyClearsBitsAndASectorEraseSetsThemAgain) {
    const std::vector<std::byte> low_nibbles(128, std::byte{0x0F});
    const std::vector<std::byte> high_nibbles(128, std::byte{0xF0});
    const std::uint32_t sector = 0x10000;
    std::vector<std::byte> read(128);
    for (const FlashImage image : {FlashImage::Primary, FlashImage::Failsafe}) {
        const FlashImage other = image == FlashImage::Primary ? FlashImage::Failsafe : FlashImage::Primary;
        if (image == FlashImage::Primary) {
            bmc->set_primary_flash();
        } else {
            bmc->set_failsafe_flash();
        }
        flash().write_contents(other, sector + 0x80, low_nibbles);
        qspi->write_flash(sector + 0x80, low_nibbles.data(), low_nibbles.size());
        qspi->write_flash(sector + 0x80, high_nibbles.data(), high_nibbles.size());
        qspi->write_flash(2 * sector, low_nibbles.data(), low_nibbles.size());
        qspi->read_flash(sector + 0x80, read.data(), read.size());
        EXPECT_EQ(read, std::vector<std::byte>(128, std::byte{0x00}));

        flash().clear_frames();
        qspi->sector_erase(sector + 0x1234);
        EXPECT_EQ(without_repeated_polls(flash().frames()),
                  (std::vector<Frame>{status_poll, {0x06}, status_poll, {0x06}, {0xB7}, status_poll,
                                      {0xD8, 0x00, 0x01, 0x12, 0x34}, status_poll, {0x06}, {0xE9}, status_poll}));
        EXPECT_FALSE(flash().four_byte_addressing());
        qspi->read_flash(sector + 0x80, read.data(), read.size());
        EXPECT_EQ(read, std::vector<std::byte>(128, std::byte{0xFF}));
        qspi->read_flash(2 * sector, read.data(), read.size());
        EXPECT_EQ(read, low_nibbles);  // the next sector keeps its bytes
        EXPECT_EQ(flash().contents(other, sector + 0x80, 128), low_nibbles);  // and so does the other image
    }
}

TEST_F(QspiTest, MoreThan128BytesAreRefusedAndReadsAlwaysFetch128) {
    std::vector<std::byte> buffer(129);
    EXPECT_EQ(what_of([&] { qspi->read_flash(0, buffer.data(), 129); }), "Invalid size to write");
    EXPECT_EQ(what_of([&] { qspi->write_flash(0, buffer.data(), 129); }), "Invalid size to write");
    EXPECT_EQ(card->registers().request_count(), 0u);

    EXPECT_EQ(qspi->read_flash(0, buffer.data(), 0), 0u);
    ASSERT_FALSE(flash().frames().empty());
    EXPECT_EQ(flash().frames().back().size(), 136u);
    EXPECT_EQ(qspi->write_flash(0, buffer.data(), 3), 3u);
    EXPECT_EQ(flash().frames().back().size(), 7u);
}

TEST_F(QspiTest, ASmallFlashIsErasedWholeInOneBulkErase) {
    const auto bytes = pattern(128, 3);
    const std::uint32_t last_page = (64u << 20) - 128;
    bmc->set_failsafe_flash();
    qspi->write_flash(0, bytes.data(), bytes.size());
    bmc->set_primary_flash();
    qspi->write_flash(0, bytes.data(), bytes.size());
    qspi->write_flash(last_page, bytes.data(), bytes.size());

    flash().clear_frames();
    const auto start = hal::clock().now();
    ::testing::internal::CaptureStdout();
    qspi->erase_flash(qspi->read_flash_info());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(hal::clock().now() - start, emu::N25qFlash::Timings{}.bulk_erase);
    auto frames = without_repeated_polls(flash().frames());
    EXPECT_EQ(std::vector<Frame>(frames.end() - 4, frames.end()),
              (std::vector<Frame>{status_poll, {0x06}, {0xC7}, status_poll}));

    const std::vector<std::byte> erased(128, std::byte{0xFF});
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0, 128), erased);
    EXPECT_EQ(flash().contents(FlashImage::Primary, last_page, 128), erased);
    EXPECT_EQ(flash().contents(FlashImage::Failsafe, 0, 128), bytes);  // the other image is left alone
}

TEST_F(QspiTest, ALargeFlashIsErasedSectorBySectorWithAProgressLine) {
    emu::N25qFlash::Timings quick;
    quick.sector_erase = 2ms;  // the steps matter here, not the erase time
    flash().set_timings(quick);
    const auto bytes = pattern(128, 4);
    qspi->write_flash(0xA0000, bytes.data(), bytes.size());
    qspi->write_flash(0xB0000, bytes.data(), bytes.size());

    // The geometry of a 128 MiB part, cut to its first eleven sectors.
    const FlashInfo eleven_sectors{128, 65536, 11, 128u << 20, 0};
    flash().clear_frames();
    ::testing::internal::CaptureStdout();
    qspi->erase_flash(eleven_sectors);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed.starts_with("Erasing sector 1 @ 0x0\nErasing sector 2 @ 0x10000\n")) << printed;
    EXPECT_TRUE(printed.ends_with("Erasing sector 10 @ 0x90000\nErasing sector 11 @ 0xa0000\n")) << printed;
    const auto frames = flash().frames();
    EXPECT_EQ(std::ranges::count_if(frames, [](const Frame& frame) { return frame[0] == 0xD8; }), 11);
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0xA0000, 128), std::vector<std::byte>(128, std::byte{0xFF}));
    EXPECT_EQ(flash().contents(FlashImage::Primary, 0xB0000, 128), bytes);
}

TEST_F(QspiTest, AFlashThatNeverBecomesReadyEndsInATimeout) {
    flash().set_stuck_busy(true);
    const auto start = hal::clock().now();
    EXPECT_EQ(what_of([&] { qspi->wait_flash_ready(1000); }), "QSPI Timed out while running wait_flash_ready");
    EXPECT_EQ(flash().frames().size(), 1001u);
    EXPECT_GT(hal::clock().now() - start, 1s);

    flash().clear_frames();
    EXPECT_EQ(what_of([&] { qspi->wait_flash_ready(0); }), "QSPI Timed out while running wait_flash_ready");
    EXPECT_EQ(flash().frames().size(), 1u);

    // Programming waits for the previous program without a pause, but not for ever.
    std::vector<std::byte> bytes(128);
    flash().clear_frames();
    EXPECT_EQ(what_of([&] { qspi->write_flash(0, bytes.data(), bytes.size()); }),
              "QSPI Timed out while running write_flash");
    EXPECT_EQ(flash().frames().size(), 1001u);
    EXPECT_EQ(what_of([&] { qspi->erase_flash(qspi->read_flash_info()); }),
              "QSPI Timed out while running wait_flash_ready");
}

}  // namespace
}  // namespace vq
