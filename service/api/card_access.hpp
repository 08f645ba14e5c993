#pragma once
// How a service operation reaches its card: look the card up anew by its serial, take the card's lock
// or not as the table below says, call. The lock table of the operations that name one card lives
// here and nowhere else. Operations over all cards walk the device manager instead (update_fpga,
// verify_fpga, update_pll and get_info with the locking walk, get_status for all cards without), and
// the operations that never touch a card look nothing up.

#include "service/device/device_manager.hpp"
#include "service/device/velna_device.hpp"

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace vq {

enum class CardOperation {
    // Information and health.
    get_device_info,
    get_qsfp_status,
    get_status,
    report_cluster_state,
    // Calibration.
    qsfp_set_tx_enable,
    gt_set_init,
    gt_set_rx_reset,
    gt_set_tx_reset,
    gt_set_eyescan,
    gt_set_preamble,
    gt_set_calib_test,
    gt_enable_latency_delay,
    qsfp_get_rx_indication,
    gt_get_calib_test,
    gt_get_lock,
    gt_get_stable,
    // Control.
    reset_fpga,
    reset_fpga_failsafe,
    sw_reset,
    // Streams (the registering and wiring operations take the stream records inside the card's lock).
    register_streams,
    unregister_streams,
    list_streams,
    get_stream,
    wire_streams,
    unwire_streams,
    auto_wire_streams,
    validate_streams,
    // Developer interface.
    read_register,
    write_register,
    debug_flow_send,
    debug_flow_recv,
    dump_registers,
    dump_bar,
};

enum class CardLock {
    // The card's lock for the whole call: other locked operations on the card wait.
    whole_call,
    // Looked up only: the state queries (under the device's own state mutex), the cluster reports, the
    // raw register access and the dumps run beside a long locked sequence on the same card.
    none,
};

constexpr CardLock card_lock(CardOperation operation) {
    switch (operation) {
        case CardOperation::get_device_info:
        case CardOperation::get_qsfp_status:
        case CardOperation::qsfp_set_tx_enable:
        case CardOperation::gt_set_init:
        case CardOperation::gt_set_rx_reset:
        case CardOperation::gt_set_tx_reset:
        case CardOperation::gt_set_eyescan:
        case CardOperation::gt_set_preamble:
        case CardOperation::gt_set_calib_test:
        case CardOperation::gt_enable_latency_delay:
        case CardOperation::qsfp_get_rx_indication:
        case CardOperation::gt_get_calib_test:
        case CardOperation::gt_get_lock:
        case CardOperation::gt_get_stable:
        case CardOperation::reset_fpga:
        case CardOperation::reset_fpga_failsafe:
        case CardOperation::sw_reset:
        case CardOperation::register_streams:
        case CardOperation::unregister_streams:
        case CardOperation::list_streams:
        case CardOperation::get_stream:
        case CardOperation::wire_streams:
        case CardOperation::unwire_streams:
        case CardOperation::auto_wire_streams:
        case CardOperation::validate_streams:
        case CardOperation::debug_flow_send:
        case CardOperation::debug_flow_recv:
            return CardLock::whole_call;
        case CardOperation::get_status:
        case CardOperation::report_cluster_state:
        case CardOperation::read_register:
        case CardOperation::write_register:
        case CardOperation::dump_registers:
        case CardOperation::dump_bar:
            return CardLock::none;
    }
    std::unreachable();
}

// What an operation that holds the card's lock is doing, as a request that waits for the card in vain
// is told: "card VELNA-f44200 is busy: <activity> in progress". The walks over all cards name theirs
// where they walk.
constexpr std::string_view card_activity(CardOperation operation) {
    switch (operation) {
        case CardOperation::get_device_info:
            return "information read";
        case CardOperation::get_qsfp_status:
        case CardOperation::qsfp_get_rx_indication:
            return "QSFP status read";
        case CardOperation::qsfp_set_tx_enable:
            return "QSFP transmitter change";
        case CardOperation::gt_set_init:
        case CardOperation::gt_set_rx_reset:
        case CardOperation::gt_set_tx_reset:
        case CardOperation::gt_set_eyescan:
        case CardOperation::gt_set_preamble:
        case CardOperation::gt_set_calib_test:
        case CardOperation::gt_get_calib_test:
        case CardOperation::gt_get_lock:
        case CardOperation::gt_get_stable:
            return "transceiver calibration";
        case CardOperation::gt_enable_latency_delay:
            return "latency delay set-up";
        case CardOperation::reset_fpga:
            return "FPGA reset";
        case CardOperation::reset_fpga_failsafe:
            return "FPGA reset to the failsafe image";
        case CardOperation::sw_reset:
            return "datapath reset";
        case CardOperation::register_streams:
            return "stream registration";
        case CardOperation::unregister_streams:
            return "stream unregistration";
        case CardOperation::list_streams:
        case CardOperation::get_stream:
            return "stream listing";
        case CardOperation::wire_streams:
        case CardOperation::auto_wire_streams:
            return "stream wiring";
        case CardOperation::unwire_streams:
            return "stream unwiring";
        case CardOperation::validate_streams:
            return "stream validation";
        case CardOperation::debug_flow_send:
        case CardOperation::debug_flow_recv:
            return "debug flow";
        // These take no card lock, so nobody waits for them.
        case CardOperation::get_status:
        case CardOperation::report_cluster_state:
        case CardOperation::read_register:
        case CardOperation::write_register:
        case CardOperation::dump_registers:
        case CardOperation::dump_bar:
            return {};
    }
    std::unreachable();
}

// Looks the card up (UnknownDeviceError before any lock or hardware access), locks it if the table
// says so, within the request's wait (lock_card: at a stop or when the wait runs out, the call is not
// made), and calls `call` with the card. The lock is released however the call ends.
template <CardOperation operation, class Call>
decltype(auto) on_card(const DeviceManager& devices, std::string_view serial, Call&& call) {
    auto [mutex, device] = devices.get_device(serial);
    if constexpr (card_lock(operation) == CardLock::whole_call) {
        const std::unique_lock guard = lock_card(mutex, serial, card_activity(operation));
        return std::invoke(std::forward<Call>(call), device);
    } else {
        return std::invoke(std::forward<Call>(call), device);
    }
}

}  // namespace vq
