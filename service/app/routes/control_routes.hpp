#pragma once
// The "control" blueprint: rebooting a card's FPGA from either flash image, and resetting its datapath.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void register_control_routes(web::Blueprint& blueprint, ControlService& service);
// On both servers.
void route_control_service(Application& application, ControlService& service);

}  // namespace vq
