/*
 * Serves one static version string through a C++ function and its C-named twin.
 */
#include "client/version.hpp"

namespace vq::velna {
namespace {

constexpr char version_text[] = "1.0.1";

}  // namespace

const char* get_version() { return version_text; }

}  // namespace vq::velna

extern "C" const char* velna_get_version() { return vq::velna::get_version(); }
