// The calibration operations of the service object: each one call of the card's hardware object under
// the card's lock, except the latency and calibration-done requests, which are only logged.

#include "service/api/card_access.hpp"
#include "service/api/velna_service_api.hpp"
#include "service/hal/eye_scan_info.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <utility>

namespace vq {
namespace {

// Lanes count from zero, so this is the last valid index and not the number of lanes: ports 0 to 7
// pass the check below, and 8 is the first one left out.
constexpr std::uint32_t highest_gt = 7;

// The request's entries for the card's GT lanes, in order. A port beyond the lanes is left out here,
// before it is narrowed to the hardware record's eight bits, where 258 would become lane 2.
std::vector<hal::EyeScanInfo> eye_scan_entries(const std::vector<EyeScanValue>& values) {
    std::vector<hal::EyeScanInfo> entries;
    // Room for the whole request; entries left out below only leave spare capacity, so the list
    // never grows beyond what is reserved here.
    entries.reserve(values.size());
    for (const EyeScanValue& value : values) {
        if (value.tx_port > highest_gt) {
            SPDLOG_ERROR("Invalid gt port number: {}", value.tx_port);
            // A bad port costs only its own entry. For ports 3, 9 and 5 the result holds 3 and 5,
            // and 9 appears in the log alone; if no port is valid, the result is empty.
            continue;
        }
        // The check above keeps the port at 7 or less, so this cast loses nothing. A port named
        // twice gives two entries, in the order of the request.
        entries.push_back({.gt = static_cast<std::uint8_t>(value.tx_port),
                           .diffctl = value.diffctl,
                           .pre = value.pre,
                           .post = value.post});
    }
    return entries;
}

}  // namespace

// The lambda refers to this method's own copy of the request, so it must have run by the time the
// method returns. The other setters here that capture a parameter rely on the same.
void VelnaServiceApi::qsfp_set_tx_enable(std::string serial, QsfpEnableRequest request) {
    on_card<CardOperation::qsfp_set_tx_enable>(device_manager, serial, [&request](VelnaDevice& device) {
        device.get_hal().gt_set_qsfp_tx_enable(static_cast<std::uint8_t>(request.qsfp), request.enable);
    });
}

void VelnaServiceApi::gt_set_init(std::string serial, GtInitRequest request) {
    on_card<CardOperation::gt_set_init>(device_manager, serial,
                                        [&request](VelnaDevice& device) { device.get_hal().gt_init(request.bitmap); });
}

void VelnaServiceApi::gt_set_rx_reset(std::string serial, BitmapModel lanes) {
    on_card<CardOperation::gt_set_rx_reset>(device_manager, serial,
                                            [&lanes](VelnaDevice& device) { device.get_hal().gt_rx_reset(lanes.bitmap); });
}

void VelnaServiceApi::gt_set_tx_reset(std::string serial, BitmapModel lanes) {
    on_card<CardOperation::gt_set_tx_reset>(device_manager, serial,
                                            [&lanes](VelnaDevice& device) { device.get_hal().gt_tx_reset(lanes.bitmap); });
}

void VelnaServiceApi::gt_set_eyescan(std::string serial, std::vector<EyeScanValue> values) {
    // The entries are built inside the step, so invalid ports are logged while the card is held,
    // and an empty list is still handed to the hardware object.
    on_card<CardOperation::gt_set_eyescan>(device_manager, serial, [&values](VelnaDevice& device) {
        device.get_hal().gt_set_eye_scan_params(eye_scan_entries(values));
    });
}

void VelnaServiceApi::gt_set_preamble(std::string serial, EnableModel preamble) {
    on_card<CardOperation::gt_set_preamble>(
        device_manager, serial, [&preamble](VelnaDevice& device) { device.get_hal().gt_set_preamble(preamble.enable); });
}

void VelnaServiceApi::gt_set_calib_test(std::string serial, EnableModel calib_test) {
    on_card<CardOperation::gt_set_calib_test>(device_manager, serial, [&calib_test](VelnaDevice& device) {
        device.get_hal().gt_set_calib_test(calib_test.enable);
    });
}

// No card is looked up, so any serial is accepted and no lock is waited for. The matching query,
// gt_get_latency, answers with a fixed result.
void VelnaServiceApi::gt_set_latency(std::string, LatencyRequest) { SPDLOG_DEBUG("Ignoring set latency"); }

void VelnaServiceApi::gt_enable_latency_delay(std::string serial) {
    // Both calls belong to one step, so no other request that takes the card's lock can come
    // between them. The order matters: the reinitialisation follows the enabling, and is not
    // reached if the enabling throws.
    on_card<CardOperation::gt_enable_latency_delay>(device_manager, serial, [](VelnaDevice& device) {
        device.get_hal().gt_delay_enable();
        device.reinitialize_after_datapath_reset();
    });
}

void VelnaServiceApi::gt_calibration_done(std::string) { SPDLOG_DEBUG("Ignoring calibration done"); }

BitmapModel VelnaServiceApi::qsfp_get_rx_indication(std::string serial) const {
    return on_card<CardOperation::qsfp_get_rx_indication>(device_manager, serial, [](VelnaDevice& device) {
        return BitmapModel{device.get_hal().gt_get_qsfp_rx_indication()};
    });
}

// Answers with the hardware object's calibration result, not with the flag that gt_set_calib_test
// passed in.
BitmapModel VelnaServiceApi::gt_get_calib_test(std::string serial) const {
    return on_card<CardOperation::gt_get_calib_test>(device_manager, serial, [](VelnaDevice& device) {
        return BitmapModel{device.get_hal().gt_get_calib_result()};
    });
}

// The lock in the answer is the one the transceiver lanes report; it has nothing to do with the
// card's mutex.
BitmapModel VelnaServiceApi::gt_get_lock(std::string serial) const {
    return on_card<CardOperation::gt_get_lock>(
        device_manager, serial, [](VelnaDevice& device) { return BitmapModel{device.get_hal().gt_get_lock_result()}; });
}

BitmapModel VelnaServiceApi::gt_get_stable(std::string serial) const {
    return on_card<CardOperation::gt_get_stable>(
        device_manager, serial, [](VelnaDevice& device) { return BitmapModel{device.get_hal().gt_get_stable_result()}; });
}

// The same answer for any serial, without touching a card. The false status tells the caller that
// the 0 is not a measured latency.
LatencyResult VelnaServiceApi::gt_get_latency(std::string) const { return {.latency = 0, .status = false}; }

}  // namespace vq
