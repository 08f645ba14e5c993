#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), for raw bytes in JSON answers.

#include <string>
#include <string_view>

namespace vq {

// Appends the encoding of `bytes`, in the order held, to `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace vq
