#pragma once
// The service object behind the seven public service interfaces. It owns no card: every call looks
// its card up anew in the device manager and holds the card's lock as card_access.hpp tables it. It
// catches nothing; every failure of a card reaches the route handler unchanged.
//
// Lock order, outermost first: the card's lock, the stream records (the service mutex: stream
// operations and the clean-up of a dead client only), the locks inside the card. The records are held
// only around their own changes and never while a card is waited for (velna_service_streams.cpp says
// why). Both are waited for within the calling thread's request wait (request_wait.hpp): a request on
// the internal API gives up at its budget, every request at a stop.

#include "service/api/card_sweepers.hpp"
#include "service/api/service_interfaces.hpp"
#include "service/base/timed_locks.hpp"
#include "service/device/device_manager.hpp"
#include "service/events/client_manager.hpp"
#include "service/logs/log_settings.hpp"
#include "service/logs/log_zipper.hpp"
#include "service/stream/mgmt_stream.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

class VelnaServiceApi : public ClusterService,
                        public InformationService,
                        public HealthService,
                        public CalibrationService,
                        public ControlService,
                        public UpdateService,
                        public StreamsService {
public:
    // Stores the two references, the log settings and how long a synchronisation may wait in all, and
    // starts each card's sweeper (card_sweepers.hpp); touches no card and creates no file.
    VelnaServiceApi(DeviceManager& device_manager, ClientManager& client_manager, LogSettings settings,
                    std::chrono::milliseconds sync_wait = MgmtStream::default_sync_wait);
    VelnaServiceApi(const VelnaServiceApi&) = delete;
    VelnaServiceApi& operator=(const VelnaServiceApi&) = delete;

    // Pairing requests of the DOV side: logged and ignored, for any serial.
    void pair_device(std::string serial, ClusterInformation information) override;
    void unpair_device(std::string serial) override;

    // The versions and every card's information, in the device map's order; fails as a whole when one
    // card cannot be read.
    VelnaInformation get_info() const override;
    DeviceInformation get_device_info(std::string_view serial) const override;
    std::filesystem::path get_logs() const override;

    // Every card's state, without any card lock and without messages.
    std::vector<VelnaStatus> get_status() const override;
    // The card's state with its error reason, without the card lock.
    VelnaStatus get_status(std::string_view serial) const override;
    std::array<QsfpStatus, 2> get_qsfp_status(std::string_view serial) const override;
    // Always std::runtime_error "Not implemented", for any serial.
    std::vector<StreamStatus> get_stream_status(std::string_view serial) const override;
    void report_cluster_state(std::string_view serial, ClusterState state) override;

    // Channels 0 to 7; the route refuses any other before it calls.
    void qsfp_set_tx_enable(std::string serial, QsfpEnableRequest request) override;
    // Only the lane mask reaches the card.
    void gt_set_init(std::string serial, GtInitRequest request) override;
    void gt_set_rx_reset(std::string serial, BitmapModel lanes) override;
    void gt_set_tx_reset(std::string serial, BitmapModel lanes) override;
    // Entries for a port above 7 are skipped with an error log; the others are written in order.
    void gt_set_eyescan(std::string serial, std::vector<EyeScanValue> values) override;
    void gt_set_preamble(std::string serial, EnableModel preamble) override;
    void gt_set_calib_test(std::string serial, EnableModel calib_test) override;
    // Logged and ignored, for any serial.
    void gt_set_latency(std::string serial, LatencyRequest request) override;
    // The latency delay, then a new management stream and default memories; nothing of the second
    // step happens when the first fails.
    void gt_enable_latency_delay(std::string serial) override;
    // Logged and ignored, for any serial.
    void gt_calibration_done(std::string serial) override;
    BitmapModel qsfp_get_rx_indication(std::string serial) const override;
    BitmapModel gt_get_calib_test(std::string serial) const override;
    BitmapModel gt_get_lock(std::string serial) const override;
    BitmapModel gt_get_stable(std::string serial) const override;
    // {0, false} for any serial: no latency is measured.
    LatencyResult gt_get_latency(std::string serial) const override;

    void reset_fpga(std::string_view serial, std::uint32_t delay_ms) override;
    void reset_fpga_failsafe(std::string_view serial, std::uint32_t delay_ms) override;
    void sw_reset(std::string_view serial) override;

    void update_fpga(UpdateRequest request) override;
    void verify_fpga(UpdateRequest request) override;
    void update_pll(UpdateRequest request) override;

    StreamResult register_streams(std::string serial, RegisterStreamRequest request) override;
    StreamResult unregister_streams(std::string serial, std::vector<std::string> names, int pid) override;
    StreamInfoMap list_streams(std::string serial, std::optional<StreamView> view) override;
    std::optional<StreamInfo> get_stream(std::string serial, std::string name,
                                         std::optional<StreamView> view) override;
    StreamResult wire_streams(std::string serial, WireRequest request, int pid) override;
    StreamResult unwire_streams(std::string serial, std::vector<std::string> names, int pid) override;
    AutoWireResult auto_wire_streams(std::string serial, AutoWireRequest request, int pid) override;
    StreamResult validate_streams(std::string serial, ValidateRequest request) override;
    void sync(std::string serial, int pid, std::chrono::steady_clock::time_point arrival) override;

private:
    // What the client manager runs on the event-loop thread when process `pid` ends.
    std::function<void()> exit_callback(int pid);
    // Watches the process under the records and hands the cards of an earlier process with its pid to
    // their sweepers; see ClientManager::ensure_registered.
    void watch(int pid);
    // A card's sweep, on its sweeper's thread: the streams of ended processes leave the card.
    void sweep_card(std::string_view serial, std::stop_token stop);

    LogZipper log_zipper;
    DeviceManager& device_manager;
    ClientManager& client_manager;
    std::chrono::milliseconds sync_wait;
    // Stream operations and the clean-up of a dead client only. Waited for within the request's wait,
    // as the card's lock is (request_wait.hpp): a request that does not get it answers that the stream
    // registry is busy, naming what holds it, or that the service is stopping.
    SharedTimedMutex service_mutex;
    // Last: its threads use everything above, and stop before any of it goes.
    CardSweepers sweepers;
};

}  // namespace vq
