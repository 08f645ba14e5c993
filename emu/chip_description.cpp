/*
 * Reads the text that describes an emulated controller's program into a list of streams, and
 * condenses that list into a 32-bit signature. Parsing goes line by line and throws at the first
 * line it cannot read, so a caller gets a whole description or none. The signature is worked out
 * afresh from the streams on each call, so it follows later changes to them.
 */
#include "emu/chip_description.hpp"

#include "emu/setting_lines.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vq::emu {
namespace {

// The whole text must be the number. from_chars stops at the first character it cannot use, so the
// end check refuses "12x", while a value too large for Number, such as 65536 for a 16-bit port,
// comes back as an error.
template <class Number>
bool read_number(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Returns 0 for an unknown type, which parse_line takes as a refusal.
char type_letter(std::string_view type) {
    if (type == "bool") return 'b';
    if (type == "int") return 'i';
    if (type == "real") return 'f';
    return 0;
}

ChipStream parse_line(const std::string& line, std::size_t number) {
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("chip description line " + std::to_string(number) + ": " + why + ": " + line);
    };
    std::istringstream words(line);
    std::string direction;
    std::string port;
    words >> direction >> port;
    ChipStream stream;
    if (direction != "d2h" && direction != "h2d") throw fail("the direction is neither d2h nor h2d");
    stream.card_to_host = direction == "d2h";
    // A line with a direction but no port leaves the string empty, which read_number refuses too.
    if (!read_number(port, stream.port)) throw fail("the port is not a number from 0 to 65535");
    for (std::string variable; words >> variable;) {
        const auto colon = variable.find(':');
        const char letter = type_letter(std::string_view(variable).substr(0, colon));
        std::uint32_t size = 0;
        // A word without a colon, such as "int", still yields a letter, because substr then takes
        // all of it. The colon test must therefore come first, also because colon + 1 would wrap
        // to 0 in the last test.
        if (colon == std::string::npos || letter == 0 ||
            !read_number(std::string_view(variable).substr(colon + 1), size)) {
            throw fail("a variable is not type:size with the type bool, int or real");
        }
        stream.variables.emplace_back(letter, size);
    }
    return stream;
}

}  // namespace

ChipDescription ChipDescription::parse(std::string_view text) {
    ChipDescription description;
    for_each_setting_line(text, [&description](const std::string& line, std::size_t number) {
        description.streams.push_back(parse_line(line, number));
    });
    return description;
}

ChipDescription ChipDescription::read(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read the chip description " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    return parse(text.str());
}

std::uint32_t ChipDescription::signature() const {
    std::vector<const ChipStream*> ordered;
    for (const ChipStream& stream : streams) ordered.push_back(&stream);
    // Streams with the same direction and port keep their order from the list, so only among those
    // does the order of lines change the signature.
    std::ranges::stable_sort(ordered, [](const ChipStream* a, const ChipStream* b) {
        if (a->card_to_host != b->card_to_host) return a->card_to_host;
        return a->port < b->port;
    });
    std::string text;
    for (const ChipStream* stream : ordered) {
        if (!text.empty()) text += '_';
        text += (stream->card_to_host ? "d2h" : "h2d") + std::to_string(stream->port) + "_";
        for (std::size_t i = 0; i < stream->variables.size(); ++i) {
            if (i != 0) text += '_';
            text += stream->variables[i].first + std::to_string(stream->variables[i].second);
        }
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    // Each byte is widened before its shift, since a plain int could not hold 0x80 << 24. Digest
    // bytes 12 34 56 78 give 0x12345678.
    return std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 | std::uint32_t{digest[2]} << 8 | digest[3];
}

std::filesystem::path chip_description_path(const std::filesystem::path& card_file) {
    std::filesystem::path path = card_file;
    // Appends to the file name itself, where /= would add a path component.
    path += ".chip";
    return path;
}

}  // namespace vq::emu
