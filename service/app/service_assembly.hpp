#pragma once
// The service put together: its objects over the cards a device folder holds, and every route of it on
// an application. The program assembles itself through these, and so do the tools that drive the real
// application (the fuzz target, the benchmarks), so that they serve what the program serves.

#include "service/api/velna_service_api.hpp"
#include "service/api/velna_service_internal_api.hpp"
#include "service/app/application.hpp"
#include "service/device/device_manager.hpp"
#include "service/events/client_manager.hpp"
#include "service/events/event_loop.hpp"
#include "service/logs/log_settings.hpp"

#include <cstdint>
#include <filesystem>

namespace vq {

// The service objects, in the order each needs the ones before it, over the cards discovered in
// `device_directory` ("/dev" for the driver's cards). Emulated cards may have their synchronisations
// wait `sync_speedup` times less for the far end.
struct ServiceObjects {
    ServiceObjects(const std::filesystem::path& device_directory, const LogSettings& log_settings,
                   std::uint32_t sync_speedup = 1);
    // Stops the event loop first, so that no client's exit handler runs once the service objects go.
    ~ServiceObjects();
    ServiceObjects(const ServiceObjects&) = delete;
    ServiceObjects& operator=(const ServiceObjects&) = delete;

    // For a stop of the service: every card's waiting synchronisation ends at once and none starts
    // any more, so that no request holds the servers' wind-up for the length of its wait.
    void abort_every_sync();

    DeviceManager devices;
    EventLoop event_loop;
    ClientManager clients;
    VelnaServiceApi api;
    VelnaServiceInternalApi internal_api;
};

// Every route, in the order the servers list them: the card routes, then the developer routes, then the
// streams.
void route_every_service(Application& application, ServiceObjects& service);

}  // namespace vq
