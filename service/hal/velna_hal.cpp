/*
 * Reaches one card's registers, BMC, QSPI flash and QSFP cages through the single accessor that
 * the object owns, turning raw words into version, serial and MAC texts and running the reset and
 * flash operations. Construction moves the accessor in first, because the other parts are built on
 * it or on its register block, and then configures both cages. FPGA programming and comparison go
 * through the flash programmer under its mutex, while a separate record with its own mutex tells
 * other threads what is running. A PLL update bypasses that programmer and goes to the BMC
 * directly.
 */
#include "service/hal/velna_hal.hpp"

#include "service/hal/register_map.hpp"
#include "service/hal/bmc_error.hpp"
#include "service/hal/clock.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace vq {
namespace {

using namespace std::chrono_literals;

// The card maker's block of MAC addresses: 00:21:B2.
constexpr std::array<std::uint8_t, 3> card_maker_oui{0x00, 0x21, 0xB2};

// The software-reset values: the datapath reset and its start-up form.
constexpr std::uint32_t datapath_reset = 6;
// Equal to the datapath reset value 6 with bit 3 set as well.
constexpr std::uint32_t startup_reset = 0xE;
constexpr std::uint32_t all_lanes = 0xFF;
constexpr auto sw_reset_pulse = 100ms;

// The modules' initial settings.
constexpr TXInputEQ initial_equalisation = TXInputEQ::Eq7dB;
constexpr RXOutputAmp initial_amplitude = RXOutputAmp::Amp400To800mV;

bool is_primary(FlashType type) { return type == FlashType::Primary; }

// Reads the same clock that supplied the start point, so both ends of the interval must come from
// hal::clock().
double seconds_since(hal::Clock::time_point start) {
    return std::chrono::duration<double>(hal::clock().now() - start).count();
}

// Octet `index` of a MAC address as the BMC packs it: the first octet in the lowest byte.
std::uint8_t octet(std::uint64_t address, unsigned index) { return static_cast<std::uint8_t>(address >> (8 * index)); }

}  // namespace

// The parameter hides the member of the same name and is null once moved from, so the initialisers
// after the first must go through this->accessor. The accessor also has to be declared before
// everything that refers to it, since members are initialised in declaration order, whatever order
// is written here.
VelnaHal::VelnaHal(std::unique_ptr<hal::Accessor>&& accessor)
    : accessor(std::move(accessor)),
      registers(this->accessor->get_registers()),
      bmc(registers),
      qspi(registers),
      qsfp{QSFP(QSFP::first_cage_base, *this->accessor), QSFP(QSFP::second_cage_base, *this->accessor)},
      flash_programmer(bmc, qspi) {
    SPDLOG_TRACE("Setting initial QSFP state");
    // Step by step across both cages, so that both modules go through the same states together.
    for (auto& cage : qsfp) cage.set_cdr(false);
    for (auto& cage : qsfp) cage.set_squelch(false);
    for (auto& cage : qsfp) cage.set_eq(initial_equalisation);
    for (auto& cage : qsfp) cage.set_rx_output_amp(initial_amplitude);
    for (auto& cage : qsfp) cage.set_lp_mode_override();
    // The transmitters are enabled last, when equalisation, amplitude and the other settings are
    // already in place.
    for (auto& cage : qsfp) cage.set_tx_disable(false);
}

VelnaHal::~VelnaHal() = default;

std::string VelnaHal::get_bitfile_version() const {
    const auto words = registers.read(registers::cfg::Version::offset, registers::cfg::Version::words);
    // Word 0 is the low half. Word 1 is widened to 64 bits before the shift, as shifting a 32-bit
    // value by 32 would be undefined.
    const std::uint64_t value = words.at(0) | std::uint64_t{words.at(1)} << 32;
    // The design packs its version as characters, most significant first; zero bytes are padding
    // wherever they stand.
    std::string text;
    // Walks from the top byte down to the lowest. For example, the words 0x00312E32 and 0 give the
    // bytes 0x31, 0x2E and 0x32 after five skipped zeros, hence "1.2".
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<char>(value >> shift);
        if (byte != 0) text.push_back(byte);
    }
    return text;
}

std::string VelnaHal::get_pll_version() const { return fmt::format("0x{:x}", bmc.read_pll_version()); }

std::string VelnaHal::get_pcb_version() const { return fmt::format("0x{:x}", bmc.read_pcb_version()); }

std::array<QsfpStatus, 2> VelnaHal::get_qsfp_status() const { return {qsfp[0].get_status(), qsfp[1].get_status()}; }

// The stored lane mask starts at 0, so switching on before any mask has been stored writes 0 to
// the dov2gpu register and still writes 1 to the gpu2dov one.
void VelnaHal::set_datapath_active(bool active) {
    write_word(registers::dov2gpu::Dov2gpuGtActive::offset, active ? lane_mask : 0);
    write_word(registers::gpu2dov::Active::offset, active ? 1 : 0);
}

// With the first octet in the lowest byte, the value 0x0042F4B22100 stands for 00:21:b2:f4:42:00.
// Its low three octets match the maker's block and the rest give "VELNA-f44200".
std::string VelnaHal::get_serial() const {
    const std::uint64_t address = bmc.read_single_mac_address(0);
    for (unsigned index = 0; index < card_maker_oui.size(); ++index) {
        if (octet(address, index) != card_maker_oui[index]) {
            SPDLOG_ERROR("MAC address is not using a Vidoridada OUI.");
            throw BMCError("Invalid MAC OUI");
        }
    }
    std::string serial = fmt::format("VELNA-{:02x}{:02x}{:02x}", octet(address, 3), octet(address, 4), octet(address, 5));
    SPDLOG_TRACE("Found serial: {}", serial);
    return serial;
}

// Formats whatever the BMC returns; the maker's block is checked only for the serial.
std::string VelnaHal::get_mac_address(std::uint64_t index) const {
    const std::uint64_t address = bmc.read_single_mac_address(index);
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", octet(address, 0), octet(address, 1),
                       octet(address, 2), octet(address, 3), octet(address, 4), octet(address, 5));
}

std::array<std::string, 8> VelnaHal::get_mac_addresses() const {
    std::array<std::string, 8> addresses;
    for (std::uint64_t index = 0; index < addresses.size(); ++index) addresses[index] = get_mac_address(index);
    return addresses;
}

hal::Accessor& VelnaHal::get_accessor() const { return *accessor; }

registers::Accessor& VelnaHal::get_registers_accessor() const { return registers; }

// Blocks the caller for the 100 ms that the reset value stays in the register. The lane mask and
// the error counter reset are written only after the register is back to 0, so they follow the
// release of the reset.
void VelnaHal::pulse_sw_reset(std::uint32_t mode) const {
    write_word(registers::cfg::SwReset::offset, mode);
    hal::sleep_for(sw_reset_pulse);
    write_word(registers::cfg::SwReset::offset, 0);
    write_word(registers::gt::sw_reset_lane_mask, all_lanes);
    write_word(registers::cfg::RxErrorCounterReset::offset, all_lanes);
}

void VelnaHal::sw_reset() const { pulse_sw_reset(datapath_reset); }

void VelnaHal::clear_sw_config_register() const {
    SPDLOG_DEBUG("Clearing sw config: resetting dov2gpu/gpu2dov and GT handlers");
    pulse_sw_reset(startup_reset);
}

std::vector<std::uint32_t> VelnaHal::read_register(std::uint64_t offset, std::uint64_t count) const {
    return registers.read(offset, count);
}

void VelnaHal::write_register(std::uint64_t offset, const std::vector<std::uint32_t>& words) const {
    registers.write(offset, words);
}

void VelnaHal::set_log_prefix(const std::string& prefix) {
    log_prefix = prefix;
    // The programmer keeps a prefix of its own for the lines it logs, so both have to be set
    // together.
    flash_programmer.set_log_prefix(prefix);
}

void VelnaHal::reset_fpga(std::uint32_t delay) const { flash_programmer.reset_fpga(delay, true); }

void VelnaHal::reset_fpga_failsafe(std::uint32_t delay) const { flash_programmer.reset_fpga(delay, false); }

// The destructor clears the record on every way out, including an exception from the flash
// programmer. There is only one slot, so two scopes on the same card must not overlap: the first
// to end would erase the other's entry.
class VelnaHal::FlashWorkScope {
public:
    FlashWorkScope(VelnaHal& owner, const hal::FlashWork& work) : owner(owner) {
        // Held just for the assignment, so a thread asking for the progress waits only briefly and
        // not for the flash work.
        const std::lock_guard lock(owner.flash_work_mutex);
        owner.flash_work = FlashWorkInProgress{.work = work, .started = hal::clock().now()};
    }
    ~FlashWorkScope() {
        const std::lock_guard lock(owner.flash_work_mutex);
        owner.flash_work.reset();
    }
    FlashWorkScope(const FlashWorkScope&) = delete;
    FlashWorkScope& operator=(const FlashWorkScope&) = delete;

private:
    VelnaHal& owner;
};

std::optional<VelnaHal::FlashWorkInProgress> VelnaHal::get_flash_work_in_progress() const {
    const std::lock_guard lock(flash_work_mutex);
    // The copy is made before the lock is released, so the caller's result stays valid after the
    // work ends.
    return flash_work;
}

void VelnaHal::update_fpga(std::string version, std::span<const std::byte> image, FlashType type, bool verify) {
    // Lives until the function returns and so covers the programming, the optional compare and the
    // wait for the mutex before each.
    const FlashWorkScope in_progress(*this, {.flash = get_flash_info(),
                                             .image_bytes = image.size(),
                                             .erase_and_write = true,
                                             .read_back = verify});
    // Read before the flash is touched and used only for the log; if this read throws, nothing has
    // been erased.
    const std::string current = get_bitfile_version();
    {
        SPDLOG_DEBUG("{}Waiting for flash programmer mutex", log_prefix);
        std::lock_guard lock(flash_programmer_mutex);
        // Taken once the mutex is held, so the logged duration leaves out the waiting, unlike the
        // start time in the progress record.
        const auto started = hal::clock().now();
        SPDLOG_INFO("{}Updating FPGA from \"{}\" to \"{}\"", log_prefix, current, version);
        flash_programmer.program(image, is_primary(type));
        SPDLOG_DEBUG("{}Flashing took: {}s", log_prefix, seconds_since(started));
    }
    // Verification takes the mutex on its own: it is never held twice.
    if (verify) compare_flash(image, type);
    SPDLOG_INFO("{}FPGA flash completed, please reset the velna with the command: velna reset-card {}", log_prefix,
                is_primary(type) ? "" : "--failsafe");
}

void VelnaHal::verify_fpga(std::span<const std::byte> image, FlashType type) {
    const FlashWorkScope in_progress(*this,
                                     {.flash = get_flash_info(), .image_bytes = image.size(), .read_back = true});
    compare_flash(image, type);
}

// Locks a non-recursive mutex, so a caller must not already hold it.
void VelnaHal::compare_flash(std::span<const std::byte> image, FlashType type) {
    std::lock_guard lock(flash_programmer_mutex);
    const auto started = hal::clock().now();
    SPDLOG_INFO("{}Verifying flash", log_prefix);
    flash_programmer.verify(image, is_primary(type));
    SPDLOG_DEBUG("{}Verification took: {}s", log_prefix, seconds_since(started));
}

void VelnaHal::update_pll(std::string version, std::span<const std::byte> image) const {
    // Refused before the first command reaches the BMC, the version read included.
    hal::bmc::check_pll_image(image);
    const std::string current = get_pll_version();
    SPDLOG_INFO("{}Updating pll from \"{}\" to \"{}\"", log_prefix, current, version);
    // The BMC programs whole words. The copy is small: the check above bounds it by the PLL flash.
    std::vector<std::byte> padded(image.begin(), image.end());
    // Ten bytes leave a remainder of 2 and grow by 2 to 12, while twelve stay as they are. Without
    // the test for zero, an aligned image would gain a needless extra word. The bytes added by
    // resize are zero.
    if (const std::size_t partial = padded.size() % 4; partial != 0) padded.resize(padded.size() + 4 - partial);
    SPDLOG_INFO("{}Writing PLL image to BMC", log_prefix);
    bmc.flash_pll_image(padded);
    SPDLOG_INFO("{}PLL flash completed, please power-cycle the computer", log_prefix);
}

std::vector<std::vector<PhysicalEntry>> VelnaHal::pin_buffers(int fd, const std::vector<PinRequest>& requests) {
    return hal::pin_buffers(fd, requests);
}

void VelnaHal::write_word(std::uint64_t offset, std::uint32_t value) const { registers.write(offset, {value}); }

// The checked access turns an empty result into an exception instead of an invalid read.
std::uint32_t VelnaHal::read_word(std::uint64_t offset) const { return registers.read(offset, 1).at(0); }

}  // namespace vq
