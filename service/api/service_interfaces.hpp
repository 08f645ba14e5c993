#pragma once
// What the web application's route handlers call: seven public service interfaces, served on the TCP
// and on the Unix-socket application, and the developer interface, served on the Unix socket only.
// Every operation that names a card takes its serial exactly as the route received it.

#include "service/api/calibration_models.hpp"
#include "service/api/control_models.hpp"
#include "service/api/developer_models.hpp"
#include "service/api/info_models.hpp"
#include "service/api/stream_models.hpp"
#include "service/device/device_state.hpp"
#include "service/device/register_dump_records.hpp"
#include "service/hal/flash_type.hpp"
#include "service/hal/qsfp_status.hpp"
#include "service/memory/bar_mapping.hpp"
#include "service/stream/stream_types.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// One image for the update operations, filled by the update routes from the request's metadata and
// file parts. The same bytes go to every card.
//
// The image is a view of the upload where it lies in the request body, which lives until the route's
// handler returns and so outlives the operation. An FPGA image is up to 256 MiB: a copy would double
// what an upload holds, beyond what the server counts for the bodies it receives.
struct UpdateRequest {
    std::string version;
    bool verify = false;
    FlashType type = FlashType::Primary;
    std::span<const std::byte> image;
};

// Which members a stream listing fills: only the port of wired streams, or the registration without
// the port. No view lists everything.
enum class StreamView {
    wiring = 0,
    registration = 1,
};

class ClusterService {
public:
    virtual ~ClusterService() = default;
    virtual void pair_device(std::string serial, ClusterInformation information) = 0;
    virtual void unpair_device(std::string serial) = 0;
};

class InformationService {
public:
    virtual ~InformationService() = default;
    virtual VelnaInformation get_info() const = 0;
    virtual DeviceInformation get_device_info(std::string_view serial) const = 0;
    // The path of a log archive made for this call.
    virtual std::filesystem::path get_logs() const = 0;
};

class HealthService {
public:
    virtual ~HealthService() = default;
    virtual std::vector<VelnaStatus> get_status() const = 0;
    virtual VelnaStatus get_status(std::string_view serial) const = 0;
    virtual std::array<QsfpStatus, 2> get_qsfp_status(std::string_view serial) const = 0;
    virtual std::vector<StreamStatus> get_stream_status(std::string_view serial) const = 0;
    virtual void report_cluster_state(std::string_view serial, ClusterState state) = 0;
};

class CalibrationService {
public:
    virtual ~CalibrationService() = default;
    virtual void qsfp_set_tx_enable(std::string serial, QsfpEnableRequest request) = 0;
    virtual void gt_set_init(std::string serial, GtInitRequest request) = 0;
    virtual void gt_set_rx_reset(std::string serial, BitmapModel lanes) = 0;
    virtual void gt_set_tx_reset(std::string serial, BitmapModel lanes) = 0;
    virtual void gt_set_eyescan(std::string serial, std::vector<EyeScanValue> values) = 0;
    virtual void gt_set_preamble(std::string serial, EnableModel preamble) = 0;
    virtual void gt_set_calib_test(std::string serial, EnableModel calib_test) = 0;
    virtual void gt_set_latency(std::string serial, LatencyRequest request) = 0;
    virtual void gt_enable_latency_delay(std::string serial) = 0;
    virtual void gt_calibration_done(std::string serial) = 0;
    virtual BitmapModel qsfp_get_rx_indication(std::string serial) const = 0;
    virtual BitmapModel gt_get_calib_test(std::string serial) const = 0;
    virtual BitmapModel gt_get_lock(std::string serial) const = 0;
    virtual BitmapModel gt_get_stable(std::string serial) const = 0;
    virtual LatencyResult gt_get_latency(std::string serial) const = 0;
};

class ControlService {
public:
    virtual ~ControlService() = default;
    virtual void reset_fpga(std::string_view serial, std::uint32_t delay_ms) = 0;
    virtual void reset_fpga_failsafe(std::string_view serial, std::uint32_t delay_ms) = 0;
    virtual void sw_reset(std::string_view serial) = 0;
};

// Every card in turn, each locked while it is handled; the first card that fails ends the request.
class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual void update_fpga(UpdateRequest request) = 0;
    virtual void verify_fpga(UpdateRequest request) = 0;
    virtual void update_pll(UpdateRequest request) = 0;
};

// Per-stream refusals are answers (a problem map), not exceptions. `pid` is the process acting on
// the streams: a process acts only on the streams it registered itself.
class StreamsService {
public:
    virtual ~StreamsService() = default;
    virtual StreamResult register_streams(std::string serial, RegisterStreamRequest request) = 0;
    virtual StreamResult unregister_streams(std::string serial, std::vector<std::string> names, int pid) = 0;
    virtual StreamInfoMap list_streams(std::string serial, std::optional<StreamView> view) = 0;
    virtual std::optional<StreamInfo> get_stream(std::string serial, std::string name,
                                                 std::optional<StreamView> view) = 0;
    virtual StreamResult wire_streams(std::string serial, WireRequest request, int pid) = 0;
    virtual StreamResult unwire_streams(std::string serial, std::vector<std::string> names, int pid) = 0;
    virtual AutoWireResult auto_wire_streams(std::string serial, AutoWireRequest request, int pid) = 0;
    virtual StreamResult validate_streams(std::string serial, ValidateRequest request) = 0;
    // Waits for the far end at most the synchronisation's whole wait counted from `arrival`, the time
    // its request arrived, whatever it meets on the way (a card held by a flash update, say), and never
    // past the caller's limit that the request's wait holds (request_wait.hpp). A lock not had within
    // that wait answers CardBusyError (503), naming what holds it; one not had at a stop,
    // ServiceStoppingError.
    virtual void sync(std::string serial, int pid, std::chrono::steady_clock::time_point arrival) = 0;
};

// Raw access to one card for developers. Register addresses are byte offsets in the card's register
// window; a register value carries at most two 32-bit words.
class DevService {
public:
    virtual ~DevService() = default;
    virtual RegisterValue read_register(std::string serial, std::uint64_t address, std::uint8_t size) = 0;
    virtual void write_register(std::string serial, std::uint64_t address, std::uint8_t size,
                                std::uint64_t value) = 0;
    virtual void debug_flow_send(std::string serial, std::uint16_t flow, std::uint32_t data) = 0;
    virtual FlowReceiveResponse debug_flow_recv(std::string serial, std::uint16_t flow) = 0;
    virtual void dump_driver(std::string serial) = 0;
    virtual RegistersDump dump_registers(std::string serial) = 0;
    virtual RegisterGroupDump dump_registers(std::string serial, std::string group) = 0;
    virtual BarMapping::BarDump dump_bar(std::string serial) const = 0;
};

}  // namespace vq
