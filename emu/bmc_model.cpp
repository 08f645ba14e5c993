/*
 * Answers a driver's commands out of the flash cells and settings of the card's region. on_write
 * latches a command in two halves, and the strobe runs execute, which decodes it and passes it to
 * flash_program, flash_read or control. They leave their results in reply, read_failed or the
 * stored state; on_read builds the status word from these and from the clock, so delays are
 * comparisons of times and not timers. Misused commands are noted in protocol_faults.
 */
#include "emu/bmc_model.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vq::emu {
namespace {

// Registers, as offsets in the register block.
constexpr std::uint64_t strobe_register = 0x100;
constexpr std::uint64_t command_low_register = 0x108;
constexpr std::uint64_t command_high_register = 0x10C;
constexpr std::uint64_t status_register = 0x110;

// The low 16 bits of the status carry the reply, so the flags start at bit 16.
constexpr std::uint32_t status_ready = 1u << 16;
constexpr std::uint32_t status_busy = 1u << 18;

// Operations (bits 63..60 of the command word) and their sub-ops (bits 59..48).
constexpr std::uint8_t op_flash_program = 1;
constexpr std::uint8_t op_flash_read = 2;
constexpr std::uint8_t op_control = 7;

constexpr std::uint16_t program_start = 2;
constexpr std::uint16_t program_erase = 8;
constexpr std::uint32_t program_erase_data = 0x101;
constexpr std::uint16_t program_word = 9;
constexpr std::uint16_t program_finish = 10;

constexpr std::uint16_t control_erase_status = 2;
constexpr std::uint16_t control_select_primary = 3;
constexpr std::uint16_t control_select_failsafe = 4;
constexpr std::uint16_t control_reboot = 7;
constexpr std::uint16_t control_pll_version = 8;

constexpr std::uint16_t read_pll_image = 2;
constexpr std::uint16_t read_board_info = 3;

// The BMC region of the card file: the board information sector and the PLL flash, stored as flash,
// then the BMC's settings.
constexpr std::uint64_t board_info_offset = 0x0000;
constexpr std::uint64_t board_info_size = 0x1000;
constexpr std::uint64_t pll_flash_offset = 0x1000;
constexpr std::uint64_t settings_offset = 0x2000;
constexpr std::uint64_t settings_size = 0x10;
constexpr std::uint64_t pll_version_setting = 0;     // u16
constexpr std::uint64_t selected_image_setting = 2;  // u8: 0 primary, 1 failsafe

// Board information: MAC address i at 6*i, the PCB version at 192.
constexpr std::uint64_t mac_address_bytes = 6;
constexpr std::uint64_t mac_address_count = 8;
constexpr std::uint64_t pcb_version_offset = 192;

// A new card's identity and versions.
constexpr std::array<std::uint8_t, 3> card_maker_block{0x00, 0x21, 0xB2};
constexpr std::uint8_t factory_pcb_version = 0x03;
constexpr std::uint16_t factory_pll_version = 0x0104;

// Spreads a seed over 64 bits, so that nearby seeds give unrelated addresses.
std::uint64_t mix(std::uint64_t seed) {
    // The sums and products wrap modulo 2^64. The result depends on the seed alone, so the same
    // seed gives a card the same addresses again.
    seed += 0x9E3779B97F4A7C15ull;
    seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ull;
    seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBull;
    return seed ^ (seed >> 31);
}

}  // namespace

// The region has to reach at least to 0x2010, the end of the settings.
BmcModel::BmcModel(std::span<std::byte> region)
    : state(region.subspan(settings_offset, settings_size)),
      board_info(region.subspan(board_info_offset, board_info_size)),
      pll_flash(region.subspan(pll_flash_offset, pll_flash_size)) {}

void BmcModel::write_factory_state(std::span<std::byte> region, std::uint64_t seed) {
    BmcModel bmc(region);
    // The low three bytes of the first address are a multiple of 8, so that all eight addresses stay
    // inside the block and share their first five bytes but the last.
    const std::uint32_t first = static_cast<std::uint32_t>(mix(seed) & 0xFFFFF8);
    for (std::uint64_t i = 0; i < mac_address_count; ++i) {
        // With first at 0x123458 the devices run to 0x12345F; the low three bits are free, so
        // adding i carries nothing.
        const std::uint32_t device = first + static_cast<std::uint32_t>(i);
        const std::array<std::byte, mac_address_bytes> address{
            std::byte{card_maker_block[0]},        std::byte{card_maker_block[1]},
            std::byte{card_maker_block[2]},        static_cast<std::byte>(device >> 16),
            static_cast<std::byte>(device >> 8), static_cast<std::byte>(device)};
        bmc.board_info.write(mac_address_bytes * i, address);
    }
    const std::array<std::byte, 1> pcb{std::byte{factory_pcb_version}};
    bmc.board_info.write(pcb_version_offset, pcb);
    bmc.set_pll_version(factory_pll_version);
}

std::optional<std::uint32_t> BmcModel::on_read(std::uint64_t offset) {
    if (offset != status_register) return std::nullopt;
    if (silent) return 0;
    // The order of the checks counts: silence and the response delay read as 0, neither ready nor
    // busy, and hide even a running erase. Before the first command there is no delay.
    if (command_time && hal::clock().now() - *command_time < response_time) return 0;
    if (busy_erasing()) return status_ready | status_busy;
    // PLL version 0x0104 reads as 0x00010104. A nonzero reply_corruption flips reply bits, and the
    // cast keeps it off the flags.
    std::uint32_t status = status_ready | static_cast<std::uint16_t>(reply ^ reply_corruption);
    if (busy || read_failed) status |= status_busy;
    return status;
}

void BmcModel::on_write(std::uint64_t offset, std::uint32_t value) {
    switch (offset) {
        case command_low_register:
            command_low = value;
            break;
        case command_high_register:
            command_high = value;
            break;
        case strobe_register:
            // The halves stay latched, so a second strobe runs the same command again.
            if (value == 1) execute(command_low, command_high);
            break;
        default:
            break;
    }
}

void BmcModel::execute(std::uint32_t low, std::uint32_t high) {
    // A high half of 0x70080000 gives operation 7 and sub-op 8, the PLL version.
    const auto op = static_cast<std::uint8_t>(high >> 28);
    const auto sub_op = static_cast<std::uint16_t>((high >> 16) & 0xFFF);
    if (command_logging) received.push_back({op, sub_op, low});
    if ((high & 0xFFFF) != 0) fault(fmt::format("command word bits 47..32 not zero: 0x{:04x}", high & 0xFFFF));
    // A silent BMC takes nothing in.
    if (silent) return;
    // The command takes effect now, and its answer shows once response_time has passed from here.
    // The old reply and failure are cleared so that they can't pass for this command's result.
    command_time = hal::clock().now();
    reply = 0;
    read_failed = false;
    switch (op) {
        case op_flash_program:
            flash_program(sub_op, low);
            break;
        case op_flash_read:
            reply = flash_read(sub_op, low);
            break;
        case op_control:
            control(sub_op, low);
            break;
        default:
            fault(fmt::format("unknown operation {}", op));
    }
}

void BmcModel::flash_program(std::uint16_t sub_op, std::uint32_t data) {
    switch (sub_op) {
        case program_start:
            programming = true;
            program_pointer = 0;
            break;
        case program_erase:
            if (data != program_erase_data) fault(fmt::format("erase with data 0x{:x}", data));
            // The cells are erased at once; erase_started only makes the BMC report the erase as
            // running. Words begin again at offset 0.
            pll_flash.erase(0, pll_flash.size());
            erase_started = hal::clock().now();
            program_pointer = 0;
            break;
        case program_word: {
            // A refused word leaves the pointer where it was.
            if (!programming) return fault("program word outside programming");
            if (erase_in_progress()) return fault("program word while the erase runs");
            if (program_pointer + 4 > pll_flash.size()) return fault("program word past the end of the PLL flash");
            for (std::uint32_t i = 0; i < 4; ++i) {
                const std::uint32_t offset = program_pointer + i;
                // Such a byte is left as it is while the pointer still moves on by four, so its
                // neighbours land where they belong.
                if (unprogrammable.contains(offset)) continue;
                // The lowest byte goes first: 0x44332211 puts 0x11 at the pointer and 0x44 three
                // bytes on.
                const std::array<std::byte, 1> value{static_cast<std::byte>(data >> (8 * i))};
                pll_flash.program(offset, value);
            }
            program_pointer += 4;
            break;
        }
        case program_finish:
            if (!programming) fault("finish outside programming");
            programming = false;
            break;
        default:
            fault(fmt::format("unknown flash program sub-op {}", sub_op));
    }
}

void BmcModel::control(std::uint16_t sub_op, std::uint32_t data) {
    switch (sub_op) {
        case control_erase_status:
            // Covers the whole erase, whereas the busy bit of the status covers its first part,
            // erase_busy_time.
            reply = erase_in_progress() ? 1 : 0;
            break;
        case control_select_primary:
        case control_select_failsafe:
            state[selected_image_setting] = sub_op == control_select_failsafe ? std::byte{1} : std::byte{0};
            break;
        case control_reboot:
            // Nothing restarts here: the request is noted with the image selected at this moment,
            // and a later selection leaves the entry as it is.
            reboot_requests.push_back({data, selected_image()});
            break;
        case control_pll_version:
            reply = pll_version();
            break;
        default:
            fault(fmt::format("unknown control sub-op {}", sub_op));
    }
}

std::uint16_t BmcModel::flash_read(std::uint16_t selector, std::uint32_t offset) {
    const FlashCells* area = nullptr;
    if (selector == read_pll_image) area = &pll_flash;
    if (selector == read_board_info) area = &board_info;
    const bool unreadable = unreadable_board_info.contains(offset) || unreadable_board_info.contains(offset + 1);
    if (area == &board_info && unreadable) {
        // One marked byte of the two fails the read. The status then has ready and busy set,
        // 0x50000, until the next command.
        read_failed = true;
        return 0;
    }
    if (area == nullptr) {
        fault(fmt::format("read of unknown flash area {}", selector));
        return 0xFFFF;
    }
    // Past the end the BMC reads erased flash.
    const auto byte_at = [area](std::uint64_t at) {
        return at < area->size() ? std::to_integer<std::uint16_t>(area->read(at)) : std::uint16_t{0xFF};
    };
    // The lower address gives the low byte: 0x34 then 0x12 reads as 0x1234. A last byte of 0x12
    // reads as 0xFF12. The sum is widened so that it can't wrap to 0.
    return static_cast<std::uint16_t>(byte_at(offset) | byte_at(std::uint64_t{offset} + 1) << 8);
}

bool BmcModel::erase_in_progress() const {
    if (!erase_started) return false;
    // Without an erase_time, an erase that has started does not end.
    return !erase_time || hal::clock().now() - *erase_started < *erase_time;
}

bool BmcModel::busy_erasing() const {
    // Both conditions are needed: an erase_time shorter than erase_busy_time ends the busy answer
    // too.
    return erase_in_progress() && hal::clock().now() - *erase_started < erase_busy_time;
}

void BmcModel::fault(std::string what) { protocol_faults.push_back(std::move(what)); }

FlashImage BmcModel::selected_image() const {
    // Any byte other than 0 selects the failsafe image.
    return state[selected_image_setting] == std::byte{0} ? FlashImage::Primary : FlashImage::Failsafe;
}

BmcModel::MacAddress BmcModel::mac_address(std::size_t index) const {
    std::array<std::byte, mac_address_bytes> bytes{};
    board_info.read(mac_address_bytes * index, bytes);
    MacAddress address{};
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = std::to_integer<std::uint8_t>(bytes[i]);
    return address;
}

std::uint8_t BmcModel::pcb_version() const {
    return std::to_integer<std::uint8_t>(board_info.read(pcb_version_offset));
}

std::uint16_t BmcModel::pll_version() const {
    std::uint16_t version = 0;
    // The version is copied bytewise because the region promises no alignment for a 16-bit value;
    // set_pll_version stores it in the same host byte order.
    std::memcpy(&version, state.data() + pll_version_setting, sizeof version);
    return version;
}

void BmcModel::set_pll_version(std::uint16_t version) {
    std::memcpy(state.data() + pll_version_setting, &version, sizeof version);
}

std::vector<std::byte> BmcModel::pll_image() const {
    std::vector<std::byte> image(pll_flash.size());
    pll_flash.read(0, image);
    return image;
}

// Goes straight to the sector, outside the command path, so no command is logged and no response
// delay starts.
void BmcModel::write_board_info(std::uint64_t offset, std::span<const std::byte> bytes) {
    board_info.write(offset, bytes);
}

}  // namespace vq::emu
