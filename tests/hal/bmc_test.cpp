/*
 * Drives hal::bmc::BMC against an emulated card and checks it from the far side: the register log
 * shows the reads, writes and pauses it issued, and the BMC model shows the commands that arrived
 * and the state they left. The model's settings make it slow, busy, silent or faulty before an
 * operation starts. Durations are taken from hal::clock(), whose time moves with the register
 * accesses and pauses, so even a wait of a minute can be held to narrow bounds. Both logs build up
 * over a test, so they are cleared where earlier traffic would be in the way.
 */
#include "service/hal/bmc.hpp"

#include "service/hal/bmc_error.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/clock.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {
namespace {

using emu::BmcCommand;
using emu::RegisterEvent;
using hal::bmc::BMC;
using hal::bmc::CommandOp;
using hal::bmc::FlashArea;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


// The BMC error an operation throws, as "title: message".
std::string error_of(const std::function<void()>& operation) {
    // Only BMCError and what derives from it is turned into text; another exception passes through
    // and fails the test.
    try {
        operation();
    } catch (const BMCError& error) {
        return error.get_error_title() + ": " + error.what();
    }
    return "no error";
}

std::uint64_t packed(const emu::BmcModel::MacAddress& address) {
    std::uint64_t value = 0;
    // The octet is widened to 64 bits before the shift, since octets 4 and 5 move by 32 and 40
    // bits, too far for an int.
    for (std::size_t i = 0; i < address.size(); ++i) value |= std::uint64_t{address[i]} << (8 * i);
    return value;
}

// Op numbers as they stand in the top four bits of a command word: 0x72340000 is op 7 with sub-op
// 0x234.
constexpr std::uint8_t flash_program = 1;
constexpr std::uint8_t flash_read = 2;
constexpr std::uint8_t control = 7;

class BmcTest : public testing::EmulatedCardTest {
protected:
    void SetUp() override {
        EmulatedCardTest::SetUp();
        registers = hal::make_registers_accessor(fd);
        bmc = std::make_unique<BMC>(*registers);
    }

    emu::BmcModel& model() { return card->bmc(); }

    std::vector<std::uint32_t> read_offsets(std::uint16_t selector) {
        std::vector<std::uint32_t> offsets;
        for (const BmcCommand& command : model().commands()) {
            if (command.op == flash_read && command.sub_op == selector) offsets.push_back(command.data);
        }
        return offsets;
    }

    std::unique_ptr<registers::Accessor> registers;
    std::unique_ptr<BMC> bmc;
};

TEST_F(BmcTest, MacAddressesAndVersionsComeFromTheCardsBmc) {
    for (std::uint64_t i = 0; i < hal::bmc::mac_address_count; ++i) {
        EXPECT_EQ(bmc->read_single_mac_address(i), packed(model().mac_address(i))) << "MAC " << i;
    }
    // The first octet is in the lowest byte: the card maker's block 00:21:B2 reads as 0xB22100.
    const std::uint64_t first = bmc->read_single_mac_address(0);
    EXPECT_EQ(first & 0xFFFFFF, 0xB22100u);
    EXPECT_EQ(first >> 48, 0u);
    EXPECT_EQ(bmc->read_pcb_version(), model().pcb_version());
    EXPECT_EQ(bmc->read_pll_version(), model().pll_version());
    model().set_pll_version(0x1A2B);
    EXPECT_EQ(bmc->read_pll_version(), 0x1A2B);
    EXPECT_THAT(model().faults(), IsEmpty());

    // A BMC that answers wrong is believed: the first octet is no longer the maker's.
    model().set_reply_corruption(0x0001);
    // An address is made of three 16-bit replies, each with its lowest bit flipped here, so octets
    // 0, 2 and 4 change: the first reads 0x01 in place of 0x00.
    EXPECT_EQ(bmc->read_single_mac_address(0), first ^ 0x000100010001u);
}

TEST_F(BmcTest, BoardInformationIsReadTwoBytesPerCommandLowByteFirst) {
    const std::array<std::byte, 6> second{std::byte{0x01}, std::byte{0x02}, std::byte{0x03},
                                          std::byte{0x04}, std::byte{0x05}, std::byte{0x06}};
    model().write_board_info(6, second);
    // 0x99 is the second byte of the same reply and must not reach the version, which is the low
    // byte alone.
    const std::array<std::byte, 2> pcb{std::byte{0x07}, std::byte{0x99}};
    model().write_board_info(192, pcb);
    model().clear_commands();

    EXPECT_EQ(bmc->read_single_mac_address(1), 0x060504030201u);
    EXPECT_THAT(read_offsets(3), ElementsAre(6u, 8u, 10u));
    EXPECT_EQ(bmc->read_pcb_version(), 0x07);

    // A page of 0 or 1 bytes asks nothing; an odd last byte is left as it was.
    const auto requests = card->registers().request_count();
    std::array<std::byte, 5> page{};
    page.fill(std::byte{0xEE});
    bmc->read_flash_page(FlashArea::BoardInfo, 6, std::span(page).first(1));
    EXPECT_EQ(card->registers().request_count(), requests);
    bmc->read_flash_page(FlashArea::BoardInfo, 6, page);
    EXPECT_EQ(page, (std::array<std::byte, 5>{std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04},
                                              std::byte{0xEE}}));

    // Areas past the fifth go out as selector 0.
    model().clear_commands();
    std::array<std::byte, 2> two{};
    bmc->read_flash_page(static_cast<FlashArea>(7), 0, two);
    EXPECT_THAT(model().commands(), ElementsAre(BmcCommand{flash_read, 0, 0}));
}

TEST_F(BmcTest, ACommandIsAWaitTheWordAndTheStrobe) {
    // The word is op << 28 | (sub-op & 0xFFF) << 16, so op 7 with 0x1234 gives 0x72340000. The
    // data at 0x108 and the word at 0x10C must both be in place before the strobe at 0x100 goes
    // out. With false as the last argument the call first waits for the BMC, seen here as the
    // status read at 0x110.
    bmc->write_command(CommandOp::Control, 0x1234, 5, false);
    EXPECT_THAT(card->registers().log(),
                ElementsAre(RegisterEvent::read(0x110, 0x10000), RegisterEvent::write(0x108, 5),
                            RegisterEvent::write(0x10C, 0x72340000), RegisterEvent::write(0x100, 1)));
    EXPECT_THAT(model().commands(), ElementsAre(BmcCommand{control, 0x234, 5}));

    // Without the wait; the sub-op's top bits must not reach the op.
    card->registers().clear_log();
    // Unmasked, 0x8003 would set bit 31 and turn op 2 into op 10; masked, it gives 0x20030000.
    bmc->write_command(CommandOp::FlashRead, 0x8003, 6, true);
    EXPECT_THAT(card->registers().log(), ElementsAre(RegisterEvent::write(0x108, 6),
                                                     RegisterEvent::write(0x10C, 0x20030000),
                                                     RegisterEvent::write(0x100, 1)));
}

TEST_F(BmcTest, ImageSelectionAndRebootReachTheBmc) {
    const auto start = hal::clock().now();
    bmc->set_failsafe_flash();
    EXPECT_EQ(model().selected_image(), emu::FlashImage::Failsafe);
    // Selecting an image ends with a pause of 1 s, so the two selections in this test account for
    // the 2 s checked below.
    EXPECT_EQ(card->registers().log().back(), RegisterEvent::sleep(1s));
    bmc->reboot_fpga(1001);
    bmc->set_primary_flash();
    EXPECT_EQ(model().selected_image(), emu::FlashImage::Primary);
    EXPECT_GE(hal::clock().now() - start, 2s);
    // The reboot is recorded with the image that was selected when it was issued; choosing Primary
    // afterwards does not change it.
    EXPECT_THAT(model().reboots(), ElementsAre(emu::BmcReboot{1001, emu::FlashImage::Failsafe}));
}

TEST_F(BmcTest, ASilentBmcTimesOutAfterTwentyThousandStatusReads) {
    model().set_silent(true);
    const auto start = hal::clock().now();
    EXPECT_EQ(error_of([&] { bmc->write_command(CommandOp::Control, 3, 0, false); }),
              "BMC Timeout Error: BMC Timed out while waiting for BMC ready");
    const auto log = card->registers().log();
    EXPECT_EQ(std::ranges::count(log, RegisterEvent::read(0x110, 0)), 20000);
    // There is one pause fewer than reads: the wait is given up right after the last read, without
    // sleeping again. In all that is 20 ms + 199.99 ms = 219.99 ms.
    EXPECT_EQ(std::ranges::count(log, RegisterEvent::sleep(10us)), 19999);
    EXPECT_EQ(std::ranges::count_if(log, [](const RegisterEvent& e) { return e.kind == RegisterEvent::Kind::Write; }),
              0);
    // 20000 reads of 1 us and 19999 pauses of 10 us.
    EXPECT_EQ(hal::clock().now() - start, 20000us + 19999 * 10us);
}

TEST_F(BmcTest, ABusyBmcTakesCommandsButGivesNoReplies) {
    model().set_busy(true);
    bmc->write_command(CommandOp::Control, 3, 0, false);
    // 0x50000 is 0x10000, the status of a BMC that is ready, plus 0x40000 for busy. With both set
    // the write pauses once for 10 ms and then sends the command anyway.
    EXPECT_THAT(card->registers().log(),
                ElementsAre(RegisterEvent::read(0x110, 0x50000), RegisterEvent::sleep(10ms),
                            RegisterEvent::write(0x108, 0), RegisterEvent::write(0x10C, 0x70030000),
                            RegisterEvent::write(0x100, 1)));

    EXPECT_EQ(error_of([&] { bmc->read_pll_version(); }),
              "BMC Timeout Error: BMC Timed out while waiting for BMC ready");
    EXPECT_EQ(error_of([&] { bmc->write_flashing_command(CommandOp::Control, 3, 0); }),
              "BMC Timeout Error: BMC Timed out while waiting for BMC ready");
    // A flash read reports the missing reply as a Flash Error of its own, not as the timeout.
    EXPECT_EQ(error_of([&] { bmc->read_pcb_version(); }), "BMC Flash Error: Error reading flash");
}

TEST_F(BmcTest, ASlowBmcIsWaitedForUpToItsLimit) {
    // 100 ms is well within the limit of 20000 polls at 10 us, about 200 ms, so the reply is still
    // picked up.
    model().set_response_time(100ms);
    const auto start = hal::clock().now();
    EXPECT_EQ(bmc->read_pll_version(), model().pll_version());
    EXPECT_GE(hal::clock().now() - start, 100ms);

    model().set_response_time(1s);  // longer than 20000 polls 10 us apart
    EXPECT_EQ(error_of([&] { bmc->read_pll_version(); }),
              "BMC Timeout Error: BMC Timed out while waiting for BMC ready");
}

TEST_F(BmcTest, APllImageIsErasedProgrammedAndVerified) {
    // 4093 bytes: the last word goes out padded, and the read-back covers the whole PLL flash.
    std::vector<std::byte> image(4093);
    // 13 is odd, so any 256 neighbouring bytes are all different, and a swapped or shifted byte
    // shows in the comparison.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::byte>((i * 13 + 5) & 0xFF);
    const auto start = hal::clock().now();
    bmc->flash_pll_image(image);
    const auto took = hal::clock().now() - start;

    auto expected = image;
    expected.resize(4096, std::byte{0});
    EXPECT_EQ(model().pll_image(), expected);

    // Start, erase, one question about the erase, the words in order (little-endian), finish.
    std::vector<BmcCommand> sequence{{flash_program, 2, 0}, {flash_program, 8, 0x101}, {control, 2, 0}};
    for (std::size_t i = 0; i < expected.size(); i += 4) {
        const auto byte = [&](std::size_t k) { return std::to_integer<std::uint32_t>(expected[i + k]); };
        // Byte 0 goes to the low end: the first four bytes 0x05, 0x12, 0x1F and 0x2C make the word
        // 0x2C1F1205.
        sequence.push_back({flash_program, 9, byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24});
    }
    sequence.push_back({flash_program, 10, 0});
    const auto commands = model().commands();
    // Only the first 3 + 1024 + 1 = 1028 commands are compared, because the read-back follows
    // them. The assertion keeps the iterator range below inside the vector.
    ASSERT_GE(commands.size(), sequence.size());
    EXPECT_EQ(std::vector<BmcCommand>(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(sequence.size())), sequence);
    EXPECT_EQ(read_offsets(2).size(), 2048u);
    EXPECT_THAT(model().faults(), IsEmpty());

    // Fixed pauses of 3.81 s, one erase question of 200 ms, and the requests themselves.
    EXPECT_GE(took, 4010ms);
    EXPECT_LT(took, 4100ms);
}

// A real BMC shows busy with a reply of 0 for the first part of the erase: a 0 that comes with the busy
// bit is no "erase finished", and a word written before the erase ends is lost.
TEST_F(BmcTest, AnEraseThatShowsBusyIsWaitedForBeforeAnyWordIsWritten) {
    // Longer than the first question (200 ms) and the pause after the erase (1.9 s) together.
    model().set_erase_time(3s);
    // The erase outlasts the busy bit by 500 ms, so the wait has to get through both phases:
    // replies with busy set, then replies without it while the erase still runs.
    model().set_erase_busy_time(2500ms);
    std::vector<std::byte> image(256);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::byte>(i);
    bmc->flash_pll_image(image);

    EXPECT_THAT(model().faults(), IsEmpty());
    auto expected = image;
    expected.resize(hal::bmc::pll_flash_size, std::byte{0xFF});
    EXPECT_EQ(model().pll_image(), expected);
    // Between the erase and the first word only questions about the erase, about one per 200 ms.
    const auto commands = model().commands();
    const auto erase = std::ranges::find(commands, BmcCommand{flash_program, 8, 0x101});
    const auto first_word = std::ranges::find_if(commands, [](const BmcCommand& c) { return c.sub_op == 9; });
    // Needed before the range from erase + 1 to first_word is used: with the two in the wrong
    // order it would be invalid.
    ASSERT_LT(erase, first_word);
    EXPECT_TRUE(std::all_of(erase + 1, first_word, [](const BmcCommand& c) { return c == BmcCommand{control, 2, 0}; }));
    // 14 questions of about 200 ms cover some 2.8 s of the 3 s erase.
    EXPECT_GE(first_word - erase - 1, 14);
}

TEST_F(BmcTest, AReadBackThatDiffersFailsTheUpdate) {
    for (const std::uint32_t offset : {5u, 9u, 100u}) model().fail_pll_program_at(offset);
    // Zeros differ from erased flash, which reads 0xFF, so a byte left unprogrammed cannot match
    // by chance.
    const std::vector<std::byte> image(200, std::byte{0x00});
    testing::LogCapture logs(spdlog::level::trace);
    EXPECT_EQ(error_of([&] { bmc->flash_pll_image(image); }), "BMC Flash Error: Failed to verify pll image");
    // Only the lowest of the three failing offsets is logged; 9 and 100 do not appear.
    EXPECT_THAT(logs.lines_at("warning"), ElementsAre("Mismatch byte at index: 5"));
}

TEST_F(BmcTest, AnEraseThatNeverEndsIsGivenUpAfterThreeHundredQuestions) {
    model().set_erase_time(std::nullopt);
    const std::vector<std::byte> image(64, std::byte{0x42});
    const auto start = hal::clock().now();
    testing::LogCapture logs(spdlog::level::trace);
    EXPECT_EQ(error_of([&] { bmc->flash_pll_image(image); }), "BMC Flash Error: Failed to erase bmc flash");
    EXPECT_THAT(logs.lines_at("error"), ElementsAre("Timeout waiting for BMC, need a power cycle"));
    const auto commands = model().commands();
    // 300 questions at 200 ms each make up the 60 s checked below.
    EXPECT_EQ(std::ranges::count(commands, BmcCommand{control, 2, 0}), 300);
    EXPECT_EQ(std::ranges::count_if(commands, [](const BmcCommand& c) { return c.sub_op == 9; }), 0);
    const auto took = hal::clock().now() - start;
    EXPECT_GE(took, 60s);
    EXPECT_LT(took, 61s);
}

TEST_F(BmcTest, EmptyAndOversizedPllImagesNeverReachTheBmc) {
    // The flash holds 4096 bytes, so the second size is 4097, the smallest that does not fit. Both
    // sizes must be refused before the first register access, hence the empty register log at the
    // end.
    for (const std::size_t size : {std::size_t{0}, hal::bmc::pll_flash_size + 1}) {
        try {
            bmc->flash_pll_image(std::vector<std::byte>(size, std::byte{0x11}));
            ADD_FAILURE() << size << " bytes accepted";
        } catch (const PllImageError& error) {
            EXPECT_EQ(error.get_status(), 400);
            EXPECT_EQ(error.to_problem().type, "urn:problem-type:VQ:BMCError");
        }
    }
    EXPECT_THAT(card->registers().log(), IsEmpty());
    EXPECT_EQ(model().pll_image(), std::vector<std::byte>(hal::bmc::pll_flash_size, std::byte{0xFF}));
}

}  // namespace
}  // namespace vq
