/*
 * Builds the service over the discovered cards, connects its routes to an application and winds it
 * down. The two API objects work on one shared device manager, and the stop source and wait budget
 * held beside them reach the application's requests through the route set-up.
 */
#include "service/app/service_assembly.hpp"

#include "service/device/discovery.hpp"
#include "service/hal/card_factory.hpp"
#include "service/memory/default_memories.hpp"
#include "service/app/routes/calibration_routes.hpp"
#include "service/app/routes/cluster_routes.hpp"
#include "service/app/routes/control_routes.hpp"
#include "service/app/routes/dev_routes.hpp"
#include "service/app/routes/health_routes.hpp"
#include "service/app/routes/info_routes.hpp"
#include "service/app/routes/stream_routes.hpp"
#include "service/app/routes/update_routes.hpp"
#include "service/stream/mgmt_stream.hpp"

#include <utility>

namespace vq {

// Members are initialised in the order the struct declares them: the APIs take the devices,
// clients and budget, so these must stay declared before them. The same speed-up goes to the wait
// budget and the stream factory, which keeps the two in step.
ServiceObjects::ServiceObjects(const std::filesystem::path& device_directory, const LogSettings& log_settings,
                               std::uint32_t sync_speedup, hal::CardNodeKind card_kind)
    : internal_wait_budget(faster_sync_wait(sync_speedup)),
      devices(
          make_velna_hal,
          [&device_directory, card_kind](HalFactory&& hal_factory, MgmtStreamFactory&& mgmt_factory,
                                         DefaultMemoriesFactory&& default_memories_factory) {
              return device::populate_devices_from_driver(std::move(hal_factory), std::move(mgmt_factory),
                                                          std::move(default_memories_factory), device_directory,
                                                          card_kind);
          },
          make_faster_mgmt_stream_factory(sync_speedup), make_default_memories),
      clients(event_loop, devices),
      api(devices, clients, log_settings, internal_wait_budget),
      internal_api(devices) {}

// The members then go in reverse order, the clients before the loop and the devices they refer to.
ServiceObjects::~ServiceObjects() { event_loop.stop(); }

// Without the cards' locks, as for a client that died: a card may be locked for long (a flash update).
void ServiceObjects::stop_every_wait() {
    // Requested before the walk, so that a synchronisation arriving during it is refused instead
    // of starting on a card already passed.
    stopping.request_stop();
    for (VelnaDevice& device : devices.list_devices_unlocked()) {
        device.get_stream_manager().abort_every_sync();
    }
}

void route_every_service(Application& application, ServiceObjects& service) {
    // The token comes from the source that stop_every_wait requests. Handlers keep references into
    // the service, so it must outlive the application's last request.
    application.set_request_waits(service.stopping.get_token(), service.internal_wait_budget);
    route_health_service(application, service.api);
    route_info_service(application, service.api);
    route_calibration_service(application, service.api);
    route_cluster_service(application, service.api);
    route_control_service(application, service.api);
    route_update_service(application, service.api);
    route_dev_service(application, service.internal_api);
    route_streams_service(application, service.api);
}

}  // namespace vq
