#pragma once
// The client processes that hold streams on the cards, each watched through a process descriptor on
// the event loop, so that the streams of a process that ends, however it ends, leave their cards.
//
// Not thread-safe: the service objects call it under their records lock, exclusively for everything
// but streams_for and holds. It takes no card's lock of its own: an ended process is forgotten at once
// (retire_ended) and its streams stay on their cards as orphans until whoever holds a card next for
// them (remove_orphans) takes them off, so that forgetting a process never waits for a busy card.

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
    // has ended belongs to a new process: the old one is retired first (retire_ended), and the new one
    // watched; the serials of the cards where the old one left orphans are returned.
    // A new process is never refused a synchronisation for the abort of an earlier one with its pid.
    // std::runtime_error "pidfd_open failed" when no such process exists; nothing is recorded then.
    [[nodiscard]] std::vector<std::string> ensure_registered(int pid, std::function<void()> on_exit);
    // Records or forgets one stream of a watched process; nothing happens for any other pid.
    void track_stream(int pid, std::string device, std::string stream);
    void untrack_stream(int pid, std::string device, std::string stream);
    // The process's streams on the card, in no defined order.
    std::vector<std::string> streams_for(int pid, std::string_view device) const;
    // Whether the process holds the stream on the card; a look-up, however many streams it holds.
    bool holds(int pid, std::string_view device, const std::string& stream) const;
    // Cancels the ended process's waiting synchronisations on every card and forgets the process: its
    // streams become orphans of their cards, whose serials are returned (each once). Takes no card's
    // lock. Does nothing while the watched process is alive: a stale exit handler never touches a
    // process that reuses the pid.
    [[nodiscard]] std::vector<std::string> retire_ended(int pid);
    // Unregisters the card's orphans one at a time, switching off a datapath that no wired stream needs
    // any more after each. A failing stream is logged and forgotten all the same. The caller holds the
    // card's lock.
    void remove_orphans(VelnaDevice& device);

private:
    using Clients = std::unordered_map<int, ClientState>;

    std::vector<std::string> retire(Clients::iterator client);

    Clients clients;
    // Streams of ended processes still on their cards, with the pid that held each.
    std::unordered_map<StreamDeclaration, int> orphans;
    EventLoop& event_loop;
    DeviceManager& device_manager;
};

}  // namespace vq
