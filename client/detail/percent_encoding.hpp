#pragma once
// Request targets carry card serials and stream names. Each is percent-encoded on its own, so that a
// name holding "&", "#", "%" or "/" names only itself and cannot add a query parameter or a path segment.

#include <string>
#include <string_view>

namespace vq::stream::detail {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string percent_encode(std::string_view text);

}  // namespace vq::stream::detail
