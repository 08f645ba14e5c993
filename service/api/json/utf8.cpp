#include "service/api/json/utf8.hpp"

namespace vq::json {

Utf8Sequence utf8_sequence(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    // The range of the second byte; the bytes after it take the whole continuation range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below it
        if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates above it
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below it
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF past it
    } else {
        return {.length = 1, .well_formed = false};  // a continuation byte, C0, C1 or F5 to FF
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {.length = i, .well_formed = false};
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (byte < low || byte > high) return {.length = i, .well_formed = false};
        low = 0x80;
        high = 0xBF;
    }
    return {.length = length, .well_formed = true};
}

}  // namespace vq::json
