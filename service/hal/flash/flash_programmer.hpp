#pragma once
// Writes an FPGA bitstream file (Xilinx .bit) into the card's QSPI flash, compares the flash with such
// a file, and restarts the FPGA from the primary or the failsafe image. The BMC selects which of the
// two flash images an operation acts on and performs the reboot; the QSPI driver erases, programs and
// reads the flash.
//
// Only the bitstream behind the .bit header goes into the flash, from the flash's start address on,
// one page_size chunk per program call. Everything that can be known about an image before the flash
// is touched (its header, that the bitstream is as long as the header declares, the bitstream's
// opening, that it has data and fits into the flash) is checked before anything is erased, so that a
// bad upload leaves the card with the image it had.
//
// One programmer per card, owned by the card's hardware object. It has no lock: the owner serialises
// programming and verification, and everything that tracks an operation's progress is the
// programmer's own, so that two cards can be programmed at the same time.

#include "service/hal/bmc.hpp"
#include "service/hal/flash_info.hpp"
#include "service/hal/qspi.hpp"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vq::hal {

// Checks what makes an FPGA image unfit for any card, before a card is chosen: its .bit header, that
// the bitstream is as long as the header declares, and the bitstream's opening. Returns the
// bitstream's length. Throws BitfileHeaderError or BitfileError as FlashProgrammer::program does;
// whether the bitstream fits a card's flash is that card's programmer's to say.
std::uint64_t check_fpga_image(std::span<const std::byte> image);

class FlashProgrammer {
public:
    // Identifies the flash (its QSPI errors leave the constructor).
    FlashProgrammer(bmc::BMC& bmc, qspi::QSPI& qspi);

    // Selects the primary (true) or failsafe image, checks `image`, erases that flash image and
    // writes the image's bitstream into it. Throws BitfileHeaderError or BitfileError for an image
    // that cannot be written, before anything is erased.
    void program(std::span<const std::byte> image, bool primary);
    // Selects the image and compares the flash with the image's bitstream; throws BitfileError at the
    // first difference, and for an image that program would refuse.
    void verify(std::span<const std::byte> image, bool primary);
    // Selects the image and has the BMC restart the FPGA from it; `delay` is in milliseconds. The
    // BMC reboots after this returns.
    void reset_fpga(std::uint32_t delay, bool primary) const;
    // Put before each log line of the operations above: the card's name ("[VELNA-f44200]: "), so that
    // the lines of two cards can be told apart. Empty until the owner names the card.
    void set_log_prefix(std::string prefix) { log_prefix = std::move(prefix); }
    // The flash as identified at construction. It is never identified again, so this may be read
    // without the owner's lock, while another thread programs the flash.
    const FlashInfo& get_flash_info() const noexcept { return flash_info; }

    // The steps of an operation.
    // The next chunk goes to the flash's start address.
    void reset_state();
    // Programs the first `length` bytes of the chunk buffer at the current address and moves past
    // them; returns `length`.
    std::uint64_t process_buffer(std::uint64_t length);
    // Compares the first `length` bytes of the chunk buffer with the flash at the current address and
    // moves past them; returns `length`.
    std::uint64_t verify_buffer(std::uint64_t length);
    // Checks the first `length` bytes of a bitstream in the chunk buffer: 64 bytes 0xFF, then the sync
    // word at bytes 80 to 83.
    void validate_first_read(std::uint64_t length) const;
    // Progress of the operation in hand, logged at trace level once per percentage step.
    void begin_progress(std::uint64_t total);
    void update_progress(bool completed, std::uint64_t processed);

private:
    // Logs the choice and has the BMC select the image; `failsafe_name` is how the log line calls the
    // failsafe image.
    void select_image(bool primary, const char* failsafe_name) const;
    // Both chunk buffers back to page_size zero bytes.
    void clear_buffers();
    // Checks `image` as check_fpga_image does, and that its bitstream fits into the flash; leaves
    // `stream` (over `image`) at the first bitstream byte. Returns the bitstream's length.
    std::uint64_t check_image(std::istream& stream, std::span<const std::byte> image) const;
    // The next chunk of the image into the chunk buffer; the number of bytes read.
    std::uint64_t read_chunk(std::istream& stream);

    bmc::BMC& bmc;
    qspi::QSPI& qspi;
    const FlashInfo flash_info;
    std::vector<std::byte> write_buffer;  // the current chunk of the image
    std::vector<std::byte> read_buffer;   // the same chunk read back from the flash
    std::uint32_t current_address = 0;    // flash address of the next chunk

    std::string log_prefix;
    std::uint64_t bytes_to_process = 0;  // the whole image, header included
    int last_printed_percentage = -1;
};

}  // namespace vq::hal
