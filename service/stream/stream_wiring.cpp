/*
 * Takes registered entries from unwired to wired and back through the device memory manager, with
 * `entry.wire` as the record of the state. Each request is checked as a whole before the first
 * entry is touched. Automatic wiring only chooses ports and then goes through wire_streams, so its
 * choices meet the same checks and rollback as ports named by a client. wire_entry and
 * unwire_entry let exceptions through; safe_unwire absorbs them, which the rollback and the bulk
 * unwiring rely on.
 */
#include "service/stream/stream_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>
#include <variant>

namespace vq {
namespace {

// Port 0 carries the management stream; the tables end at port 1023.
constexpr std::uint64_t first_client_port = 1;
constexpr std::uint64_t last_client_port = DeviceMemoryManager::port_count - 1;

}  // namespace

// The entry must not be wired yet: assigning over a present wire would drop it without
// memory.unwire. validate_wire ensures this for wire_streams. If memory.wire throws, the
// assignment does not happen and the entry stays unwired.
void StreamManager::wire_entry(StreamEntry& entry, std::uint16_t port) {
    const StreamDirection direction = entry.direction();
    const auto* incoming = std::get_if<IncomingDma>(&entry.dma);
    // Outgoing streams have no producer-index word and pass 0.
    const std::uint64_t pi = incoming != nullptr ? incoming->pi : 0;
    const StreamShape shape{direction, entry.packet_size, entry.allocation_size, entry.buffer_size};
    const std::vector<PhysicalEntry>& buffer =
        std::visit([](const auto& dma) -> const std::vector<PhysicalEntry>& { return dma.buffer; }, entry.dma);
    entry.wire = memory.wire(buffer, pi, port, shape);
}

// Clearing the state is not done in the handlers: unwire_entry empties `entry.wire` before it
// calls the memory manager, so the entry is already unwired when an exception arrives here.
// VqError is caught apart because it carries a stack trace to log.
void StreamManager::safe_unwire(StreamEntry& entry) {
    try {
        unwire_entry(entry);
    } catch (const VqError& error) {
        SPDLOG_ERROR("Failed to unwire stream, clearing its wiring state anyway: {}", error.what());
        SPDLOG_ERROR("Stacktrace:\n{}", to_string(error.stacktrace));
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Failed to unwire stream, clearing its wiring state anyway: {}", error.what());
    } catch (...) {
        SPDLOG_ERROR("Failed to unwire stream, clearing its wiring state anyway: (unknown exception)");
    }
}

void StreamManager::unwire_entry(StreamEntry& entry) {
    if (!entry.wire) return;
    // The entry counts as unwired from here on, whatever the card makes of the unwiring.
    Wire wire = std::move(*entry.wire);
    // Needed besides the move: an optional whose value was moved out still reports a value, and
    // the stream would go on counting as wired.
    entry.wire.reset();
    memory.unwire(std::move(wire), entry.direction());
}

StreamProblems StreamManager::validate_wire(const PortAssignments& ports) const {
    StreamProblems problems;
    // Ports claimed within this request. Nothing is wired yet, so the memory manager cannot see
    // two names asking for the same port. If two incoming streams both want port 5, the first one
    // visited claims it and the other gets PORT_TAKEN; an incoming and an outgoing stream may
    // share the number.
    std::unordered_set<PortReservation> claimed;
    for (const auto& [name, port] : ports) {
        const auto found = streams.find(name);
        if (found == streams.end()) {
            record_problem(problems, name, StreamProblem::NOT_REGISTERED);
            continue;
        }
        const StreamEntry& entry = found->second;
        if (entry.wire) {
            record_problem(problems, name, StreamProblem::ALREADY_WIRED);
            continue;
        }
        // Port 0 is the management stream's, wired or not, and a port past the tables does not exist;
        // both are refused before anything reaches the card.
        const PortReservation wanted{port, entry.direction()};
        // The order matters: the range is tested first, so is_port_taken is not asked about a port
        // outside the tables, and a port is claimed only once it has passed the other tests.
        if (port < first_client_port || port > last_client_port || memory.is_port_taken(port, wanted.direction) ||
            !claimed.insert(wanted).second) {
            record_problem(problems, name, StreamProblem::PORT_TAKEN);
        }
    }
    return problems;
}

StreamResult StreamManager::wire_streams(const PortAssignments& ports) {
    if (StreamProblems problems = validate_wire(ports); !problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    // Room for every stream first: running out of memory between a stream's wiring and its entry in
    // this list would leave that stream wired with no rollback.
    std::vector<StreamEntry*> wired;
    wired.reserve(ports.size());
    try {
        for (const auto& [name, port] : ports) {
            // validate_wire has found every name, and the map does not change during the loop, so
            // the lookup succeeds and the stored pointers stay valid.
            StreamEntry& entry = streams.find(name)->second;
            SPDLOG_INFO("Wiring stream \"{}\" [{} - {}] to port {}", name, enum_name(entry.direction()),
                        enum_name(entry.dma_type), port);
            wire_entry(entry, port);
            // Added only after wire_entry returns, so a stream whose wiring threw is not in the
            // rollback list.
            wired.push_back(&entry);
        }
    } catch (...) {
        // safe_unwire keeps its own failures to itself, so all wired entries are visited and the
        // caller gets the exception that broke the wiring.
        for (StreamEntry* entry : wired) safe_unwire(*entry);
        throw;
    }
    SPDLOG_INFO("All streams wired successfully");
    return {};
}

// Expects distinct, registered names; `at` throws for an unknown one. Each direction is handled by
// itself, as ports are reserved per direction.
PortAssignments StreamManager::auto_assign_ports(const std::vector<std::string>& names) const {
    PortAssignments assigned;
    for (const StreamDirection direction : {StreamDirection::INCOMING, StreamDirection::OUTGOING}) {
        std::vector<const std::string*> of_direction;
        for (const std::string& name : names) {
            if (streams.at(name).direction() == direction) of_direction.push_back(&name);
        }
        const std::vector<std::uint16_t> ports = memory.available_ports(of_direction.size(), direction);
        // The shorter list sets the limit. If three incoming streams meet only ports 2 and 5, the
        // first two names get them and the third is left out of the result, which
        // auto_wire_streams reports as NO_FREE_PORTS.
        for (std::size_t i = 0; i < std::min(of_direction.size(), ports.size()); ++i) {
            assigned.try_emplace(*of_direction[i], ports[i]);
        }
    }
    return assigned;
}

AutoWireResult StreamManager::auto_wire_streams(const std::vector<std::string>& requested) {
    const std::vector<std::string> names = distinct(requested);
    StreamProblems problems;
    for (const std::string& name : names) {
        const auto found = streams.find(name);
        if (found == streams.end()) {
            record_problem(problems, name, StreamProblem::NOT_REGISTERED);
        } else if (found->second.wire) {
            record_problem(problems, name, StreamProblem::ALREADY_WIRED);
        }
    }
    if (!problems.empty()) return std::unexpected(std::move(problems));

    // Nothing is reserved by this choice. The ports stay free until wire_streams takes them, so a
    // shortage found below needs no undoing.
    PortAssignments assigned = auto_assign_ports(names);
    for (const std::string& name : names) {
        if (!assigned.contains(name)) record_problem(problems, name, StreamProblem::NO_FREE_PORTS);
    }
    if (!problems.empty()) return std::unexpected(std::move(problems));

    if (StreamResult wired = wire_streams(assigned); !wired) return std::unexpected(std::move(wired.error()));
    return assigned;
}

StreamResult StreamManager::unwire_streams(const std::vector<std::string>& requested) {
    if (requested.empty()) return {};
    const std::vector<std::string> names = distinct(requested);
    StreamProblems problems;
    for (const std::string& name : names) {
        SPDLOG_INFO("Unwiring stream \"{}\"", name);
        const auto found = streams.find(name);
        if (found == streams.end()) {
            SPDLOG_ERROR("Cannot unwire stream \"{}\": Stream is not registered", name);
            record_problem(problems, name, StreamProblem::NOT_REGISTERED);
        } else if (!found->second.wire) {
            SPDLOG_ERROR("Cannot unwire stream \"{}\": Stream is not wired", name);
            record_problem(problems, name, StreamProblem::NOT_WIRED);
        }
    }
    if (!problems.empty()) return std::unexpected(std::move(problems));

    // A card failure on one stream is only logged: the remaining streams are still unwired and the
    // request succeeds.
    for (const std::string& name : names) safe_unwire(streams.find(name)->second);
    return {};
}

}  // namespace vq
