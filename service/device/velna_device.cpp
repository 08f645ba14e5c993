/*
 * Represents one card on top of its hardware object, adding the operating state, the versions and
 * serial read at construction, the default memories and the streams. Construction switches the
 * datapath off before it reads anything, and update_datapath later makes it follow the streams.
 * State and error reason are guarded by state_mutex; the other operations take no lock here, so
 * callers have to hold the card's lock around them. After a datapath reset, the default memories
 * are installed again before the management stream is initialized.
 */
#include "service/device/velna_device.hpp"

#include "service/hal/register_map.hpp"
#include "service/hal/clock.hpp"
#include "service/memory/register_flow.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace vq {
namespace {

namespace flow_registers = registers::regs_driven_flow;
using registers::dov2gpu::Dov2gpuGtActive;

// The low eight bits set, written to Dov2gpuGtActive for the duration of a debug flow.
constexpr std::uint32_t all_lanes = 0xFF;
// How long the card gets to produce the packet of a debug receive flow.
constexpr std::chrono::milliseconds debug_receive_wait{100};

// at() makes an empty read result throw std::out_of_range instead of reading past the end.
std::uint32_t read_word(const registers::Accessor& registers, std::uint64_t offset) {
    return registers.read(offset, 1).at(0);
}

void write_word(registers::Accessor& registers, std::uint64_t offset, std::uint32_t value) {
    registers.write(offset, {value});
}

}  // namespace

// Members are initialized in the order of their declaration, not of this list: hal must be
// declared before memory_manager, and memory_manager before stream_manager, because each is built
// from the one before.
VelnaDevice::VelnaDevice(std::unique_ptr<VelnaHal>&& hal, std::string device_path, int device_index,
                         MgmtStreamFactory mgmt_factory, DefaultMemoriesFactory default_memories_factory)
    : device_index(device_index),
      hal(std::move(hal)),
      memory_manager(this->hal->get_accessor()),
      default_memories_factory(std::move(default_memories_factory)),
      stream_manager(memory_manager, std::move(device_path), std::move(mgmt_factory)) {
    // `this->` is needed here and below: the parameters of the same name have been moved from.
    this->hal->set_datapath_active(false);
    state = VelnaState::NonOperational;
    fetch_versions();
    SPDLOG_TRACE("Finding serial");
    // The serial has to be read before the prefix is set, since log_prefix builds its text from
    // it.
    serial = this->hal->get_serial();
    this->hal->set_log_prefix(log_prefix());
    // The path is taken from stream_manager because the device_path parameter was moved into it.
    default_memories = this->default_memories_factory(stream_manager.get_device_path(), memory_manager);
}

VelnaDevice::~VelnaDevice() = default;

// The view points into this object and ends with it; the device map uses it as its key, so the
// serial must not change after construction.
std::string_view VelnaDevice::get_serial() const noexcept { return serial; }

int VelnaDevice::get_device_index() const noexcept { return device_index; }

const DeviceVersions& VelnaDevice::get_info() const noexcept { return versions; }

VelnaState VelnaDevice::get_state() const {
    std::lock_guard lock(state_mutex);
    return state;
}

// Const so that the const update methods can call it. It leaves error_reason alone;
// report_state_update sets and clears that.
void VelnaDevice::set_state(VelnaState new_state) const {
    std::lock_guard lock(state_mutex);
    state = new_state;
}

std::optional<std::string> VelnaDevice::get_error_reason() const {
    std::lock_guard lock(state_mutex);
    return error_reason;
}

std::array<std::string, 8> VelnaDevice::get_mac_addresses() const { return hal->get_mac_addresses(); }

std::array<QsfpStatus, 2> VelnaDevice::get_qsfp_status() const { return hal->get_qsfp_status(); }

VelnaHal& VelnaDevice::get_hal() const noexcept { return *hal; }

StreamManager& VelnaDevice::get_stream_manager() noexcept { return stream_manager; }

BarMapping::BarDump VelnaDevice::dump_bar() const { return memory_manager.dump_bar(); }

RegistersDump VelnaDevice::dump_registers() const {
    return device::dump_register_block(hal->get_registers_accessor());
}

RegisterGroupDump VelnaDevice::dump_registers(std::string_view group) const {
    return device::dump_register_group(hal->get_registers_accessor(), group);
}

void VelnaDevice::fetch_versions() {
    versions.bitfile = hal->get_bitfile_version();
    versions.pll = hal->get_pll_version();
    versions.pcb = hal->get_pcb_version();
}

// Switches the datapath on if at least one stream is active and off if none is, so it has to be
// called after the set of active streams changes.
void VelnaDevice::update_datapath() { hal->set_datapath_active(stream_manager.has_active_streams()); }

void VelnaDevice::verify_fpga(std::span<const std::byte> image, FlashType type) const {
    hal->verify_fpga(image, type);
}

void VelnaDevice::update_fpga(const std::string& version, std::span<const std::byte> image, FlashType type,
                              bool verify) const {
    hal->update_fpga(version, image, type, verify);
    // Reached only when the update returns normally; if it throws, the state stays as it was.
    set_state(VelnaState::NonOperational);
}

void VelnaDevice::update_pll(const std::string& version, std::span<const std::byte> image) const {
    hal->update_pll(version, image);
    set_state(VelnaState::NonOperational);
}

void VelnaDevice::reset_fpga(bool failsafe, std::uint32_t delay) {
    if (failsafe) {
        hal->reset_fpga_failsafe(delay);
    } else {
        hal->reset_fpga(delay);
    }
    set_state(VelnaState::NonOperational);
}

void VelnaDevice::sw_reset() {
    hal->sw_reset();
    reinitialize_after_datapath_reset();
}

void VelnaDevice::reinitialize_after_datapath_reset() {
    if (stream_manager.has_active_streams()) {
        SPDLOG_WARN("{}Datapath reset with wired streams; their descriptors are replaced by the defaults",
                    log_prefix());
    }
    // Installing the defaults replaces descriptors on the card, so it comes before
    // initialize_mgmt, whose setup would otherwise be at risk of being overwritten.
    install_default_memories();
    stream_manager.initialize_mgmt();
}

void VelnaDevice::install_default_memories() {
    // The fresh set points the tables at its pages before the old set releases its own.
    DefaultMemories fresh = default_memories_factory(stream_manager.get_device_path(), memory_manager);
    // If the factory throws, this assignment is not reached and the device still owns the old set.
    default_memories = std::move(fresh);
}

// Translates the cluster's report into the card's state: Initializing becomes NonOperational,
// Booting becomes Calibrating. State and reason change under one lock. The state is assigned
// directly because set_state would lock state_mutex a second time.
void VelnaDevice::report_state_update(ClusterState reported) {
    std::lock_guard lock(state_mutex);
    switch (reported) {
        case ClusterState::Unknown:
            // An unknown report keeps both the last state and its reason.
            SPDLOG_ERROR("{}Got unknown cluster state from gw, ignoring...", log_prefix());
            return;
        case ClusterState::Initializing:
            state = VelnaState::NonOperational;
            error_reason.reset();
            return;
        case ClusterState::Booting:
            SPDLOG_INFO("{}Starting Calibration", log_prefix());
            state = VelnaState::Calibrating;
            error_reason.reset();
            return;
        case ClusterState::Operational:
            SPDLOG_INFO("{}Operational", log_prefix());
            state = VelnaState::Operational;
            error_reason.reset();
            return;
        case ClusterState::Failed:
            SPDLOG_ERROR("{}Got error state from DOV", log_prefix());
            state = VelnaState::Error;
            // Stays readable until a later report of Initializing, Booting or Operational clears
            // it.
            error_reason = "DOV reported failure";
            return;
    }
    // Values outside the enumeration change nothing.
}

// Sends one word through the register-driven flow. Lanes, demultiplexer and payload are all set
// before the flow is enabled, so that it starts with its data in place.
void VelnaDevice::debug_flow_send(std::uint16_t flow, std::uint32_t data) const {
    registers::Accessor& registers = hal->get_registers_accessor();
    const std::uint32_t saved = read_word(registers, Dov2gpuGtActive::offset);
    write_word(registers, Dov2gpuGtActive::offset, all_lanes);
    write_word(registers, flow_registers::Dov2gpuOnehotDmuxSel::offset, 1);
    write_word(registers, flow_registers::Dov2gpuPayload::offset, data);
    enable_register_generated_flow(registers, flow, RegFlowOp::SEND);
    // Puts back what was active before: a saved 0x0F is 0xFF during the flow and 0x0F again
    // afterwards.
    write_word(registers, Dov2gpuGtActive::offset, saved);
    disable_register_generated_flow(registers);
}

// Mirrors debug_flow_send without a payload, and blocks the calling thread for the whole of
// debug_receive_wait.
FlowReceiveResponse VelnaDevice::debug_flow_recv(std::uint16_t flow) {
    registers::Accessor& registers = hal->get_registers_accessor();
    const std::uint32_t saved = read_word(registers, Dov2gpuGtActive::offset);
    write_word(registers, Dov2gpuGtActive::offset, all_lanes);
    write_word(registers, flow_registers::Dov2gpuOnehotDmuxSel::offset, 1);
    enable_register_generated_flow(registers, flow, RegFlowOp::RECEIVE);
    hal::sleep_for(debug_receive_wait);
    FlowReceiveResponse response;
    // Nothing checks that a packet arrived: both words are whatever the registers hold after the
    // wait. They are read while the flow is still enabled and the lanes still forced on.
    response.start_of_packet = read_word(registers, flow_registers::Gpu2dovPayloadSop::offset);
    response.end_of_packet = read_word(registers, flow_registers::Gpu2dovPayloadEop::offset);
    write_word(registers, Dov2gpuGtActive::offset, saved);
    disable_register_generated_flow(registers);
    return response;
}

// Takes no lock, so report_state_update can call it while holding state_mutex. A serial of "A1"
// gives "[A1]: ".
std::string VelnaDevice::log_prefix() const { return "[" + serial + "]: "; }

}  // namespace vq
