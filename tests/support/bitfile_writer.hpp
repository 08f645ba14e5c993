#pragma once
// Well-formed Xilinx .bit files of any size, so that tests and benchmarks need no real FPGA image: the
// seven header fields, then a bitstream that opens as an FPGA expects (64 bytes 0xFF, the bus-width
// pattern, the sync word) and goes on with pseudo-random bytes. Each header field is a plain member,
// so a test can spoil one of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vq::testing {

struct BitfileHeader {
    // Field 1 (nine bytes), field 2 ('a') and the design name have no key byte; the data of every
    // field is written as given, its 16-bit length computed from it.
    std::string field1{"\x0F\xF0\x0F\xF0\x0F\xF0\x0F\xF0\x00", 9};
    std::string field2 = "a";
    std::string design_name{"velna_top;UserID=0XFFFFFFFF;Version=2024.1\0", 43};
    char part_key = 'b';
    std::string part_name{"xcvu9p-flga2104-2L-e\0", 21};
    char date_key = 'c';
    std::string date{"2024/05/17\0", 11};
    char time_key = 'd';
    std::string time{"12:34:56\0", 9};
    char length_key = 'e';
};

// The header's bytes, its last field giving `bitstream_length`.
std::vector<std::byte> bitfile_header(const BitfileHeader& header, std::uint32_t bitstream_length);

// A bitstream of `size` bytes (a shorter one is the opening cut short); `seed` varies the bytes after
// the sync word.
std::vector<std::byte> bitstream(std::size_t size, unsigned seed = 0);

// Where the bitstream begins in a file with this header.
std::size_t bitstream_offset(const BitfileHeader& header = {});

// A whole .bit file: the header, then bitstream(bitstream_size, seed).
std::vector<std::byte> bitfile(std::size_t bitstream_size, unsigned seed = 0, const BitfileHeader& header = {});

}  // namespace vq::testing
