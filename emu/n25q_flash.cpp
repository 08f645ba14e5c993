/*
 * Models the flash one chip-select frame at a time: select clears the frame, exchange appends each
 * byte and returns the answer for that position, and deselect carries out the command. Reads are
 * answered while bytes are clocked; programs and erases change the cells at deselect and then only
 * start a busy period. That period ends lazily, when a later frame calls busy() and finds the time
 * passed, which also drops the write enable latch. Misuse is recorded as a fault instead of
 * thrown. The class takes no lock, so calls must not overlap.
 */
#include "emu/n25q_flash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace vq::emu {
namespace {

// Opcodes.
constexpr std::uint8_t write_disable = 0x04;
constexpr std::uint8_t read_status_register = 0x05;
constexpr std::uint8_t write_enable_opcode = 0x06;
constexpr std::uint8_t page_program = 0x02;
constexpr std::uint8_t subsector_erase = 0x20;
constexpr std::uint8_t quad_input_fast_program = 0x32;
constexpr std::uint8_t clear_flag_status_register = 0x50;
constexpr std::uint8_t quad_output_fast_read = 0x6B;
constexpr std::uint8_t read_flag_status_register = 0x70;
constexpr std::uint8_t read_id = 0x9F;
constexpr std::uint8_t enter_4_byte_address_mode = 0xB7;
constexpr std::uint8_t write_extended_address_register = 0xC5;
constexpr std::uint8_t bulk_erase = 0xC7;
constexpr std::uint8_t sector_erase = 0xD8;
constexpr std::uint8_t exit_4_byte_address_mode = 0xE9;

// Status register: write in progress, write enable latch. Flag status register: the program/erase
// controller is ready, 4-byte addressing.
constexpr std::uint8_t status_write_in_progress = 0x01;
constexpr std::uint8_t status_write_enable_latch = 0x02;
constexpr std::uint8_t flag_ready = 0x80;
constexpr std::uint8_t flag_4_byte_addressing = 0x01;

// Dummy bytes between the address and the data of a quad output fast read, as the core frames it.
constexpr std::size_t fast_read_dummy_bytes = 4;

// Nothing drives the data line while the opcode and the address go in.
constexpr std::uint8_t idle_line = 0xFF;

// The QSPI state region: the three identification bytes, then the size.
constexpr std::size_t id_manufacturer = 0;
constexpr std::size_t id_memory_type = 1;
constexpr std::size_t id_capacity = 2;
// The size occupies bytes 8-15 in the host's byte order, so the state region needs at least 16
// bytes.
constexpr std::size_t size_setting = 8;

constexpr std::uint8_t micron = 0x20;
constexpr std::uint8_t n25q_3v = 0xBA;

struct Capacity {
    std::uint64_t size;
    std::uint8_t code;
};
// A table because the codes do not count up evenly with the size: 32 MiB is 0x19, but 64 MiB is
// 0x20.
constexpr std::array<Capacity, 5> capacities{{
    {16ull << 20, 0x18},
    {32ull << 20, 0x19},
    {64ull << 20, 0x20},
    {128ull << 20, 0x21},
    {256ull << 20, 0x22},
}};

// A size that is not in the table or exceeds the regions gives the default, so an all-zero state
// reads as a 64 MiB part.
std::uint64_t stored_size(std::span<const std::byte> state, std::uint64_t capacity) {
    std::uint64_t size = 0;
    std::memcpy(&size, state.data() + size_setting, sizeof size);
    for (const auto& known : capacities) {
        if (known.size == size && size <= capacity) return size;
    }
    return N25qFlash::default_size;
}

}  // namespace

// Members initialize in declaration order, and the failsafe image and flash_size take their size
// from primary_image, so it must stay declared before them. Both regions need room for the default
// part, the fallback for a state without a usable size.
N25qFlash::N25qFlash(std::span<std::byte> state, std::span<std::byte> primary, std::span<std::byte> failsafe,
                     const BmcModel& bmc)
    : state(state),
      primary_storage(primary),
      failsafe_storage(failsafe),
      primary_image(primary.first(stored_size(state, std::min(primary.size(), failsafe.size())))),
      failsafe_image(failsafe.first(primary_image.size())),
      bmc(bmc),
      flash_size(primary_image.size()) {}

// Throws before touching the state when the size is unknown. The image regions are not erased
// here.
void N25qFlash::write_factory_state(std::span<std::byte> state, std::uint64_t size) {
    const auto known = std::ranges::find(capacities, size, &Capacity::size);
    if (known == capacities.end()) throw std::invalid_argument(fmt::format("no N25Q flash of {} bytes", size));
    state[id_manufacturer] = std::byte{micron};
    state[id_memory_type] = std::byte{n25q_3v};
    state[id_capacity] = std::byte{known->code};
    std::memcpy(state.data() + size_setting, &size, sizeof size);
}

bool N25qFlash::is_part_size(std::uint64_t size) {
    return std::ranges::find(capacities, size, &Capacity::size) != capacities.end();
}

// Both checks that can throw come before the first change, so a refused size leaves the part as it
// was. Asking for the current size still restores the factory identification.
void N25qFlash::change_part(std::uint64_t size) {
    if (size > std::min(primary_storage.size(), failsafe_storage.size())) {
        throw std::invalid_argument(fmt::format("no room for a flash of {} bytes in the card file", size));
    }
    write_factory_state(state, size);
    if (size == flash_size) return;
    const std::uint64_t kept = std::min(size, flash_size);
    for (const auto storage : {primary_storage, failsafe_storage}) {
        // Erases to the end of the region, not just to the new size. Going from 128 to 64 MiB
        // clears everything from 64 MiB up, so a later, larger part starts empty there.
        FlashCells(storage).erase(kept, storage.size() - kept);
    }
    primary_image = FlashCells(primary_storage.first(size));
    failsafe_image = FlashCells(failsafe_storage.first(size));
    flash_size = size;
}

bool N25qFlash::has_factory_identification(std::span<const std::byte> state) {
    std::uint64_t size = 0;
    std::memcpy(&size, state.data() + size_setting, sizeof size);
    const auto known = std::ranges::find(capacities, size, &Capacity::size);
    return state[id_manufacturer] == std::byte{micron} && state[id_memory_type] == std::byte{n25q_3v} &&
           known != capacities.end() && state[id_capacity] == std::byte{known->code};
}

// The stored size is left alone, so addresses still wrap at the real size whatever the capacity
// code says.
void N25qFlash::set_identification(std::uint8_t manufacturer, std::uint8_t memory_type, std::uint8_t capacity) {
    state[id_manufacturer] = std::byte{manufacturer};
    state[id_memory_type] = std::byte{memory_type};
    state[id_capacity] = std::byte{capacity};
}

// Asks the BMC on every access, so a change of image takes effect with the next byte read or
// command executed.
FlashCells& N25qFlash::image() {
    return bmc.selected_image() == FlashImage::Primary ? primary_image : failsafe_image;
}

std::vector<std::byte> N25qFlash::contents(FlashImage which, std::uint64_t address, std::uint64_t length) const {
    std::vector<std::byte> bytes(length);
    (which == FlashImage::Primary ? primary_image : failsafe_image).read(address, bytes);
    return bytes;
}

// Goes around the bus: no write enable, no busy time, and bytes marked by fail_program_at are
// written too.
void N25qFlash::write_contents(FlashImage which, std::uint64_t address, std::span<const std::byte> bytes) {
    (which == FlashImage::Primary ? primary_image : failsafe_image).write(address, bytes);
}

// Not const, because noticing the end of an operation changes the state. While stuck_busy is set
// that point is never reached, and the latch stays set.
bool N25qFlash::busy() {
    if (stuck_busy) return true;
    if (!busy_until) return false;
    if (hal::clock().now() < *busy_until || erase_held()) return true;
    // The operation is over; the part drops its write enable latch with it.
    busy_until.reset();
    write_enable = false;
    return false;
}

std::uint8_t N25qFlash::status() {
    // busy() has to run before the latch is read, since it may clear it. A running program shows
    // 0x03, and the first read after its end shows 0x00 rather than 0x02.
    std::uint8_t value = busy() ? status_write_in_progress : 0;
    if (write_enable) value |= status_write_enable_latch;
    return value;
}

std::uint8_t N25qFlash::flag_status() {
    // Ready is the inverse of write in progress: an idle part in 4-byte mode gives 0x81, a busy
    // one 0x01.
    std::uint8_t value = busy() ? 0 : flag_ready;
    if (four_byte_mode) value |= flag_4_byte_addressing;
    return value;
}

void N25qFlash::select() {
    // The unfinished frame is dropped without being executed or logged.
    if (is_selected) fault("selected twice");
    is_selected = true;
    frame.clear();
    frame_ignored = false;
}

std::uint8_t N25qFlash::exchange(std::uint8_t in) {
    if (!is_selected) {
        fault("byte clocked while not selected");
        return idle_line;
    }
    frame.push_back(in);
    return answer(frame.size() - 1);
}

std::uint8_t N25qFlash::answer(std::size_t index) {
    const std::uint8_t opcode = frame[0];
    // Decided once, on the opcode, and kept for the whole frame: a command begun while busy stays
    // ignored even if the operation ends before deselect.
    if (index == 0) {
        // While an operation runs, the part listens to nothing but its status reads.
        frame_ignored = busy() && opcode != read_status_register && opcode != read_flag_status_register;
        return idle_line;
    }
    if (frame_ignored) return idle_line;
    switch (opcode) {
        case read_status_register:
            // Evaluated anew for each byte, so a master can poll within one long frame.
            return status();
        case read_flag_status_register:
            return flag_status();
        case read_id:
            // Bytes 1 to 3 return manufacturer, memory type and capacity; later ones read zero.
            return index <= 3 ? std::to_integer<std::uint8_t>(state[id_manufacturer + index - 1]) : 0;
        case quad_output_fast_read: {
            // 1 + 3 + 4 = 8 bytes in 3-byte mode and 9 in 4-byte mode. Past them the address is
            // complete, so frame_address has a value.
            const std::size_t header = 1 + address_bytes() + fast_read_dummy_bytes;
            if (index < header) return idle_line;
            const std::uint64_t address = (*frame_address() + (index - header)) % flash_size;
            return std::to_integer<std::uint8_t>(image().read(address));
        }
        default:
            return idle_line;
    }
}

// Ignored and empty frames are logged as well, because logging comes before the checks. An empty
// frame then does nothing.
void N25qFlash::deselect() {
    if (!is_selected) return fault("deselected while not selected");
    is_selected = false;
    if (frame_logging) frame_log.push_back(frame);
    if (frame.empty()) return;
    if (frame_ignored) return fault(fmt::format("command 0x{:02X} while busy", frame[0]));
    execute();
}

// In 3-byte mode the extended register supplies the top byte: register 0x01 and bytes 12 34 56
// (hex) give 0x01123456. In 4-byte mode it is not used.
std::optional<std::uint64_t> N25qFlash::frame_address() const {
    if (frame.size() < 1 + address_bytes()) return std::nullopt;
    std::uint64_t address = four_byte_mode ? 0 : std::uint64_t{extended_address_register} << 24;
    for (std::size_t i = 1; i <= address_bytes(); ++i) {
        address |= std::uint64_t{frame[i]} << (8 * (address_bytes() - i));
    }
    return address;
}

// Only tests the latch. Writing the extended register clears it at once, programs and erases leave
// that to busy(), and the address mode commands keep it set.
bool N25qFlash::take_write_enable(std::uint8_t opcode) {
    if (write_enable) return true;
    fault(fmt::format("command 0x{:02X} without write enable", opcode));
    return false;
}

void N25qFlash::execute() {
    const std::uint8_t opcode = frame[0];
    switch (opcode) {
        case read_status_register:
        case read_flag_status_register:
        case read_id:
        case quad_output_fast_read:
        case clear_flag_status_register:
            // These were answered byte by byte in exchange, or, like the flag clear, have no state
            // here to change.
            return;
        case write_enable_opcode:
            write_enable = true;
            return;
        case write_disable:
            write_enable = false;
            return;
        case write_extended_address_register:
            if (!take_write_enable(opcode)) return;
            if (frame.size() != 2) return fault("extended address register written without one data byte");
            extended_address_register = frame[1];
            write_enable = false;
            return;
        case enter_4_byte_address_mode:
        case exit_4_byte_address_mode:
            if (take_write_enable(opcode)) four_byte_mode = opcode == enter_4_byte_address_mode;
            return;
        case page_program:
        case quad_input_fast_program: {
            if (!take_write_enable(opcode)) return;
            const auto address = frame_address();
            if (!address) return fault("program without an address");
            program(*address, std::span(frame).subspan(1 + address_bytes()));
            return;
        }
        case subsector_erase:
        case sector_erase: {
            if (!take_write_enable(opcode)) return;
            const auto address = frame_address();
            // Unlike a program, an erase must end right after its address; extra bytes cancel it.
            if (!address || frame.size() != 1 + address_bytes()) return fault("erase without its address");
            if (opcode == sector_erase) {
                erase(*address, sector_size, times.sector_erase);
            } else {
                erase(*address, subsector_size, times.subsector_erase);
            }
            return;
        }
        case bulk_erase:
            if (!take_write_enable(opcode)) return;
            // Erases the image the BMC has selected and leaves the other one intact.
            image().erase(0, flash_size);
            start_operation(times.bulk_erase, Operation::erase);
            return;
        default:
            fault(fmt::format("unknown command 0x{:02X}", opcode));
    }
}

void N25qFlash::program(std::uint64_t address, std::span<const std::uint8_t> data) {
    if (data.empty()) return fault("program without data");
    if (address >= flash_size) {
        fault(fmt::format("program at 0x{:x}, past the end of the flash", address));
        address %= flash_size;
    }
    // The part keeps the last page's worth of data, and wraps to the start of the page at its end.
    if (data.size() > page_size) {
        fault(fmt::format("program of {} bytes, more than a page", data.size()));
        // The start address does not move: of 300 bytes the first 44 are dropped, and the
        // 257th-to-last-but-one logic is avoided by writing the remaining 256 from the original
        // position.
        data = data.last(page_size);
    }
    const std::uint64_t page_start = address / page_size * page_size;
    if (address - page_start + data.size() > page_size) {
        fault(fmt::format("program at 0x{:x} wraps in its page", address));
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        // 32 bytes at 0x1F0 fill 0x1F0-0x1FF and continue at 0x100, never reaching the next page.
        const std::uint64_t at = page_start + (address - page_start + i) % page_size;
        if (unprogrammable.contains(at)) continue;
        const std::array<std::byte, 1> value{std::byte{data[i]}};
        image().program(at, value);
    }
    start_operation(times.page_program, Operation::program);
}

void N25qFlash::erase(std::uint64_t address, std::uint64_t length, hal::Clock::duration time) {
    if (address >= flash_size) {
        fault(fmt::format("erase at 0x{:x}, past the end of the flash", address));
        address %= flash_size;
    }
    // Any address inside a block selects the whole block: 0x12345 erases from 0x10000 as a sector
    // and from 0x12000 as a subsector.
    image().erase(address / length * length, length);
    start_operation(time, Operation::erase);
}

void N25qFlash::start_operation(hal::Clock::duration time, Operation operation) {
    busy_until = hal::clock().now() + time;
    running = operation;
    // Counts the nominal time, so holding an erase or a stuck part does not add to it.
    operations_total += time;
}

bool N25qFlash::erase_held() const {
    // busy() asks only once the time has passed, so the file system is not touched earlier, nor
    // for programs or without a hold path.
    if (running != Operation::erase || erase_hold.empty()) return false;
    // A file that cannot be looked at holds nothing: the erase ends as it would without the hold.
    std::error_code ignored;
    return std::filesystem::exists(erase_hold, ignored);
}

void N25qFlash::fault(std::string what) { protocol_faults.push_back(std::move(what)); }

}  // namespace vq::emu
