#pragma once
// The developer routes under "/v1/dev": raw register access, debug flows and dumps of one card. They
// are served on the Unix socket only; on TCP they do not exist.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

namespace vq {

void route_dev_service(Application& application, DevService& service);
void register_dev_routes(web::Blueprint& blueprint, DevService& service);

}  // namespace vq
