#pragma once
// The device handlers that make_device_handlers builds, over a context that is already open.

#include "client/context.hpp"
#include "client/rest_service_client.hpp"
#include "client/service_configurator.hpp"

#include <memory>
#include <string>

namespace vq::stream::detail {

// A configurator over `context` that records which streams it set up, and a context whose last owner
// unregisters those of them that are still set up before it closes the node (see ContextStreams).
// `client` must outlive the context.
DeviceHandlers device_handlers_over(std::unique_ptr<DriverFileContext> context, ServiceClient& client,
                                    std::string serial);

}  // namespace vq::stream::detail
