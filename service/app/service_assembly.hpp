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
#include "service/hal/card_nodes.hpp"
#include "service/logs/log_settings.hpp"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <filesystem>

namespace vq {

// The service objects, in the order each needs the ones before it, over the cards discovered in
// `device_directory` ("/dev" for the driver's cards, whose files are cards of `card_kind`). Emulated cards
// may have their synchronisations wait `sync_speedup` times less for the far end.
struct ServiceObjects {
    ServiceObjects(const std::filesystem::path& device_directory, const LogSettings& log_settings,
                   std::uint32_t sync_speedup = 1, hal::CardNodeKind card_kind = hal::CardNodeKind::device_node);
    // Stops the event loop first, so that no client's exit handler runs once the service objects go.
    ~ServiceObjects();
    ServiceObjects(const ServiceObjects&) = delete;
    ServiceObjects& operator=(const ServiceObjects&) = delete;

    // For a stop of the service: no card operation begins any more, every request that waits for a
    // card's lock or for the stream records is refused at once (503), and every card's waiting
    // synchronisation ends, so that the servers' wind-up waits only for the operations in progress.
    void stop_every_wait();

    // How long a request on the internal API may wait for its locks, counted from its arrival (in a walk
    // over the cards, each later card's from where the walk reaches it): the synchronisation's own wait.
    // The client libraries' calls say how long they still wait, which ends every wait within their limit.
    std::chrono::milliseconds internal_wait_budget;
    // Requested by stop_every_wait; every request's wait watches it.
    std::stop_source stopping;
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
