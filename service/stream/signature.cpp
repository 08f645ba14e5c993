#include "service/stream/signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

namespace vq {
namespace {

char letter_of(VariableType type) {
    switch (type) {
        case VariableType::BOOL:
            return 'b';
        case VariableType::INT:
            return 'i';
        case VariableType::REAL:
            return 'f';
    }
    throw SignatureError("Unknown variable type in signature");
}

std::string_view prefix_of(StreamDirection direction) {
    switch (direction) {
        case StreamDirection::INCOMING:
            return "d2h";
        case StreamDirection::OUTGOING:
            return "h2d";
    }
    // Entries derive their direction from their DMA description, so this cannot come from a registered
    // stream; signing it under either prefix would give the far end a wrong value.
    throw SignatureError("Unknown stream direction in signature");
}

// "d2h7_b1_f8"; a stream without variables ends with the "_" after its port.
std::string stream_text(const SignedStream& stream) {
    std::string text;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "{}{}_", prefix_of(stream.direction), stream.port);
    bool first = true;
    for (const Variable& variable : stream.variables) {
        fmt::format_to(out, "{}{}{}", first ? "" : "_", letter_of(variable.type), variable.size);
        first = false;
    }
    return text;
}

std::string canonical_text(const std::vector<SignedStream>& streams) {
    using PortText = std::pair<std::uint16_t, std::string>;
    std::vector<PortText> incoming;
    std::vector<PortText> outgoing;
    for (const SignedStream& stream : streams) {
        auto& list = stream.direction == StreamDirection::INCOMING ? incoming : outgoing;
        list.emplace_back(stream.port, stream_text(stream));
    }
    // The order is by port alone; a port carries at most one wired stream per direction.
    const auto by_port = [](const PortText& a, const PortText& b) { return a.first < b.first; };
    std::stable_sort(incoming.begin(), incoming.end(), by_port);
    std::stable_sort(outgoing.begin(), outgoing.end(), by_port);

    std::string text;
    for (const auto* list : {&incoming, &outgoing}) {
        for (const auto& [port, stream] : *list) {
            if (!text.empty()) text += '_';
            text += stream;
        }
    }
    return text;
}

}  // namespace

std::uint32_t compute_stream_signature(const std::vector<SignedStream>& streams) {
    const std::string text = canonical_text(streams);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    // A failed digest would leave zeros that look like a valid signature and end the handshake as a
    // mismatch; report it as the failure it is.
    if (EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        throw SignatureError("SHA-256 of the stream signature failed");
    }
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
           std::uint32_t{digest[3]};
}

}  // namespace vq
