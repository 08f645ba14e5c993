#pragma once
// A Micron N25Q serial NOR flash on the SPI bus of the card's AXI Quad SPI core. One chip-select frame
// is one command: bytes are clocked in (and answered) while the flash is selected, and a program,
// erase or register write takes effect when it is deselected, as on the part. The two FPGA images are
// two regions of the card file; the BMC decides which one is on the bus.
//
// Programs and erases take the flash's typical times in (virtual) time, during which the status
// register shows write in progress and every command but the status reads is ignored. A test may hold
// an erase past its time through a file (hold_erases_while): the flash stays busy, and the update that
// erases it keeps its card, until the test removes the file.

#include "emu/bmc_model.hpp"
#include "emu/flash_cells.hpp"
#include "service/hal/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vq::emu {

class N25qFlash {
public:
    // How long the part takes for each operation: the datasheet's typical figures, except for the
    // whole-chip erase. The datasheet gives minutes for that, more than the minute the driver waits for
    // it; this part erases well within that minute, so that programming runs on an emulated card end,
    // and quickly, so that they stay cheap to test.
    struct Timings {
        hal::Clock::duration page_program = std::chrono::microseconds(500);
        hal::Clock::duration subsector_erase = std::chrono::milliseconds(250);
        hal::Clock::duration sector_erase = std::chrono::milliseconds(700);
        hal::Clock::duration bulk_erase = std::chrono::seconds(3);
    };

    static constexpr std::uint64_t page_size = 256;
    static constexpr std::uint64_t subsector_size = 4096;
    static constexpr std::uint64_t sector_size = 65536;
    static constexpr std::uint64_t default_size = 64ull << 20;

    // `state` is the card file's QSPI state region, `primary` and `failsafe` its two image regions.
    N25qFlash(std::span<std::byte> state, std::span<std::byte> primary, std::span<std::byte> failsafe,
              const BmcModel& bmc);

    // A new card's flash: a Micron N25Q 3 V part of `size` bytes (16, 32, 64, 128 or 256 MiB), erased.
    static void write_factory_state(std::span<std::byte> state, std::uint64_t size);
    // Whether a part of `size` bytes exists: the sizes that write_factory_state takes.
    static bool is_part_size(std::uint64_t size);
    // False for a state that no factory wrote: its identification and size are not those of a part that
    // write_factory_state makes, as in a card file that was sized and never written (all zero) or one
    // that holds something else (random bytes).
    static bool has_factory_identification(std::span<const std::byte> state);

    // The bus.
    void select();
    std::uint8_t exchange(std::uint8_t in);
    void deselect();
    bool selected() const noexcept { return is_selected; }

    // What the part holds.
    std::uint64_t size() const noexcept { return flash_size; }
    // Makes the card's flash the Micron N25Q 3 V part of `size` bytes (is_part_size), as a card whose
    // flash was changed for another part: the card file keeps its identification and size from then on.
    // Both images keep what they held below the smaller of the two sizes; the rest is erased, so that a
    // larger part has nothing in it that an earlier, larger one left. Nothing may use the bus meanwhile.
    void change_part(std::uint64_t size);
    std::vector<std::byte> contents(FlashImage image, std::uint64_t address, std::uint64_t length) const;
    void write_contents(FlashImage image, std::uint64_t address, std::span<const std::byte> bytes);
    std::uint8_t extended_address() const noexcept { return extended_address_register; }
    bool four_byte_addressing() const noexcept { return four_byte_mode; }

    // Every frame the flash saw, in order, and the protocol faults among them (commands without write
    // enable, commands while busy, addresses past the end, unknown opcodes).
    const std::vector<std::vector<std::uint8_t>>& frames() const noexcept { return frame_log; }
    void clear_frames() { frame_log.clear(); }
    // Whether frames are kept (they are by default); a whole-flash run keeps none.
    void set_frame_logging(bool on) { frame_logging = on; }
    // The time of every program and erase the part has started: how long a run would take if the
    // flash were all that took time.
    hal::Clock::duration operations_time() const noexcept { return operations_total; }
    std::vector<std::string> faults() const { return protocol_faults; }

    // Test switches.
    void set_identification(std::uint8_t manufacturer, std::uint8_t memory_type, std::uint8_t capacity);
    void set_timings(const Timings& timings) { times = timings; }
    void set_stuck_busy(bool on) { stuck_busy = on; }  // never finishes its operation
    // An erase that has taken its time goes on while `file` exists; an empty path holds none.
    void hold_erases_while(std::filesystem::path file) { erase_hold = std::move(file); }
    // This byte of either image does not take programming: it keeps its value, and a read-back differs.
    void fail_program_at(std::uint64_t address) { unprogrammable.insert(address); }

private:
    FlashCells& image();
    bool busy();
    std::uint8_t status();
    std::uint8_t flag_status();
    std::uint8_t answer(std::size_t index);
    void execute();
    // The address that a frame carries after its opcode, with the extended address register in
    // 3-byte mode; nullopt when the frame is too short.
    std::optional<std::uint64_t> frame_address() const;
    std::size_t address_bytes() const noexcept { return four_byte_mode ? 4 : 3; }
    bool take_write_enable(std::uint8_t opcode);
    void program(std::uint64_t address, std::span<const std::uint8_t> data);
    void erase(std::uint64_t address, std::uint64_t length, hal::Clock::duration time);
    enum class Operation { program, erase };
    void start_operation(hal::Clock::duration time, Operation operation);
    bool erase_held() const;
    void fault(std::string what);

    std::span<std::byte> state;
    // The card file's regions for the two images, of the largest part: the images use their start.
    std::span<std::byte> primary_storage;
    std::span<std::byte> failsafe_storage;
    FlashCells primary_image;
    FlashCells failsafe_image;
    const BmcModel& bmc;
    std::uint64_t flash_size;

    bool is_selected = false;
    std::vector<std::uint8_t> frame;
    bool frame_ignored = false;
    bool write_enable = false;
    bool four_byte_mode = false;
    std::uint8_t extended_address_register = 0;
    std::optional<hal::Clock::time_point> busy_until;
    Operation running = Operation::program;
    bool stuck_busy = false;
    std::filesystem::path erase_hold;
    std::set<std::uint64_t> unprogrammable;
    Timings times;
    hal::Clock::duration operations_total{0};

    std::vector<std::vector<std::uint8_t>> frame_log;
    bool frame_logging = true;
    std::vector<std::string> protocol_faults;
};

}  // namespace vq::emu
