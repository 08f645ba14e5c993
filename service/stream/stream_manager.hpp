#pragma once
// One card's stream registry: the streams its clients registered, by name, with their wiring to the
// card's ports, and the card's management stream. Registration, unregistration, validation and
// wiring are all or nothing: either every named stream succeeds, or the request changes nothing and
// the answer maps each refused stream to its problem.
//
// The registry has no lock of its own: every caller holds the card's lock for the whole call. The
// member `mutex` guards only the management stream and the synchronisation state.

#include "service/memory/device_memory.hpp"
#include "service/stream/mgmt_stream_interface.hpp"
#include "service/stream/stream_types.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq {

using StreamRegistry = std::unordered_map<std::string, StreamEntry>;

class StreamManager {
public:
    // Touches neither the card nor the factory.
    StreamManager(DeviceMemoryManager& memory, std::string device_path, MgmtStreamFactory mgmt_factory);
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;
    // Drops the management stream, then the entries: a wired entry gives its slots back but leaves its
    // descriptors and port to the memory manager, which goes right after.
    ~StreamManager();

    const std::string& get_device_path() const noexcept;
    // Null when no stream has exactly that name.
    const StreamEntry* get_stream(std::string_view name) const;
    const StreamRegistry& list_streams() const noexcept;
    // Whether any registered stream is wired.
    bool has_active_streams() const;

    // Moves every entry in, or refuses the whole request: ALREADY_REGISTERED for a name already held,
    // INVALID_DMA for a DMA description the card could not use safely.
    StreamResult register_streams(StreamRegistry request);
    // Unwires (never failing because of the card) and removes every named stream, or refuses with
    // NOT_REGISTERED. A name given twice counts once.
    StreamResult unregister_streams(const std::vector<std::string>& names);
    // Compares directions and signatures with what is registered; changes nothing.
    StreamResult validate(const std::unordered_map<std::string, ValidateEntry>& request) const;

    // Wires every named stream to its port, or refuses the whole request. Client streams use ports 1
    // to 1023. Exceptions of the memory manager pass through after the streams already wired by the
    // call are unwired again.
    StreamResult wire_streams(const PortAssignments& ports);
    // Wires the named streams to the lowest free ports of their direction, in the order given.
    AutoWireResult auto_wire_streams(const std::vector<std::string>& names);
    // Unwires every named stream, or refuses the whole request. A name given twice counts once.
    StreamResult unwire_streams(const std::vector<std::string>& names);

    void wire_entry(StreamEntry& entry, std::uint16_t port);
    // Unwires a wired entry; a failure is logged and the entry counts as unwired all the same.
    void safe_unwire(StreamEntry& entry);
    // As safe_unwire, but a failure passes through.
    void unwire_entry(StreamEntry& entry);

private:
    // The names in the order given, each once.
    static std::vector<std::string> distinct(const std::vector<std::string>& names);
    StreamProblems validate_wire(const PortAssignments& ports) const;
    PortAssignments auto_assign_ports(const std::vector<std::string>& names) const;

    StreamRegistry streams;
    std::unique_ptr<IMgmtStream> mgmt_stream;
    MgmtStreamFactory mgmt_factory;
    std::mutex mutex;
    int sync_pid = 0;
    bool sync_in_progress = false;
    DeviceMemoryManager& memory;
    std::string device_path;
};

}  // namespace vq
