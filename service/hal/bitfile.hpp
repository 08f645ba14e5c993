#pragma once
// The header of a Xilinx bitstream (.bit) file: seven fields in front of the bitstream that the FPGA
// flash takes. The check looks at the header's shape only (keys, lengths, that the bytes are there),
// so that an upload that is not a .bit file is refused before the flash is touched. Only the last
// field's bitstream length is handed back, for the caller to compare with the data that follows.
//
// Field layout (16-bit lengths big-endian; a key is one lower-case letter):
//   1: length (9), data          2: length (1), 'a'        3: length, design name
//   4: 'b', length, part name    5: 'c', length (11), date 6: 'd', length (9), time
//   7: 'e', 4-byte bitstream length

#include <cstdint>
#include <istream>

namespace vq::hal {

// The largest field data the readers take.
inline constexpr int bitfile_field_capacity = 200;

// Reads the seven header fields from `stream` (the image from its first byte) and leaves it at the
// first bitstream byte; returns the bitstream length the header declares. Throws BitfileHeaderError
// at the first malformed field, with the stream wherever the failing read left it.
std::uint32_t validate_xilinx_bitfile(std::istream& stream);

// The field readers. An expected length below 1 accepts any length; a key of 0 turns the key check
// off.
// A field without a key byte in front; its data's first byte is compared with `key`, and a mismatch
// is only warned about. With `print` the data is logged at trace level, in a printable form (a text
// field without its terminating NUL, any other byte outside printable ASCII as \xNN).
void read_field_123(std::istream& stream, int expected_length, char key, bool print);
// A key byte, then a length and the data, which is logged at trace level as above.
void read_field_456(std::istream& stream, int expected_length, char key);
// A key byte and the bitstream's 4-byte length (big-endian), which it returns.
std::uint32_t read_field_7(std::istream& stream, char key);

}  // namespace vq::hal
