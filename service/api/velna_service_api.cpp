#include "service/api/velna_service_api.hpp"

namespace vq {

VelnaServiceApi::VelnaServiceApi(DeviceManager& device_manager, ClientManager& client_manager,
                                 LogSettings settings, std::chrono::milliseconds sync_wait)
    : log_zipper(settings), device_manager(device_manager), client_manager(client_manager), sync_wait(sync_wait) {}

}  // namespace vq
