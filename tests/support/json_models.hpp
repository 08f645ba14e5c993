/*
 * Describes a small tree of plain structs to Boost.Describe and builds sample data for it. A
 * request holds streams by name, and each stream holds its signature and its DMA configuration.
 * Equality is defaulted at every level, so comparing two requests compares the whole tree.
 * make_registration depends only on its count, so equal counts give equal requests.
 */
#pragma once
// Models shaped like a stream registration body, for the codec's tests and benchmark: nested objects,
// a map of streams, arrays, an optional member and enumerations, one of them with JSON names that
// differ from its enumerator names.

#include "service/api/json/model.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq::json::testing {

enum class StreamDirection : std::uint32_t { INCOMING, OUTGOING };
BOOST_DESCRIBE_ENUM(StreamDirection, INCOMING, OUTGOING)

}  // namespace vq::json::testing

// A specialization cannot be declared inside vq::json::testing, which does not enclose the
// template, so that namespace is closed here and reopened below.
template <>
struct vq::json::EnumNames<vq::json::testing::StreamDirection> {
    // In the order of the enumerators: INCOMING first, then OUTGOING.
    static constexpr std::array<std::string_view, 2> names{"Incoming", "Outgoing"};
};

namespace vq::json::testing {

enum class DmaType : std::uint32_t { CPU, GPU, EXTERNAL };
BOOST_DESCRIBE_ENUM(DmaType, CPU, GPU, EXTERNAL)

enum class VariableType : std::uint32_t { BOOL, INT, REAL };
BOOST_DESCRIBE_ENUM(VariableType, BOOL, INT, REAL)

struct Variable {
    VariableType type{};
    std::uint64_t size{};
    friend bool operator==(const Variable&, const Variable&) = default;
};
// The empty parentheses mean no base classes. A member added to the struct must be listed here
// too, or Boost.Describe does not know of it.
BOOST_DESCRIBE_STRUCT(Variable, (), (type, size))

struct PhysicalEntry {
    std::uint64_t physical_address{};
    std::uint64_t length{};
    friend bool operator==(const PhysicalEntry&, const PhysicalEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(PhysicalEntry, (), (physical_address, length))

struct DmaConfig {
    std::uint32_t packet_size{};
    std::uint32_t allocation_size{};
    std::uint64_t buffer_size{};
    std::vector<PhysicalEntry> buffer;
    std::optional<std::uint64_t> pi;
    friend bool operator==(const DmaConfig&, const DmaConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(DmaConfig, (), (packet_size, allocation_size, buffer_size, buffer, pi))

struct RegisterStream {
    StreamDirection direction{};
    DmaType dma_type{};
    std::vector<Variable> signature;
    DmaConfig dma;
    friend bool operator==(const RegisterStream&, const RegisterStream&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterStream, (), (direction, dma_type, signature, dma))

struct RegisterStreamRequest {
    std::int32_t pid{};
    std::unordered_map<std::string, RegisterStream> streams;
    friend bool operator==(const RegisterStreamRequest&, const RegisterStreamRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterStreamRequest, (), (pid, streams))

// A registration of `count` streams, alternating directions, each with a four-piece buffer.
inline RegisterStreamRequest make_registration(int count) {
    RegisterStreamRequest request{.pid = 4242, .streams = {}};
    // A count of zero or less leaves the map empty.
    for (int i = 0; i < count; ++i) {
        const bool incoming = i % 2 == 0;
        RegisterStream stream{
            .direction = incoming ? StreamDirection::INCOMING : StreamDirection::OUTGOING,
            .dma_type = i % 3 == 0 ? DmaType::GPU : DmaType::CPU,
            .signature = {{VariableType::REAL, 2}, {VariableType::INT, 16}, {VariableType::BOOL, 1}},
            .dma = {.packet_size = 4096, .allocation_size = 8192, .buffer_size = 4 * 2097152, .buffer = {}, .pi = {}},
        };
        for (std::uint64_t piece = 0; piece < 4; ++piece) {
            // Four pieces of 0x20'0000 bytes fill the 0x80'0000 between streams, so no two
            // overlap: stream 1, piece 2 starts at 0x1'2400'0000.
            stream.dma.buffer.push_back({0x1'2340'0000ULL + static_cast<std::uint64_t>(i) * 0x80'0000 + piece * 0x20'0000, 2097152});
        }
        // Outgoing streams leave pi unset, so both states of the optional occur from two streams
        // on.
        if (incoming) stream.dma.pi = 0x7'FF00'0000ULL + static_cast<std::uint64_t>(i) * 64;
        // Indexes 0, 1, 2, 3 become d2h1, h2d1, d2h2, h2d2; the names are unique, so emplace drops
        // no stream.
        request.streams.emplace((incoming ? "d2h" : "h2d") + std::to_string(i / 2 + 1), std::move(stream));
    }
    return request;
}

}  // namespace vq::json::testing
