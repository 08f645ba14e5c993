#pragma once
// The "calibration" blueprint: the transceiver bring-up steps of one card and their read-backs.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void register_calibration_routes(web::Blueprint& blueprint, CalibrationService& service);
// On both servers.
void route_calibration_service(Application& application, CalibrationService& service);

}  // namespace vq
