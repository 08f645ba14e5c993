#pragma once
// The card's board management controller as the driver's register requests reach it: a 64-bit
// command word at 0x108/0x10C, a strobe at 0x100 and a status word at 0x110 (bit 16 ready, bit 18
// busy, bits 15..0 the reply). For the first part of a PLL flash erase the BMC shows busy with a reply
// of 0 whatever it is asked; after that, until the erase ends, it answers the erase status with 1. It
// keeps its flash (MAC addresses and PCB version, the PLL image) and its settings (PLL version,
// selected FPGA flash image) in the card file's BMC region, so they survive the process like a card's
// would.

#include "emu/flash_cells.hpp"
#include "emu/register_block.hpp"
#include "service/hal/clock.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vq::emu {

// Which of the two FPGA images of the QSPI flash is written and booted.
enum class FlashImage { Primary, Failsafe };
BOOST_DESCRIBE_ENUM(FlashImage, Primary, Failsafe)

struct BmcCommand {
    std::uint8_t op;
    std::uint16_t sub_op;
    std::uint32_t data;
    friend bool operator==(const BmcCommand&, const BmcCommand&) = default;
};

struct BmcReboot {
    std::uint32_t word;   // as sent: delay in bits 31..2, bit 0 the failsafe image
    FlashImage selected;  // the image selected when the reboot was asked for
    friend bool operator==(const BmcReboot&, const BmcReboot&) = default;
};

class BmcModel final : public RegisterModel {
public:
    using MacAddress = std::array<std::uint8_t, 6>;

    // The PLL flash, and how long the BMC takes to erase it (one 4 KiB sector of a small SPI flash).
    static constexpr std::size_t pll_flash_size = 4096;
    static constexpr hal::Clock::duration pll_erase_time = std::chrono::milliseconds(60);
    static constexpr hal::Clock::duration pll_erase_busy_time = std::chrono::milliseconds(40);

    // `region` is the card file's BMC region.
    explicit BmcModel(std::span<std::byte> region);

    // A new card's BMC: eight consecutive MAC addresses in the card maker's block (00:21:B2), the
    // first derived from `seed`, and the factory PCB and PLL versions.
    static void write_factory_state(std::span<std::byte> region, std::uint64_t seed);

    std::optional<std::uint32_t> on_read(std::uint64_t offset) override;
    void on_write(std::uint64_t offset, std::uint32_t value) override;

    // What the card holds.
    FlashImage selected_image() const;
    MacAddress mac_address(std::size_t index) const;
    std::uint8_t pcb_version() const;
    std::uint16_t pll_version() const;
    void set_pll_version(std::uint16_t version);
    std::vector<std::byte> pll_image() const;  // the whole PLL flash
    void write_board_info(std::uint64_t offset, std::span<const std::byte> bytes);

    // What the BMC was asked, in order; protocol faults it saw (unknown commands, stray programming).
    std::vector<BmcCommand> commands() const { return received; }
    std::vector<BmcReboot> reboots() const { return reboot_requests; }
    std::vector<std::string> faults() const { return protocol_faults; }
    void clear_commands() { received.clear(); }
    // Whether commands are kept (they are by default).
    void set_command_logging(bool on) { command_logging = on; }

    // Failure switches.
    // Never shows ready, and takes no command in.
    void set_silent(bool on) { silent = on; }
    // Shows ready with the busy bit.
    void set_busy(bool on) { busy = on; }
    // Each command takes this long before the BMC shows ready again.
    void set_response_time(hal::Clock::duration time) { response_time = time; }
    // How long an erase of the PLL flash runs; none: it never ends.
    void set_erase_time(std::optional<hal::Clock::duration> time) { erase_time = time; }
    // How long from its start an erase shows busy with a reply of 0 (no longer than the erase runs).
    void set_erase_busy_time(hal::Clock::duration time) { erase_busy_time = time; }
    // Every reply comes back with these bits flipped.
    void set_reply_corruption(std::uint16_t xor_mask) { reply_corruption = xor_mask; }
    // This byte of the PLL flash does not take programming: it stays erased.
    void fail_pll_program_at(std::uint32_t offset) { unprogrammable.insert(offset); }
    // A read of the board information that covers this byte answers busy, without its data.
    void fail_board_info_read_at(std::uint32_t offset) { unreadable_board_info.insert(offset); }

private:
    void execute(std::uint32_t low, std::uint32_t high);
    void flash_program(std::uint16_t sub_op, std::uint32_t data);
    void control(std::uint16_t sub_op, std::uint32_t data);
    std::uint16_t flash_read(std::uint16_t selector, std::uint32_t offset);
    bool erase_in_progress() const;
    bool busy_erasing() const;
    void fault(std::string what);

    std::span<std::byte> state;  // settings, stored plainly
    FlashCells board_info;
    FlashCells pll_flash;

    std::uint32_t command_low = 0;
    std::uint32_t command_high = 0;
    std::uint16_t reply = 0;
    std::optional<hal::Clock::time_point> command_time;
    bool programming = false;
    std::uint32_t program_pointer = 0;
    std::optional<hal::Clock::time_point> erase_started;

    bool silent = false;
    bool busy = false;
    hal::Clock::duration response_time{0};
    std::optional<hal::Clock::duration> erase_time = pll_erase_time;
    hal::Clock::duration erase_busy_time = pll_erase_busy_time;
    std::uint16_t reply_corruption = 0;
    std::set<std::uint32_t> unreadable_board_info;
    bool read_failed = false;  // the last command was a read that failed
    std::set<std::uint32_t> unprogrammable;

    bool command_logging = true;
    std::vector<BmcCommand> received;
    std::vector<BmcReboot> reboot_requests;
    std::vector<std::string> protocol_faults;
};

}  // namespace vq::emu
