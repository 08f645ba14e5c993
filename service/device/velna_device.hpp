#pragma once
// One card as the service holds it: its hardware object, descriptor memory, stream registry and
// default memories, with the versions and serial read at start and the operating state that the DOV
// side's cluster reports move.
//
// Callers hold the card's lock (the device manager's per-card mutex) around every operation except
// the state queries and cluster reports (the state mutex alone), the register and descriptor dumps (no
// lock) and get_serial / get_device_index (never change). The state mutex is a leaf lock.
//
// Neither copied nor moved: the device map's key views `serial`, and the stream manager refers to the
// memory manager. Final: its owners delete it through its own type, so its destructor need not be
// virtual, and no subclass may come to be deleted through this one.

#include "service/device/device_state.hpp"
#include "service/device/register_dump.hpp"
#include "service/hal/flash_type.hpp"
#include "service/hal/qsfp_status.hpp"
#include "service/hal/velna_hal.hpp"
#include "service/memory/bar_mapping.hpp"
#include "service/memory/default_memories.hpp"
#include "service/memory/device_memory.hpp"
#include "service/stream/mgmt_stream_interface.hpp"
#include "service/stream/stream_manager.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

class VelnaDevice final {
public:
    // Maps the card's descriptor windows, switches the datapath off, reads the versions and the serial
    // and installs the first default memories. `hal` must not be null; it is taken over. There is no
    // management stream until the first datapath re-initialisation. Any failure passes out, with what
    // was built released.
    VelnaDevice(std::unique_ptr<VelnaHal>&& hal, std::string device_path, int device_index,
                MgmtStreamFactory mgmt_factory, DefaultMemoriesFactory default_memories_factory);
    VelnaDevice(const VelnaDevice&) = delete;
    VelnaDevice& operator=(const VelnaDevice&) = delete;
    // Touches the card only through the members' own destructors (the management stream unwires port 0).
    ~VelnaDevice();

    std::string_view get_serial() const noexcept;
    int get_device_index() const noexcept;
    const DeviceVersions& get_info() const noexcept;
    VelnaState get_state() const;
    void set_state(VelnaState new_state) const;
    std::optional<std::string> get_error_reason() const;
    std::array<std::string, 8> get_mac_addresses() const;
    std::array<QsfpStatus, 2> get_qsfp_status() const;
    VelnaHal& get_hal() const noexcept;
    StreamManager& get_stream_manager() noexcept;
    virtual BarMapping::BarDump dump_bar() const;

    // The whole register block, or the group named exactly `group` (std::runtime_error for any other
    // name). Read afresh, without any lock.
    RegistersDump dump_registers() const;
    RegisterGroupDump dump_registers(std::string_view group) const;
    template <registers::RegisterType R>
    std::vector<RegisterStateDump> dump_register() const {
        return device::dump_register<R>(hal->get_registers_accessor());
    }

    // The datapath is on while at least one stream of the card is wired.
    void update_datapath();
    void verify_fpga(std::span<const std::byte> image, FlashType type) const;
    // The hardware operation, then NonOperational; a failing operation leaves the state alone.
    void update_fpga(const std::string& version, std::span<const std::byte> image, FlashType type, bool verify) const;
    void update_pll(const std::string& version, std::span<const std::byte> image) const;
    void reset_fpga(bool failsafe, std::uint32_t delay);
    // The hardware's datapath reset, then the re-initialisation below.
    void sw_reset();
    // After a datapath reset: fresh default memories (made before the old set goes, so the tables never
    // point at released pages), then a new management stream, which cancels a waiting synchronisation.
    // Wired streams stay wired in the registry, but their descriptors are replaced by the defaults.
    void reinitialize_after_datapath_reset();
    void install_default_memories();
    void report_state_update(ClusterState reported);

    // One register-generated packet on `flow` with `data`, or one taken from it (after 100 ms). The
    // incoming lane mask is restored afterwards; a failing register access ends the flow where it is.
    void debug_flow_send(std::uint16_t flow, std::uint32_t data) const;
    FlowReceiveResponse debug_flow_recv(std::uint16_t flow);

private:
    void fetch_versions();
    // "[<serial>]: " before the device's state and reset messages.
    std::string log_prefix() const;

    DeviceVersions versions;
    mutable VelnaState state = VelnaState::Unknown;
    mutable std::optional<std::string> error_reason;
    mutable std::mutex state_mutex;
    std::string serial;
    int device_index;
    std::unique_ptr<VelnaHal> hal;
    DeviceMemoryManager memory_manager;
    DefaultMemoriesFactory default_memories_factory;
    // Where every port not wired to a stream points, the management stream's port 0 too once its own
    // teardown has unwired it: declared before the stream manager, so that these pages go after it and
    // the card is never aimed at pages already released.
    DefaultMemories default_memories;
    StreamManager stream_manager;
};

}  // namespace vq
