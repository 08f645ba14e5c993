#pragma once
// The "update" blueprint: FPGA images written to or compared with every card's flash, and PLL images.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void register_update_routes(web::Blueprint& blueprint, UpdateService& service);
// On both servers.
void route_update_service(Application& application, UpdateService& service);

}  // namespace vq
