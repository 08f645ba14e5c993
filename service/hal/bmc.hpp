#pragma once
// The card's board management controller, reached through three registers of the periph group: a
// 64-bit command word, a strobe that starts it and a status word that is polled for readiness and a
// 16-bit reply. Through it the service reads the MAC addresses, PCB and PLL versions, selects the FPGA
// flash image, reboots the FPGA and programs the PLL image.
//
// The object keeps no state of its own; every operation is a self-contained exchange. It has no lock:
// two threads interleaving commands would corrupt each other's exchange, so the card's owner
// serialises every use.

#include "service/hal/accessors/registers_accessor.hpp"

#include <boost/describe/enum.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vq::hal::bmc {

// The operation in bits 63..60 of the command word.
enum class CommandOp : std::uint8_t {
    FlashProgram = 1,  // sub-ops: 2 start, 8 erase (data 0x101), 9 program one word, 10 finish
    FlashRead = 2,     // sub-op: area selector; data: byte offset in the area
    Control = 7,       // sub-ops: 2 erase status, 3 primary, 4 failsafe, 7 reboot, 8 PLL version
};
BOOST_DESCRIBE_ENUM(CommandOp, FlashProgram, FlashRead, Control)

// Areas of the BMC's flash that FlashRead reads.
enum class FlashArea : std::uint8_t {
    PllImage = 0,   // the PLL image as flash_pll_image programmed it
    BoardInfo = 1,  // MAC address i at offset 6*i, PCB version at offset 192
};
BOOST_DESCRIBE_ENUM(FlashArea, PllImage, BoardInfo)

// What a wait for readiness ended with.
enum class ReadyStatus : int {
    Ready = 0,     // ready; the reply is valid
    TimedOut = 1,  // the ready bit never came
    Busy = 2,      // ready, but the BMC is still busy; the reply is valid
};
BOOST_DESCRIBE_ENUM(ReadyStatus, Ready, TimedOut, Busy)

// The PLL flash holds this many bytes; flash_pll_image reads all of them back to verify an image.
inline constexpr std::size_t pll_flash_size = 4096;

// Refuses (PllImageError) an empty image or one larger than the PLL flash.
void check_pll_image(std::span<const std::byte> image);

inline constexpr std::uint64_t mac_address_count = 8;

class BMC {
public:
    // Stores the reference only; no register access.
    explicit BMC(registers::Accessor& registers);

    // Polls the status word until it shows ready (at most 20000 reads, 10 us apart) and stores its
    // reply data whenever ready was seen, also when busy.
    ReadyStatus wait_for_ready_data(std::uint16_t& data) const;
    // Busy counts as ready here; only a timeout is reported.
    ReadyStatus wait_for_ready() const;
    ReadyStatus wait_for_ready_flashing() const;

    // Waits for readiness (unless `no_wait`; a timeout throws BMCTimeoutError), then writes the
    // command word and the strobe. Only the low 12 bits of `sub_op` are sent.
    void write_command(CommandOp op, std::uint16_t sub_op, std::uint32_t data, bool no_wait) const;
    // The same, but a busy BMC is refused too.
    void write_flashing_command(CommandOp op, std::uint16_t sub_op, std::uint32_t data) const;

    // Select which FPGA flash image is written and booted; each waits a second for the switch.
    void set_primary_flash() const;
    void set_failsafe_flash() const;
    // The BMC restarts the FPGA from the selected image after this returns.
    void reboot_fpga(int reboot_word) const;

    std::uint16_t read_pll_version() const;
    // Fills `destination` two bytes per command from `offset` on; an odd last byte is left as it is.
    void read_flash_page(FlashArea area, std::uint16_t offset, std::span<std::byte> destination) const;
    // MAC address `index`, the byte at the lowest flash offset in bits 7..0; bits 63..48 are zero.
    std::uint64_t read_single_mac_address(std::uint64_t index) const;
    std::uint8_t read_pcb_version() const;

    // 0 when the BMC reports its flash erase finished, 1 when it did not within 300 attempts.
    int erase_finished() const;
    // Erases the PLL flash, programs `image` word by word and reads it back to verify it. An empty
    // image or one larger than pll_flash_size is refused (PllImageError) before any command is sent;
    // a final partial word is programmed padded with zero bytes.
    void flash_pll_image(const std::vector<std::byte>& image) const;

private:
    // The command word and the strobe, with no wait.
    void send(CommandOp op, std::uint16_t sub_op, std::uint32_t data) const;
    // The wait that precedes a command: only a timeout stops it.
    void wait_before_command() const;

    registers::Accessor& registers;
};

// Writes `length` bytes as a hex and character dump for the console (console_lines.hpp), 16 bytes a line.
// A debugging aid; nothing calls it.
void hexdump(const void* data, int length);

}  // namespace vq::hal::bmc
