#pragma once
// The program loaded on an emulated card's DOV controller, as far as the handshake goes: the streams
// it expects. A user or a test writes it as a text file beside the card file ("velna0.chip" beside
// "velna0"), one stream a line:
//
//     # direction, port, then the stream's variables in order as type:size
//     d2h 1 int:4 real:8
//     h2d 2 bool:1
//
// Directions are "d2h" (card to host) and "h2d" (host to card); types "bool", "int" and "real".
// Blank lines and lines starting with "#" are skipped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vq::emu {

struct ChipStream {
    bool card_to_host = true;
    std::uint16_t port = 0;
    std::vector<std::pair<char, std::uint32_t>> variables;  // type letter ('b', 'i', 'f') and size
};

struct ChipDescription {
    std::vector<ChipStream> streams;

    // Throws std::runtime_error naming the line that cannot be read.
    static ChipDescription parse(std::string_view text);
    static ChipDescription read(const std::filesystem::path& path);

    // What the controller sends in the handshake: the first four bytes, big-endian, of the SHA-256 of
    // the streams' text ("d2h1_i4_f8_h2d2_b1": card-to-host streams by port, then host-to-card).
    std::uint32_t signature() const;
};

// Where the description of the card in `card_file` lies.
std::filesystem::path chip_description_path(const std::filesystem::path& card_file);

}  // namespace vq::emu
