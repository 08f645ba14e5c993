// The control, cluster and update operations of the service object.

#include "service/api/card_access.hpp"
#include "service/api/velna_service_api.hpp"

#include <spdlog/spdlog.h>

namespace vq {

void VelnaServiceApi::pair_device(std::string, ClusterInformation information) {
    SPDLOG_INFO("Got Pairing Request to {}, ignoring...", information.name);
}

void VelnaServiceApi::unpair_device(std::string) { SPDLOG_INFO("Got UnPairing Request, ignoring..."); }

void VelnaServiceApi::reset_fpga(std::string_view serial, std::uint32_t delay_ms) {
    on_card<CardOperation::reset_fpga>(device_manager, serial,
                                       [delay_ms](VelnaDevice& device) { device.reset_fpga(false, delay_ms); });
}

void VelnaServiceApi::reset_fpga_failsafe(std::string_view serial, std::uint32_t delay_ms) {
    on_card<CardOperation::reset_fpga_failsafe>(device_manager, serial,
                                                [delay_ms](VelnaDevice& device) { device.reset_fpga(true, delay_ms); });
}

void VelnaServiceApi::sw_reset(std::string_view serial) {
    on_card<CardOperation::sw_reset>(device_manager, serial, [](VelnaDevice& device) { device.sw_reset(); });
}

// The updates visit the cards one after the other in the device map's order, each locked by the walk
// while it is handled. The first card that fails ends the request: the cards before it keep what was
// done to them, the ones after it are not touched.

void VelnaServiceApi::update_fpga(UpdateRequest request) {
    for (VelnaDevice& device : device_manager.list_devices()) {
        device.update_fpga(request.version, request.image, request.type, request.verify);
    }
}

void VelnaServiceApi::verify_fpga(UpdateRequest request) {
    for (VelnaDevice& device : device_manager.list_devices()) device.verify_fpga(request.image, request.type);
}

void VelnaServiceApi::update_pll(UpdateRequest request) {
    for (VelnaDevice& device : device_manager.list_devices()) device.update_pll(request.version, request.image);
}

}  // namespace vq
