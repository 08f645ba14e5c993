#pragma once
// The client processes that hold streams on the cards, each watched through a process descriptor on
// the event loop, so that the streams of a process that ends, however it ends, leave their cards.
//
// Not thread-safe: the service objects call it under their shared mutex, exclusively for everything
// but streams_for, and the exit handler they supply takes that mutex exclusively before it calls
// cleanup_dead_client on the event-loop thread.

#include "service/device/device_manager.hpp"
#include "service/events/client_state.hpp"
#include "service/events/event_loop.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq {

class ClientManager {
public:
    ClientManager(EventLoop& event_loop, DeviceManager& device_manager);
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Watches the process from its first registration on: `on_exit` runs on the event-loop thread
    // when it ends. A process already watched keeps its first handler. A watched pid whose process
    // has ended belongs to a new process: the old one is cleaned up first, and the new one watched.
    // A new process is never refused a synchronisation for the abort of an earlier one with its pid.
    // std::runtime_error "pidfd_open failed" when no such process exists; nothing is recorded then.
    void ensure_registered(int pid, std::function<void()> on_exit);
    // Records or forgets one stream of a watched process; nothing happens for any other pid.
    void track_stream(int pid, std::string device, std::string stream);
    void untrack_stream(int pid, std::string device, std::string stream);
    // The process's streams on the card, in no defined order.
    std::vector<std::string> streams_for(int pid, std::string_view device) const;
    // Whether the process holds the stream on the card; a look-up, however many streams it holds.
    bool holds(int pid, std::string_view device, const std::string& stream) const;
    // Cancels the ended process's waiting synchronisations on every card, unregisters its streams one
    // at a time under their card's lock, switches off a datapath that no wired stream needs any more,
    // and forgets the process. A failing stream is logged and skipped. Does nothing while the watched
    // process is alive: a stale exit handler never touches a process that reuses the pid.
    void cleanup_dead_client(int pid);

private:
    using Clients = std::unordered_map<int, ClientState>;

    void remove_client(Clients::iterator client);
    void remove_stream(int pid, const StreamDeclaration& declaration);

    Clients clients;
    EventLoop& event_loop;
    DeviceManager& device_manager;
};

}  // namespace vq
