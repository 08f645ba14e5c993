#pragma once
// The "info" blueprint: the versions and every card, one card's identity, and the log archive.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void register_info_routes(web::Blueprint& blueprint, InformationService& service);
// On both servers.
void route_info_service(Application& application, InformationService& service);

}  // namespace vq
