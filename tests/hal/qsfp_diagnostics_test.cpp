/*
 * Compares the log lines of QSFP::diagnostic() with the memory of an emulated module, whose bytes
 * the tests poke first. The fixture swaps spdlog's default logger for one that writes to a ring
 * buffer, lines() reads that buffer back, and TearDown restores the old logger. The tests cover a
 * full dump, a dump with another page selected, and a read that fails midway.
 */
#include "service/hal/qsfp.hpp"

#include "service/hal/i2c_error.hpp"
#include "tests/hal/qsfp_fixture.hpp"

#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace vq {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class QsfpDiagnosticsTest : public testing::QsfpCardTest {
protected:
    void SetUp() override {
        QsfpCardTest::SetUp();
        // The default logger is process-wide. It is saved before the swap, because without the
        // restore later tests would log into this fixture's sink.
        previous = spdlog::default_logger();
        // The ring drops its oldest messages when full. A dump is 47 lines, so 256 leaves room and
        // the heading stays at the front.
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        // Message text only: a timestamp or level would defeat the exact comparisons.
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    void TearDown() override {
        spdlog::set_default_logger(previous);
        QsfpCardTest::TearDown();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> logged = sink->last_formatted();
        // The sink's formatter ends each message with the platform's line ending. Only that is
        // stripped, so trailing spaces and NUL bytes of module strings survive for comparison.
        for (auto& line : logged) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return logged;
    }

    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST_F(QsfpDiagnosticsTest, TheDumpDecodesTheWholeMap) {
    auto& m = module(0);
    // The two bytes form a signed big-endian count of 1/256 degree: 0xFF80 is -128, and -128 / 256
    // = -0.5.
    m.poke(0, 22, 0xFF);  // -0.5 C
    m.poke(0, 23, 0x80);
    // Byte 86 opens the twelve-byte Control line, so byte 93 shows up as its eighth pair of
    // digits.
    m.poke(0, 86, 0x05);
    m.poke(0, 93, 0x01);
    // First of the seven bytes on the masks line.
    m.poke(0, 100, 0xAB);
    // Stored as 0x12, 0x34 and printed in hex with the second byte first, hence 3412.
    m.poke(0, 188, 0x12);  // read as a little-endian wavelength
    m.poke(0, 189, 0x34);

    QSFP(QSFP::first_cage_base, *accessor).diagnostic();

    EXPECT_THAT(lines(), ElementsAreArray(std::vector<std::string>{
                             "QSFP: 0x900000",
                             "Identifier: 11",
                             "Status",
                             "    reserved: 8",
                             "    intl_data_not_ready: 0",
                             "Interrupt Flags: " + std::string(38, '0'),
                             "Module Monitors",
                             "    Temperature: -0.5C",
                             "    Supply Voltage: 3.3V",
                             "Channel Monitors",
                             "    RX power[0]: 1996",
                             "    RX power[1]: 1995",
                             "    RX power[2]: 0",
                             "    RX power[3]: 5000",
                             "Control: 050000000000000100000000",
                             "Module and channel masks: ab000000000000",
                             "Page select: 0",
                             "Page 00",
                             "    Identifier: 11",
                             "    Ext identifier: cc",
                             "    Connector: 7",
                             "    Transceiver: 8000000000000000",
                             "    Encoding: 6",
                             "    Nominal signalling rate: ff",
                             "    Extended rate tags: 0",
                             "    Length (SMF): 10km",
                             "    Length (EBW): 0 * 2m",
                             "    Length (OM2): 0m",
                             "    Length (OM1): 0m",
                             "    Length (Cable): 0m",
                             "    Device Tech: 40",
                             "    Vendor Name: EMU PHOTONICS   ",
                             "    Ext Transceiver: 0",
                             "    Vendor OUI: EMU",
                             "    Vendor PN: EQ28-LR4-10     ",
                             "    Vendor Rev: A0fX",  // four bytes: the revision and the wavelength's
                             "    Wavelength: 3412",
                             "    Max Case Temp",
                             "    Check Code Base: 22",
                             "    Options: c00",
                             "    Bitrate Max: 0%",
                             "    Bitrate Min: 4%",
                             "    Vendor SN: EQ2405170001    ",
                             "    Date: 240517  ",
                             "    Diagnostic Monitoring Type: c",
                             "    Enhanced Options: 10",
                             "    Check Code Extended: a9",
                         }));
}

TEST_F(QsfpDiagnosticsTest, TheUpperHalfComesFromThePageSelectedAndPage00IsSelectedAfter) {
    module(1).poke(0, 127, 0x03);
    // Byte 148 is where the vendor name starts. Only page 3 gets the P, so finding it in the dump
    // proves which page was read.
    module(1).poke(3, 148, 'P');

    QSFP(QSFP::second_cage_base, *accessor).diagnostic();

    const auto logged = lines();
    EXPECT_EQ(logged.front(), "QSFP: 0x980000");
    EXPECT_THAT(logged, ::testing::Contains("Page select: 3"));
    // The other fifteen bytes of the name are NUL and are logged as they are. The count
    // constructor is needed because a literal would end at the first NUL.
    EXPECT_THAT(logged, ::testing::Contains("    Vendor Name: P" + std::string(15, '\0')));
    EXPECT_EQ(module(1).selected_page(), 0);
}

TEST_F(QsfpDiagnosticsTest, AFailedReadEndsTheDumpBeforeAnyMapLine) {
    // The held bus may be recorded as a protocol fault, which TearDown would otherwise turn into a
    // test failure.
    expect_clean_bus = false;
    // Each one-byte read is four bytes on the bus; the bus is held after byte 100's write address.
    core(0).stick_bus_after(4 * 100 + 1);
    try {
        QSFP(QSFP::first_cage_base, *accessor).diagnostic();
        FAIL() << "the dump went through a stuck bus";
    } catch (const I2CError& error) {
        EXPECT_STREQ(error.what(), "I2C read timeout (address phase) at device 0x50, address 0x64");
    }
    // The heading is logged before the first read. The hundred reads that succeeded leave no line,
    // so a failure cannot produce a partial dump that looks complete.
    EXPECT_THAT(lines(), ElementsAre("QSFP: 0x900000"));
}

}  // namespace
}  // namespace vq
