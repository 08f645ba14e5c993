/*
 * Constructs the service object, giving its sweepers the serials of the listed cards and a
 * callback into sweep_card.
 */
#include "service/api/velna_service_api.hpp"

#include <utility>

namespace vq {
namespace {

std::vector<std::string> serials_of(const DeviceManager& devices) {
    std::vector<std::string> serials;
    for (VelnaDevice& device : devices.list_devices_unlocked()) serials.emplace_back(device.get_serial());
    return serials;
}

}  // namespace

// Members initialise in declaration order, so service_mutex, though not listed here, exists before
// the sweepers' threads can call back through this.
VelnaServiceApi::VelnaServiceApi(DeviceManager& device_manager, ClientManager& client_manager,
                                 LogSettings settings, std::chrono::milliseconds sync_wait)
    : log_zipper(settings),
      device_manager(device_manager),
      client_manager(client_manager),
      sync_wait(sync_wait),
      sweepers(serials_of(device_manager),
               [this](std::string_view serial, std::stop_token stop) { sweep_card(serial, std::move(stop)); }) {}

}  // namespace vq
