// The information and health operations of the service object.

#include "service/api/card_access.hpp"
#include "service/api/velna_service_api.hpp"

#include <stdexcept>
#include <string>

namespace vq {

VelnaInformation VelnaServiceApi::get_info() const {
    // These versions come from the manager and not from a card, so they are read once, before the
    // walk takes its first lock.
    const ManagerInfo versions = device_manager.get_info();
    std::vector<DeviceInformation> devices;
    devices.reserve(device_manager.get_device_count());
    // The walk holds each card's lock while it is read, and get_device_info takes it again on this
    // thread; a card that fails ends the walk, releasing its lock, and no partial answer is made.
    const std::string activity(card_activity(CardOperation::get_device_info));
    for (VelnaDevice& device : device_manager.list_devices(activity)) {
        // Going through the single-card query keeps the two answers alike: a field added to
        // get_device_info appears in this list too.
        devices.push_back(get_device_info(device.get_serial()));
    }
    return {.versions = {.sdk = versions.sdk, .driver = versions.driver, .service = versions.service},
            .devices = std::move(devices)};
}

DeviceInformation VelnaServiceApi::get_device_info(std::string_view serial) const {
    // The step captures nothing: even the serial comes from the device found. It is copied into a
    // string, so the answer owns its text once the card is released.
    return on_card<CardOperation::get_device_info>(device_manager, serial, [](VelnaDevice& device) {
        return DeviceInformation{.serial = std::string(device.get_serial()),
                                 .device_index = device.get_device_index(),
                                 .versions = device.get_info(),
                                 .mac_addresses = device.get_mac_addresses()};
    });
}

// Concerns the whole service, so it takes no serial and locks no card here.
std::filesystem::path VelnaServiceApi::get_logs() const { return log_zipper.zip_logs(); }

// Reads the states without the cards' locks, so a card busy with a long operation does not hold up
// the answer. The states are read one after the other and need not all belong to the same moment.
// No message is filled in; the query for a single card gives the error reason.
std::vector<VelnaStatus> VelnaServiceApi::get_status() const {
    std::vector<VelnaStatus> statuses;
    for (VelnaDevice& device : device_manager.list_devices_unlocked()) {
        statuses.push_back({.state = device.get_state(), .serial = std::string(device.get_serial())});
    }
    return statuses;
}

VelnaStatus VelnaServiceApi::get_status(std::string_view serial) const {
    // The view of the serial is captured by value, but the text still belongs to the caller and
    // must live until the step has run; the answer then gets its own copy.
    return on_card<CardOperation::get_status>(device_manager, serial, [serial](VelnaDevice& device) {
        return VelnaStatus{.state = device.get_state(),
                           .serial = std::string(serial),
                           .message = device.get_error_reason()};
    });
}

std::array<QsfpStatus, 2> VelnaServiceApi::get_qsfp_status(std::string_view serial) const {
    // The array always has two entries, so the caller needs no count.
    return on_card<CardOperation::get_qsfp_status>(device_manager, serial,
                                                   [](VelnaDevice& device) { return device.get_qsfp_status(); });
}

std::vector<StreamStatus> VelnaServiceApi::get_stream_status(std::string_view) const {
    throw std::runtime_error("Not implemented");
}

void VelnaServiceApi::report_cluster_state(std::string_view serial, ClusterState state) {
    on_card<CardOperation::report_cluster_state>(device_manager, serial,
                                                 [state](VelnaDevice& device) { device.report_state_update(state); });
}

}  // namespace vq
