#include "service/hal/bitfile.hpp"

#include "service/hal/bitfile_error.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::hal {
namespace {

using FieldBuffer = std::array<char, bitfile_field_capacity>;

unsigned byte_value(char c) { return static_cast<unsigned char>(c); }

std::uint16_t big_endian_u16(const char* bytes) {
    return static_cast<std::uint16_t>((byte_value(bytes[0]) << 8) | byte_value(bytes[1]));
}

std::string key_mismatch(char found, char expected) {
    return fmt::format("Xilinx bit file header field invalid: key 0x{:02X} != expected 0x{:02X}", byte_value(found),
                       byte_value(expected));
}

// The length checks both field readers share, in their order: a wrong length is reported before an
// oversized one, and nothing is read into the buffer before it is known to fit.
void check_length(std::uint16_t length, int expected_length) {
    if (expected_length >= 1 && length != expected_length) {
        throw BitfileHeaderError(fmt::format("Xilinx bit file header field invalid: length != {}", expected_length));
    }
    if (length > bitfile_field_capacity) {
        throw BitfileHeaderError(
            fmt::format("Xilinx bit file header field buffer overflow: {} > {}", length, bitfile_field_capacity));
    }
}

// The text fields end in a NUL, and a spoiled header may hold any byte: written as they are, they
// would make the log a binary file to the tools that read it. The terminating NUL is left out, and
// every other byte that is not printable ASCII is written as \xNN (a backslash as \\).
std::string printable(std::string_view data) {
    if (data.ends_with('\0')) data.remove_suffix(1);
    std::string text;
    text.reserve(data.size());
    for (const char c : data) {
        if (c == '\\') {
            text += "\\\\";
        } else if (byte_value(c) >= 0x20 && byte_value(c) < 0x7F) {
            text += c;
        } else {
            text += fmt::format("\\x{:02X}", byte_value(c));
        }
    }
    return text;
}

void trace_field(const FieldBuffer& buffer, std::uint16_t length) {
    SPDLOG_TRACE("Xilinx field data: {}", printable(std::string_view(buffer.data(), length)));
}

}  // namespace

std::uint32_t validate_xilinx_bitfile(std::istream& stream) {
    read_field_123(stream, 9, 0, false);
    read_field_123(stream, 1, 'a', false);
    read_field_123(stream, 0, 0, true);  // design name
    read_field_456(stream, 0, 'b');      // part name
    read_field_456(stream, 11, 'c');     // date
    read_field_456(stream, 9, 'd');      // time
    return read_field_7(stream, 'e');    // bitstream length
}

void read_field_123(std::istream& stream, int expected_length, char key, bool print) {
    FieldBuffer buffer{};
    stream.read(buffer.data(), 2);
    if (stream.gcount() < 2) {
        throw BitfileHeaderError(
            fmt::format("Xilinx bit file header field length unexpected EOF: {} != 2", stream.gcount()));
    }
    const std::uint16_t length = big_endian_u16(buffer.data());
    check_length(length, expected_length);

    stream.read(buffer.data(), length);
    if (stream.gcount() != length) {
        throw BitfileHeaderError(
            fmt::format("Xilinx bit file header field data unexpected EOF: {} != {}", stream.gcount(), length));
    }
    // Field 2 should hold the letter 'a'; files that carry another letter there still load.
    if (key > 0 && buffer[0] != key) SPDLOG_WARN("{}", key_mismatch(buffer[0], key));
    if (print) trace_field(buffer, length);
}

void read_field_456(std::istream& stream, int expected_length, char key) {
    FieldBuffer buffer{};
    char found = 0;
    if (!stream.read(&found, 1)) throw BitfileHeaderError("Xilinx bit file header field key unexpected EOF");
    if (key > 0 && found != key) throw BitfileHeaderError(key_mismatch(found, key));

    if (!stream.read(buffer.data(), 2)) throw BitfileHeaderError("Xilinx bit file header field length unexpected EOF");
    const std::uint16_t length = big_endian_u16(buffer.data());
    check_length(length, expected_length);

    if (!stream.read(buffer.data(), length)) {
        throw BitfileHeaderError("Xilinx bit file header field data unexpected EOF");
    }
    trace_field(buffer, length);
}

std::uint32_t read_field_7(std::istream& stream, char key) {
    char found = 0;
    if (!stream.read(&found, 1)) throw BitfileHeaderError("Xilinx bit file header field key unexpected EOF");
    if (key > 0 && found != key) throw BitfileHeaderError(key_mismatch(found, key));
    std::array<char, 4> length{};
    if (!stream.read(length.data(), length.size())) {
        throw BitfileHeaderError("Xilinx bit file header field length unexpected EOF");
    }
    return (std::uint32_t{big_endian_u16(length.data())} << 16) | big_endian_u16(length.data() + 2);
}

}  // namespace vq::hal
