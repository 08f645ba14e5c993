#pragma once
// Where the service listens. The path is fixed for applications; tests point the library at a service
// of their own through the hook below, which the library does not export.

#include <string>

namespace vq::stream::detail {

inline constexpr char service_socket_path[] = "/run/velna/velna.sock";

// The socket the next request goes to.
std::string current_service_socket();
// An empty path restores the service's own.
void use_service_socket(std::string path);

}  // namespace vq::stream::detail
