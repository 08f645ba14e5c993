#pragma once
// The bodies of the stream routes: what a client sends to register, wire, auto-wire, validate and
// synchronise its streams, and the listings and per-stream results the service answers with. The
// client libraries write the request bodies and read the listings, so these keys and names are a wire
// format between the two.
//
// Every route that reads or writes stream JSON includes this header: it gives `StreamDirection` its
// JSON names ("Incoming", "Outgoing"), which differ from its enumerator names.

#include "service/api/json/model.hpp"
#include "service/hal/physical_entry.hpp"
#include "service/memory/stream_direction_description.hpp"
#include "service/stream/stream_types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

template <>
struct vq::json::EnumNames<vq::StreamDirection> {
    static constexpr std::array<std::string_view, 2> names{"Incoming", "Outgoing"};
};

namespace vq {

// The buffer and packet layout of one stream to register.
struct DmaConfig {
    std::uint32_t packet_size = 0;
    std::uint32_t allocation_size = 0;  // bytes reserved per packet in the buffer
    std::uint64_t buffer_size = 0;
    std::vector<PhysicalEntry> buffer{};  // the pinned pieces, in buffer order
    // Physical address of the host word that receives an incoming stream's producer index; 0 is an
    // address like any other, so "none" is an empty optional (null or no key in the body).
    std::optional<std::uint64_t> pi{};

    friend bool operator==(const DmaConfig&, const DmaConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(DmaConfig, (), (packet_size, allocation_size, buffer_size, buffer, pi))

struct RegisterStream {
    StreamDirection direction{};
    DmaType dma_type{};
    std::vector<Variable> signature{};  // in the client's order
    DmaConfig dma{};

    friend bool operator==(const RegisterStream&, const RegisterStream&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterStream, (), (direction, dma_type, signature, dma))

// The registration body: the client's process and its streams, keyed by the names it gives them.
struct RegisterStreamRequest {
    std::int32_t pid = 0;
    std::unordered_map<std::string, RegisterStream> streams{};

    friend bool operator==(const RegisterStreamRequest&, const RegisterStreamRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(RegisterStreamRequest, (), (pid, streams))

// Stream name to port. Any 16-bit port reads; whether it is usable is the operation's decision.
struct WireRequest {
    std::unordered_map<std::string, std::uint16_t> streams{};

    friend bool operator==(const WireRequest&, const WireRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(WireRequest, (), (streams))

// The streams to wire on ports the service chooses, handed out in this order.
struct AutoWireRequest {
    std::vector<std::string> streams{};

    friend bool operator==(const AutoWireRequest&, const AutoWireRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(AutoWireRequest, (), (streams))

// What the client expects a registered stream to be.
struct ValidateStream {
    StreamDirection direction{};
    std::vector<Variable> signature{};

    friend bool operator==(const ValidateStream&, const ValidateStream&) = default;
};
BOOST_DESCRIBE_STRUCT(ValidateStream, (), (direction, signature))

struct ValidateRequest {
    std::unordered_map<std::string, ValidateStream> streams{};

    friend bool operator==(const ValidateRequest&, const ValidateRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(ValidateRequest, (), (streams))

// The synchronisation body: the process whose wired streams are synchronised, and no other key.
struct SyncRequest {
    std::int32_t pid = 0;

    friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(SyncRequest, (), (pid))

// One registered stream as a listing shows it. The listing's view decides which members are filled;
// an empty one is left out of the answer, so a stream with nothing to show is {}.
struct StreamInfo {
    std::optional<StreamDirection> direction{};
    std::optional<DmaType> dma_type{};
    std::optional<std::vector<Variable>> signature{};  // [] when the stream has none
    std::optional<std::uint32_t> packet_size{};
    std::optional<std::uint32_t> allocation_size{};
    std::optional<std::uint16_t> port{};  // only while the stream is wired

    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(StreamInfo, (), (direction, dma_type, signature, packet_size, allocation_size, port))

// The listing of a card's streams, by name. Its order, like that of the problem map (`StreamProblems`)
// and the port map (`PortAssignments`), is the hash map's: clients must not rely on it.
using StreamInfoMap = std::unordered_map<std::string, StreamInfo>;

}  // namespace vq
