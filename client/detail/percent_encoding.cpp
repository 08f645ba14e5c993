/*
 * Encodes byte by byte, so each byte of a UTF-8 character gets its own %XX.
 */
#include "client/detail/percent_encoding.hpp"

namespace vq::stream::detail {
namespace {

// Explicit ranges, unlike isalnum, do not depend on the locale.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would otherwise give a negative index into
        // hex.
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            // High half first: "/" is 0x2F and becomes "%2F".
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xF];
        }
    }
    return encoded;
}

}  // namespace vq::stream::detail
