#pragma once
// The "health" blueprint: every card's state or one card's, its QSFP modules, and the cluster-state
// reports of the DOV side.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void register_health_routes(web::Blueprint& blueprint, HealthService& service);
// On both servers.
void route_health_service(Application& application, HealthService& service);

}  // namespace vq
