#pragma once
// The "cluster" blueprint: the DOV side's pairing and unpairing requests.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void register_cluster_routes(web::Blueprint& blueprint, ClusterService& service);
// On both servers.
void route_cluster_service(Application& application, ClusterService& service);

}  // namespace vq
