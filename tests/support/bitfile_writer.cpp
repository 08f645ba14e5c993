/*
 * Builds .bit images in memory as byte vectors; the same arguments give the same bytes. The header
 * side appends length-prefixed fields one after another to a growing vector, while the payload
 * side fills a vector of known size by position. bitfile() joins the two, and one size drives both
 * the header's length field and the data.
 */
#include "tests/support/bitfile_writer.hpp"

#include <array>
#include <stdexcept>

namespace vq::testing {
namespace {

// The opening every bitstream of this family has: padding, bus-width detection, padding, sync word.
constexpr std::size_t padding = 64;
constexpr std::array<std::uint8_t, 20> bus_width_and_sync{0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00,
                                                          0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};

void append(std::vector<std::byte>& out, std::uint8_t value) { out.push_back(std::byte{value}); }

// Big-endian, high byte first: 43 becomes 00 2B. A larger value throws, as the two casts would
// lose its upper bits.
void append_u16(std::vector<std::byte>& out, std::size_t value) {
    if (value > 0xFFFF) throw std::invalid_argument("a .bit header field holds at most 65535 bytes");
    append(out, static_cast<std::uint8_t>(value >> 8));
    append(out, static_cast<std::uint8_t>(value));
}

void append_field(std::vector<std::byte>& out, const std::string& data) {
    append_u16(out, data.size());
    for (const char c : data) append(out, static_cast<std::uint8_t>(c));
}

void append_keyed_field(std::vector<std::byte>& out, char key, const std::string& data) {
    append(out, static_cast<std::uint8_t>(key));
    append_field(out, data);
}

}  // namespace

std::vector<std::byte> bitfile_header(const BitfileHeader& header, std::uint32_t bitstream_length) {
    std::vector<std::byte> out;
    append_field(out, header.field1);
    append_field(out, header.field2);
    append_field(out, header.design_name);
    append_keyed_field(out, header.part_key, header.part_name);
    append_keyed_field(out, header.date_key, header.date);
    append_keyed_field(out, header.time_key, header.time);
    append(out, static_cast<std::uint8_t>(header.length_key));
    // High byte first here too, so 0x00012345 goes out as 00 01 23 45.
    for (const int shift : {24, 16, 8, 0}) append(out, static_cast<std::uint8_t>(bitstream_length >> shift));
    return out;
}

std::vector<std::byte> bitstream(std::size_t size, unsigned seed) {
    std::vector<std::byte> out(size);
    // The multiplier is odd, so different seeds give different values here; seed 0 starts from the
    // first constant alone.
    std::uint32_t state = 0x9E3779B9u ^ (seed * 0x85EBCA6Bu);
    if (state == 0) state = 1;  // the one state xorshift never leaves
    for (std::size_t i = 0; i < size; ++i) {
        // With size 70 the result is 64 padding bytes and the first six of the table; the
        // generator takes over at offset 84.
        if (i < padding) {
            out[i] = std::byte{0xFF};
        } else if (i < padding + bus_width_and_sync.size()) {
            out[i] = std::byte{bus_width_and_sync[i - padding]};
        } else {
            // xorshift32: every byte value turns up, 0xFF included, in no short cycle.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            out[i] = static_cast<std::byte>(state >> 24);
        }
    }
    return out;
}

// The length field takes four bytes whatever its value, so 0 serves to measure the header; the
// default header gives 114.
std::size_t bitstream_offset(const BitfileHeader& header) { return bitfile_header(header, 0).size(); }

std::vector<std::byte> bitfile(std::size_t bitstream_size, unsigned seed, const BitfileHeader& header) {
    std::vector<std::byte> out = bitfile_header(header, static_cast<std::uint32_t>(bitstream_size));
    const std::vector<std::byte> data = bitstream(bitstream_size, seed);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace vq::testing
