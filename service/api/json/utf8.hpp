#pragma once
// UTF-8 sequences as JSON text needs them: the reader refuses ill-formed ones, the writer replaces them,
// and both must agree on what is well formed (no overlong forms, no UTF-16 surrogates, nothing above
// U+10FFFF).

#include <cstddef>
#include <string_view>

namespace vq::json {

struct Utf8Sequence {
    // Well formed: the sequence's length. Ill formed: its maximal subpart, the longest start of it that
    // could still have begun a well-formed sequence (at least one byte), which one U+FFFD replaces.
    std::size_t length = 0;
    bool well_formed = false;
};

// The sequence that starts at `at`, a byte of 0x80 or above inside `text`.
Utf8Sequence utf8_sequence(std::string_view text, std::size_t at) noexcept;

// True for the bytes that continue a sequence (0x80 to 0xBF), which no character starts with.
constexpr bool is_utf8_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace vq::json
