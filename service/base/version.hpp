#pragma once

namespace vq::service {

// The service's version text; the client libraries report the same one.
const char* get_version();

}  // namespace vq::service
