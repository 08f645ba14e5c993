#include "service/api/velna_service_api.hpp"

namespace vq {

VelnaServiceApi::VelnaServiceApi(DeviceManager& device_manager, ClientManager& client_manager,
                                 LogSettings settings)
    : log_zipper(settings), device_manager(device_manager), client_manager(client_manager) {}

}  // namespace vq
