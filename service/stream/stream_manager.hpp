#pragma once
// One card's stream registry: the streams its clients registered, by name, with their wiring to the
// card's ports, and the card's management stream. Registration, unregistration, validation and
// wiring are all or nothing: either every named stream succeeds, or the request changes nothing and
// the answer maps each refused stream to its problem.
//
// The registry has no lock of its own: every caller holds the card's lock for the whole call. The
// member `mutex` guards only the management stream and the synchronisation state: a synchronisation
// runs without the card's lock and holds `mutex` except while it waits on the management stream's
// condition variable, which is how an abort or a datapath reset reaches it. Lock order: the card's
// lock, then `mutex`.

#include "service/hal/clock.hpp"
#include "service/memory/device_memory.hpp"
#include "service/stream/mgmt_stream_interface.hpp"
#include "service/stream/stream_types.hpp"

#include <chrono>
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

    // The stream signature of those named streams that are registered and wired, whatever their
    // order. Reads only the registry (callers hold the card's lock).
    std::uint32_t compute_signature(const std::vector<std::string>& names) const;
    // Waits on the management stream for the far end's signature and, when it equals `expected`,
    // acknowledges it. One synchronisation per card at a time. Throws MgmtStreamError (no management
    // stream, another synchronisation waits, time-out, several packets, aborted, reset) or
    // SignatureMismatchError; `device` only names the card in that error. The wait ends at the
    // management stream's own limit, or at `deadline` when that comes first (the default sets none).
    // Called without the card's lock.
    void sync_handshake(std::uint32_t expected, std::string device, int pid,
                        SyncDeadline deadline = SyncDeadline::max());
    // Ends the waiting synchronisation of a client that died. Its synchronisation may also not have
    // started yet: the abort then ends it as soon as it starts, unless that is more than
    // `forgotten_abort_age` later. Never fails.
    void abort_sync(int pid);
    // A new process now has this pid: an abort remembered for the dead one is not its own. Never fails.
    void forget_abort(int pid);
    // For a stop of the service: ends the waiting synchronisation, whoever waits, and refuses every
    // later one, so that no request thread stays in the wait while the servers wind up. Never fails.
    void abort_every_sync();
    // Replaces the management stream after a datapath reset: a waiting synchronisation is cancelled
    // and has unwound before the old stream goes. The factory's exceptions pass through and leave the
    // card without a management stream.
    void initialize_mgmt();

    // How long the abort of a client without a synchronisation is remembered: as long as a
    // synchronisation may wait. A client's request is long given up by then, and a newer process
    // with the same pid must not be refused for it.
    static constexpr std::chrono::seconds forgotten_abort_age{300};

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
    // Forgets aborts older than forgotten_abort_age; with `pid`, also takes that client's abort and
    // tells whether there was one. Under `mutex`.
    bool take_remembered_abort(int pid);

    struct RememberedAbort {
        int pid = 0;
        hal::Clock::time_point at{};
    };

    StreamRegistry streams;
    std::unique_ptr<IMgmtStream> mgmt_stream;
    MgmtStreamFactory mgmt_factory;
    std::mutex mutex;
    int sync_pid = 0;
    bool sync_in_progress = false;
    bool stopping = false;  // set for good by abort_every_sync; guarded by `mutex`
    // Clients that died with no synchronisation waiting; guarded by `mutex`.
    std::vector<RememberedAbort> remembered_aborts;
    DeviceMemoryManager& memory;
    std::string device_path;
};

}  // namespace vq
