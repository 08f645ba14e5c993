/*
 * Hands out a string literal, valid for the whole run and never freed.
 */
#include "service/base/version.hpp"

namespace vq::service {

const char* get_version() { return "1.0.1"; }

}  // namespace vq::service
