#include "service/api/velna_service_api.hpp"

#include <stdexcept>

namespace vq {

StreamResult VelnaServiceApi::register_streams(std::string, RegisterStreamRequest) {
    throw std::runtime_error("Not implemented");
}

StreamResult VelnaServiceApi::unregister_streams(std::string, std::vector<std::string>, int) {
    throw std::runtime_error("Not implemented");
}

StreamInfoMap VelnaServiceApi::list_streams(std::string, std::optional<StreamView>) {
    throw std::runtime_error("Not implemented");
}

std::optional<StreamInfo> VelnaServiceApi::get_stream(std::string, std::string, std::optional<StreamView>) {
    throw std::runtime_error("Not implemented");
}

StreamResult VelnaServiceApi::wire_streams(std::string, WireRequest, int) {
    throw std::runtime_error("Not implemented");
}

StreamResult VelnaServiceApi::unwire_streams(std::string, std::vector<std::string>, int) {
    throw std::runtime_error("Not implemented");
}

AutoWireResult VelnaServiceApi::auto_wire_streams(std::string, AutoWireRequest, int) {
    throw std::runtime_error("Not implemented");
}

StreamResult VelnaServiceApi::validate_streams(std::string, ValidateRequest) {
    throw std::runtime_error("Not implemented");
}

void VelnaServiceApi::sync(std::string, int) { throw std::runtime_error("Not implemented"); }

std::function<void()> VelnaServiceApi::exit_callback(int) {
    throw std::runtime_error("Not implemented");
}

}  // namespace vq
