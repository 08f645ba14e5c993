/*
 * Holds the process-wide socket path behind a mutex; callers get a copy, so a later change does
 * not touch a path already handed out.
 */
#include "client/detail/service_endpoint.hpp"

#include <mutex>
#include <utility>

namespace vq::stream::detail {
namespace {

std::mutex endpoint_mutex;
std::string replacement;

}  // namespace

std::string current_service_socket() {
    std::lock_guard lock(endpoint_mutex);
    return replacement.empty() ? std::string(service_socket_path) : replacement;
}

void use_service_socket(std::string path) {
    std::lock_guard lock(endpoint_mutex);
    replacement = std::move(path);
}

}  // namespace vq::stream::detail
