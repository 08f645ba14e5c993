#pragma once
// One card's hardware: the single object through which the rest of the service reaches the card's
// registers, BAR windows, board management controller, QSPI flash, FPGA flash programmer and QSFP
// modules, and which runs the transceiver (GT) sequences.
//
// The object has no lock of its own beyond the flash programmer's: its owner holds the card's lock
// around every operation. The flash programmer mutex serialises programming and verification on the
// card (taken after the card's lock, never twice at once).

#include "service/hal/accessors/hal_accessor.hpp"
#include "service/hal/accessors/registers_accessor.hpp"
#include "service/hal/bmc.hpp"
#include "service/hal/eye_scan_info.hpp"
#include "service/hal/clock.hpp"
#include "service/hal/flash/flash_programmer.hpp"
#include "service/hal/flash/flash_work_time.hpp"
#include "service/hal/flash_type.hpp"
#include "service/hal/physical_entry.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/hal/qsfp.hpp"
#include "service/hal/qsfp_status.hpp"
#include "service/hal/qspi.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vq {

class VelnaHal {
public:
    // Takes the card's device-file accessor over (it must not be null), builds the card's parts (the
    // flash programmer identifies the FPGA flash) and puts both QSFP modules into their initial state.
    // A failing register, QSPI or I2C access ends the construction with its error; the accessor, and
    // with it the device descriptor, is then released.
    explicit VelnaHal(std::unique_ptr<hal::Accessor>&& accessor);
    VelnaHal(const VelnaHal&) = delete;
    VelnaHal& operator=(const VelnaHal&) = delete;
    virtual ~VelnaHal();

    // The FPGA design's version text: the non-zero bytes of its 64-bit version register, most
    // significant first, each taken as one character.
    virtual std::string get_bitfile_version() const;
    // "0x" and lower-case hexadecimal digits, no leading zeros.
    virtual std::string get_pll_version() const;
    virtual std::string get_pcb_version() const;
    // Cage 0, then cage 1.
    virtual std::array<QsfpStatus, 2> get_qsfp_status() const;
    // Switches the datapath between the transceivers and the stream machines on or off; on uses the
    // lane mask of the last gt_init.
    virtual void set_datapath_active(bool active);
    // "VELNA-" and the last three octets of the first MAC address, which must belong to the card
    // maker's block (00:21:B2); anything else is a BMCError.
    virtual std::string get_serial() const;
    virtual std::array<std::string, 8> get_mac_addresses() const;
    virtual hal::Accessor& get_accessor() const;
    virtual registers::Accessor& get_registers_accessor() const;
    // The start-up form of the datapath reset, run once on every card found.
    virtual void clear_sw_config_register() const;

    // MAC address `index` as "xx:xx:xx:xx:xx:xx", first octet first.
    std::string get_mac_address(std::uint64_t index) const;

    // Resets the datapath (stream machines and GT handlers); the owner then rebuilds its default
    // memories and management stream.
    void sw_reset() const;

    // Straight through to the register block, at any offset and without checks: the developer
    // interface's raw access.
    std::vector<std::uint32_t> read_register(std::uint64_t offset, std::uint64_t count) const;
    void write_register(std::uint64_t offset, const std::vector<std::uint32_t>& words) const;

    // Names the card in the log lines of its FPGA and PLL updates, FPGA verification and reset
    // ("[VELNA-f44200]: " before each), so that the lines of two cards can be told apart. The owner sets
    // it once, before the card is used; until then the lines carry no name.
    void set_log_prefix(const std::string& prefix);

    // Restart the FPGA from the primary or the failsafe flash image after `delay` milliseconds
    // (rounded down to a multiple of 4); the BMC reboots it after the call returns.
    void reset_fpga(std::uint32_t delay) const;
    void reset_fpga_failsafe(std::uint32_t delay) const;
    // Writes the .bit file `image` into the flash image `type` (Primary, anything else the failsafe
    // image) and, when asked, compares the flash with it afterwards. The card runs the new image only
    // after a reset; `version` only names it in the log.
    void update_fpga(std::string version, std::span<const std::byte> image, FlashType type, bool verify);
    // Compares the flash image `type` with the .bit file `image`; a difference is a BitfileError.
    void verify_fpga(std::span<const std::byte> image, FlashType type);
    // The FPGA flash as identified when the card was built; it is not identified again while the
    // service runs, so this needs no lock, not even while another thread programs the flash.
    const hal::FlashInfo& get_flash_info() const noexcept { return flash_programmer.get_flash_info(); }
    // The FPGA update or compare that keeps the card's flash busy, and when it began on the hardware
    // layer's clock, for a stop to say how long it may still take; nullopt while none runs. Any thread
    // may ask, without the card's lock.
    struct FlashWorkInProgress {
        hal::FlashWork work;
        hal::Clock::time_point started;
    };
    std::optional<FlashWorkInProgress> get_flash_work_in_progress() const;

    // Erases the PLL flash and programs `image` (padded with zero bytes to whole words), then reads it
    // back. The new image takes effect at the next power cycle of the computer.
    void update_pll(std::string version, std::span<const std::byte> image) const;

    // Pins host or GPU buffers for DMA on the card whose device node `fd` is open on.
    static std::vector<std::vector<PhysicalEntry>> pin_buffers(int fd, const std::vector<PinRequest>& requests);

    // Transceivers. Lanes 0-3 form the first quad and sit behind cage 0, lanes 4-7 the second quad
    // behind cage 1. A quad is powered, enabled and reset whole. Each sequence does its own steps with
    // fixed pauses (full sleeps) and leaves the order of sequences to the caller; a failing access ends
    // it at that step with nothing rolled back.

    // Stores `mask` as the lane mask of the later operations, enables the module transmitters of the
    // cages it touches and brings the quads up.
    void gt_init(std::uint32_t mask);
    // Enables the latency delay on the stored lanes; includes a datapath reset pulse, after which the
    // owner rebuilds the datapath as after sw_reset.
    void gt_delay_enable() const;
    // Pulse the transmit or receive reset of the quads that `mask` touches; the receive reset then
    // waits 4 s for the lanes to settle.
    void gt_tx_reset(std::uint32_t mask) const;
    void gt_rx_reset(std::uint32_t mask) const;
    // Sending the preamble switches the stored lanes' transmit enable off; otherwise it is on.
    void gt_set_preamble(bool preamble) const;
    void gt_set_calib_test(bool on) const;
    // Latches the stored lanes' latency calibration and returns its status.
    std::uint32_t gt_get_calib_result() const;
    // Asks the stored lanes for their receive lock and returns which are locked.
    std::uint32_t gt_get_lock_result() const;
    std::uint32_t gt_get_stable_result() const;
    // Each entry's three values (five bits each) into its lane's eye-scan register, in order; an entry
    // for a lane above 7 is logged and skipped.
    void gt_set_eye_scan_params(const std::vector<hal::EyeScanInfo>& entries) const;
    // Port p (0-7) is channel p & 3 of cage p > 3.
    void gt_set_qsfp_tx_enable(std::uint8_t port, bool enable);
    // Bit i set: port i's module channel sees light.
    std::uint32_t gt_get_qsfp_rx_indication() const;
    std::uint32_t gt_get_qsfp_fem_connected() const;
    // Enables all transmitters of each cage that `mask` has a lane of.
    void enable_qsfp_per_bitmap(std::uint32_t mask);

    // 0x0F, 0xF0 or 0xFF for the quads that the low eight bits of `mask` touch; 0 for none.
    static std::uint8_t get_quad_bitmap(std::uint32_t mask);
    // The cage (0 or 1) serving transceiver port `port`.
    static int port_to_qsfp_index(int port);

private:
    // Marks `work` as in progress from its construction to its end.
    class FlashWorkScope;
    // The compare itself, under the flash programmer mutex; verify_fpga and a verifying update mark it.
    void compare_flash(std::span<const std::byte> image, FlashType type);
    void write_word(std::uint64_t offset, std::uint32_t value) const;
    std::uint32_t read_word(std::uint64_t offset) const;
    // The datapath reset with `mode` as its first software-reset value.
    void pulse_sw_reset(std::uint32_t mode) const;

    std::unique_ptr<hal::Accessor> accessor;
    registers::Accessor& registers;
    hal::bmc::BMC bmc;
    hal::qspi::QSPI qspi;
    // Destroyed in reverse: cage 1's window goes before cage 0's.
    std::array<QSFP, 2> qsfp;
    std::mutex flash_programmer_mutex;
    hal::FlashProgrammer flash_programmer;
    mutable std::mutex flash_work_mutex;  // over flash_work alone, never held while the flash works
    std::optional<FlashWorkInProgress> flash_work;
    std::string log_prefix;
    std::uint32_t lane_mask = 0;
};

}  // namespace vq
