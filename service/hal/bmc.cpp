/*
 * Drives the BMC with a poll, command, strobe and poll cycle. A command first waits for the ready
 * bit, then goes out as two register words and a strobe; where a reply is expected, a second poll
 * takes it from the low half of the status word. Version queries, flash reads and the erase query
 * are built from that cycle, and PLL programming chains them: erase, program, read back, compare.
 * Failures are thrown as BMC errors, except that erase_finished returns a code for its caller to
 * judge.
 */
#include "service/hal/bmc.hpp"

#include "service/hal/register_map.hpp"
#include "service/hal/bmc_error.hpp"
#include "service/hal/clock.hpp"
#include "service/hal/console_lines.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <chrono>
#include <string>

namespace vq::hal::bmc {
namespace {

using registers::periph::HkCtrlSetupRd;
using registers::periph::HkCtrlSetupWr;
using registers::periph::HkCtrlSetupWrSrobe;

// Status word.
constexpr std::uint32_t status_ready = 1u << 16;
constexpr std::uint32_t status_busy = 1u << 18;
constexpr std::uint32_t status_data_mask = 0xFFFF;

// Command word: op in bits 63..60, sub-op in bits 59..48 (12 bits), data in bits 31..0.
constexpr unsigned op_shift = 28;         // within the high word
constexpr unsigned sub_op_shift = 16;     // within the high word
constexpr std::uint32_t sub_op_mask = 0xFFF;

constexpr int ready_poll_reads = 20000;
constexpr std::uint64_t ready_poll_interval_us = 10;
constexpr std::uint64_t busy_pause_us = 10'000;

// Sub-ops.
constexpr std::uint16_t control_erase_status = 2;
constexpr std::uint16_t control_select_primary = 3;
constexpr std::uint16_t control_select_failsafe = 4;
constexpr std::uint16_t control_reboot = 7;
constexpr std::uint16_t control_pll_version = 8;
constexpr std::uint16_t program_start = 2;
constexpr std::uint16_t program_erase = 8;
constexpr std::uint32_t program_erase_data = 0x101;
constexpr std::uint16_t program_word = 9;
constexpr std::uint16_t program_finish = 10;

constexpr auto flash_select_settle = std::chrono::seconds(1);
constexpr std::uint64_t program_start_pause_us = 10'000;
constexpr std::uint64_t program_settle_pause_us = 1'900'000;
constexpr int erase_attempts = 300;
constexpr std::uint64_t erase_poll_pause_us = 100'000;

constexpr std::uint16_t mac_address_bytes = 6;
constexpr std::uint16_t pcb_version_offset = 192;

constexpr const char* waiting_for_ready = "waiting for BMC ready";

// The FlashRead sub-op of an area: the area plus 2 for the first five areas, 0 beyond.
std::uint16_t area_selector(FlashArea area) {
    // PllImage (0) gives selector 2 and BoardInfo (1) gives 3.
    const auto value = static_cast<unsigned>(area);
    return value <= 4 ? static_cast<std::uint16_t>(value + 2) : 0;
}

}  // namespace

BMC::BMC(registers::Accessor& registers) : registers(registers) {}

// Leaves data untouched on a timeout, which read_flash_page relies on. With a pause between reads
// but none after the last, a timeout takes at least 19999 pauses of 10 us, about 0.2 s.
ReadyStatus BMC::wait_for_ready_data(std::uint16_t& data) const {
    for (int reads = 1;; ++reads) {
        const std::uint32_t status = registers.read(HkCtrlSetupRd::offset, 1).at(0);
        if ((status & status_ready) != 0) {
            data = static_cast<std::uint16_t>(status & status_data_mask);
            if ((status & status_busy) != 0) {
                // The pause is paid here, so even a caller that treats busy as ready gives the BMC
                // 10 ms before its next command.
                micro_sleep(busy_pause_us);
                return ReadyStatus::Busy;
            }
            return ReadyStatus::Ready;
        }
        if (reads == ready_poll_reads) return ReadyStatus::TimedOut;
        micro_sleep(ready_poll_interval_us);
    }
}

// Folds Busy into Ready. Callers that must tell the two apart use wait_for_ready_flashing or
// wait_for_ready_data.
ReadyStatus BMC::wait_for_ready() const {
    std::uint16_t ignored = 0;
    return wait_for_ready_data(ignored) == ReadyStatus::TimedOut ? ReadyStatus::TimedOut : ReadyStatus::Ready;
}

ReadyStatus BMC::wait_for_ready_flashing() const {
    std::uint16_t ignored = 0;
    return wait_for_ready_data(ignored);
}

void BMC::wait_before_command() const {
    if (wait_for_ready() == ReadyStatus::TimedOut) throw BMCTimeoutError(waiting_for_ready);
}

void BMC::send(CommandOp op, std::uint16_t sub_op, std::uint32_t data) const {
    // The mask keeps bits 12 and up of sub_op from spilling into the operation bits. Control (7)
    // with sub-op 8 gives 0x70080000.
    const std::uint32_t high = (static_cast<std::uint32_t>(op) << op_shift) | ((sub_op & sub_op_mask) << sub_op_shift);
    // The low word goes first, and both words must be in place before the strobe below starts the
    // command.
    registers.write(HkCtrlSetupWr::offset, {data, high});
    registers.write(HkCtrlSetupWrSrobe::offset, {1});
}

void BMC::write_command(CommandOp op, std::uint16_t sub_op, std::uint32_t data, bool no_wait) const {
    if (!no_wait) wait_before_command();
    send(op, sub_op, data);
}

void BMC::write_flashing_command(CommandOp op, std::uint16_t sub_op, std::uint32_t data) const {
    // Busy raises the same timeout error as a missing ready bit, so the message alone does not
    // tell which happened.
    if (wait_for_ready_flashing() != ReadyStatus::Ready) throw BMCTimeoutError(waiting_for_ready);
    send(op, sub_op, data);
}

void BMC::set_primary_flash() const {
    write_command(CommandOp::Control, control_select_primary, 0, false);
    sleep_for(flash_select_settle);
}

void BMC::set_failsafe_flash() const {
    write_command(CommandOp::Control, control_select_failsafe, 0, false);
    sleep_for(flash_select_settle);
}

void BMC::reboot_fpga(int reboot_word) const {
    write_command(CommandOp::Control, control_reboot, static_cast<std::uint32_t>(reboot_word), false);
}

std::uint16_t BMC::read_pll_version() const {
    write_command(CommandOp::Control, control_pll_version, 0, false);
    std::uint16_t version = 0;
    // The first wait, inside write_command, accepts a busy BMC; this one does not, so a version
    // that arrives with the busy bit set is discarded and the call throws.
    if (wait_for_ready_data(version) != ReadyStatus::Ready) throw BMCTimeoutError(waiting_for_ready);
    return version;
}

// Reads one 16-bit word per command, low byte first: a reply of 0x1234 stores 0x34, then 0x12. A
// failure part way throws and leaves the words already read in the destination.
void BMC::read_flash_page(FlashArea area, std::uint16_t offset, std::span<std::byte> destination) const {
    const std::size_t words = destination.size() / 2;
    for (std::size_t k = 0; k < words; ++k) {
        wait_before_command();
        send(CommandOp::FlashRead, area_selector(area), static_cast<std::uint32_t>(offset + 2 * k));
        // The reply lands in the destination only when the BMC showed ready, busy or not.
        auto reply = static_cast<std::uint16_t>(std::to_integer<unsigned>(destination[2 * k]) |
                                                std::to_integer<unsigned>(destination[2 * k + 1]) << 8);
        // The reply starts out as the bytes already in the destination, so after a timeout the two
        // stores below put back what was there. The status is checked only after them, which keeps
        // a reply that came with busy.
        const ReadyStatus status = wait_for_ready_data(reply);
        destination[2 * k] = static_cast<std::byte>(reply & 0xFF);
        destination[2 * k + 1] = static_cast<std::byte>(reply >> 8);
        if (status != ReadyStatus::Ready) throw BMCFlashError("Error reading flash");
    }
}

std::uint64_t BMC::read_single_mac_address(std::uint64_t index) const {
    std::array<std::byte, mac_address_bytes> bytes{};
    // Address 2 starts at byte 12 and takes three two-byte reads.
    const auto offset = static_cast<std::uint16_t>(static_cast<std::uint32_t>(mac_address_bytes * index));
    read_flash_page(FlashArea::BoardInfo, offset, bytes);
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) address |= std::to_integer<std::uint64_t>(bytes[i]) << (8 * i);
    return address;
}

std::uint8_t BMC::read_pcb_version() const {
    std::array<std::byte, 2> bytes{};
    // Reads are two bytes wide, so the byte after the version is fetched too and dropped.
    read_flash_page(FlashArea::BoardInfo, pcb_version_offset, bytes);
    return std::to_integer<std::uint8_t>(bytes[0]);
}

// Each attempt sleeps 100 ms before and after its query, so 300 attempts last at least a minute. A
// busy status or a nonzero reply means another attempt. A timeout before the query throws
// BMCTimeoutError, while one after it returns 1.
int BMC::erase_finished() const {
    for (int attempts_left = erase_attempts;;) {
        micro_sleep(erase_poll_pause_us);
        wait_before_command();
        send(CommandOp::Control, control_erase_status, 0);
        micro_sleep(erase_poll_pause_us);
        std::uint16_t reply = 0;
        const ReadyStatus status = wait_for_ready_data(reply);
        if (status == ReadyStatus::TimedOut || --attempts_left == 0) {
            SPDLOG_ERROR("Timeout waiting for BMC, need a power cycle");
            return 1;
        }
        if (status == ReadyStatus::Ready && reply == 0) return 0;
    }
}

// An empty image would wipe the PLL flash and verify nothing; a larger one could not be verified by
// the read-back.
void check_pll_image(std::span<const std::byte> image) {
    if (image.empty()) throw PllImageError("Refusing to flash an empty PLL image");
    // An image of exactly 4096 bytes is accepted.
    if (image.size() > pll_flash_size) {
        throw PllImageError(fmt::format("PLL image of {} bytes does not fit the PLL flash of {} bytes", image.size(),
                                        pll_flash_size));
    }
}

void BMC::flash_pll_image(const std::vector<std::byte>& image) const {
    check_pll_image(image);
    std::vector<std::byte> padded = image;
    // Rounds up to whole 32-bit words: 5 bytes become 8, while 4096 stay 4096. As the flash size
    // is itself a multiple of 4, the padded image never outgrows the read-back buffer compared
    // below.
    padded.resize((image.size() + 3) / 4 * 4, std::byte{0});

    write_command(CommandOp::FlashProgram, program_start, 0, false);
    micro_sleep(program_start_pause_us);
    write_command(CommandOp::FlashProgram, program_erase, program_erase_data, false);
    // From the erase command on, the old image can no longer be counted on, so an exception here
    // or later may leave the flash without a usable one.
    if (erase_finished() != 0) throw BMCFlashError("Failed to erase bmc flash");

    micro_sleep(program_settle_pause_us);
    SPDLOG_DEBUG("Flashing pll image");
    for (std::size_t offset = 0; offset < padded.size(); offset += 4) {
        std::uint32_t word = 0;
        // Packs the first byte into the lowest bits, so 01 02 03 04 is sent as 0x04030201. This
        // matches the low-byte-first order in which read_flash_page returns the bytes.
        for (std::size_t i = 0; i < 4; ++i) word |= std::to_integer<std::uint32_t>(padded[offset + i]) << (8 * i);
        // No wait after the strobe: the next word's wait covers it.
        wait_before_command();
        send(CommandOp::FlashProgram, program_word, word);
    }
    // The wait inside this command also covers the last programmed word.
    write_command(CommandOp::FlashProgram, program_finish, 0, false);
    micro_sleep(program_settle_pause_us);

    SPDLOG_DEBUG("Verifying pll image");
    std::vector<std::byte> read_back(pll_flash_size, std::byte{0});
    // Reads all 4096 bytes with 2048 commands, but only the padded length is compared; what lies
    // beyond the image is ignored.
    read_flash_page(FlashArea::PllImage, 0, read_back);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < padded.size(); ++i) {
        if (padded[i] == read_back[i]) continue;
        // Logs only the first mismatch, so a badly failed image does not flood the log; the count
        // decides the outcome after the loop.
        if (mismatches++ == 0) SPDLOG_WARN("Mismatch byte at index: {}", i);
    }
    if (mismatches > 0) throw BMCFlashError("Failed to verify pll image");
    SPDLOG_DEBUG("Finished flashing pll image");
}

void hexdump(const void* data, int length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (int line = 0; line < length; line += 16) {
        std::string text = fmt::format("{:06x}: ", line);
        for (int i = line; i < line + 16; ++i) {
            text += i < length ? fmt::format("{:02x} ", bytes[i]) : std::string("   ");
        }
        text += ' ';
        for (int i = line; i < line + 16 && i < length; ++i) {
            // The bytes are unsigned because isprint is undefined for negative values other than
            // EOF.
            text += std::isprint(bytes[i]) != 0 ? static_cast<char>(bytes[i]) : '.';
        }
        write_console_line(text);
    }
}

}  // namespace vq::hal::bmc
