#pragma once
// The "update" blueprint: FPGA images written to or compared with every card's flash, and PLL images.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"

#include <cstddef>

namespace vq {

// An upload carries one image of up to the largest flash (256 MiB) and a small metadata part.
inline constexpr std::size_t largest_flash_image = std::size_t{256} << 20;
inline constexpr std::size_t upload_body_limit = largest_flash_image + (std::size_t{1} << 20);

void register_update_routes(web::Blueprint& blueprint, UpdateService& service);
// On both servers.
void route_update_service(Application& application, UpdateService& service);

}  // namespace vq
