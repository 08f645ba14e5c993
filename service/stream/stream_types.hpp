#pragma once
// What the service holds about a stream: the registered entry with its DMA description and wiring, the
// expectations of a validation, and the per-stream problems that every refused stream operation
// answers with.

#include "service/base/enum_names.hpp"
#include "service/hal/physical_entry_description.hpp"
#include "service/memory/wire.hpp"
#include "service/memory/stream_direction_description.hpp"
#include "service/memory/stream_shape.hpp"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vq {

// Where a stream's buffer lies. Recorded and reported back; nothing depends on it.
enum class DmaType : std::uint32_t {
    CPU = 0,
    GPU = 1,
    EXTERNAL = 2,
};
BOOST_DESCRIBE_ENUM(DmaType, CPU, GPU, EXTERNAL)

enum class VariableType : std::uint32_t {
    BOOL = 0,
    INT = 1,
    REAL = 2,
};
BOOST_DESCRIBE_ENUM(VariableType, BOOL, INT, REAL)

// Why a stream operation was refused for one stream.
enum class StreamProblem : std::uint32_t {
    NOT_REGISTERED = 0,
    ALREADY_REGISTERED = 1,
    ALREADY_WIRED = 2,
    NOT_WIRED = 3,
    PORT_TAKEN = 4,
    NO_FREE_PORTS = 5,
    INVALID_DMA = 6,
    SIGNATURE_MISMATCH = 7,
};
BOOST_DESCRIBE_ENUM(StreamProblem, NOT_REGISTERED, ALREADY_REGISTERED, ALREADY_WIRED, NOT_WIRED, PORT_TAKEN,
                    NO_FREE_PORTS, INVALID_DMA, SIGNATURE_MISMATCH)

// One entry of a stream's signature. The size is the client's number; the service only compares it,
// prints it and writes it into the stream signature.
struct Variable {
    VariableType type{};
    std::uint64_t size = 0;

    friend bool operator==(const Variable&, const Variable&) = default;
};
BOOST_DESCRIBE_STRUCT(Variable, (), (type, size))

// "INT[4]"; a type outside the enumeration prints no name: "[4]".
std::string to_string(const Variable& variable);

struct IncomingDma {
    std::vector<PhysicalEntry> buffer{};  // the pinned chunks, in ring order
    std::uint64_t pi = 0;               // physical address of the word that receives the producer index
};

struct OutgoingDma {
    std::vector<PhysicalEntry> buffer{};  // the pinned chunks, in ring order
};

// The alternative's index is the stream's direction value.
using StreamDma = std::variant<IncomingDma, OutgoingDma>;
static_assert(std::variant_size_v<StreamDma> == 2);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(StreamDirection::INCOMING), StreamDma>,
                             IncomingDma>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(StreamDirection::OUTGOING), StreamDma>,
                             OutgoingDma>);

// One registered stream. Move-only, because its wire owns descriptor slots: destroying a wired entry
// gives the slots back, but leaves the card's descriptors and the port reservation alone (only
// unwiring clears those).
struct StreamEntry {
    DmaType dma_type{};
    std::vector<Variable> signature{};  // in the client's order
    std::uint64_t packet_size = 0;
    std::uint64_t allocation_size = 0;
    std::uint64_t buffer_size = 0;
    StreamDma dma{};
    std::optional<Wire> wire{};  // present exactly while the stream is wired

    // The direction is not stored apart, so it can never disagree with the DMA description.
    StreamDirection direction() const noexcept;
};

// What a validation expects of one registered stream.
struct ValidateEntry {
    StreamDirection direction{};
    std::vector<Variable> signature{};
};

// Stream name to problem, at most one problem per name.
using StreamProblems = std::unordered_map<std::string, StreamProblem>;

// Records a problem for a name; a name that already has one keeps its first.
void record_problem(StreamProblems& problems, std::string_view name, StreamProblem problem);

// Register, unregister, wire, unwire and validate either succeed or give a non-empty problem map.
using StreamResult = std::expected<void, StreamProblems>;

// Automatic wiring gives the chosen port of each stream, or a non-empty problem map.
using PortAssignments = std::unordered_map<std::string, std::uint16_t>;
using AutoWireResult = std::expected<PortAssignments, StreamProblems>;

}  // namespace vq

template <>
struct fmt::formatter<vq::Variable> : fmt::formatter<std::string_view> {
    auto format(const vq::Variable& variable, format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(vq::to_string(variable), ctx);
    }
};
