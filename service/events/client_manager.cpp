#include "service/events/client_manager.hpp"

#include "service/base/error.hpp"
#include "service/stream/stream_manager.hpp"

#include <spdlog/spdlog.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vq {

namespace {

constexpr long pidfd_open_call = 434;

// A process descriptor becomes readable when its process ends. A descriptor that cannot be asked
// counts as alive: a clean-up must never touch a live process.
bool has_ended(int pidfd) {
    pollfd watched{pidfd, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

}  // namespace

ClientManager::ClientManager(EventLoop& event_loop, DeviceManager& device_manager)
    : event_loop(event_loop), device_manager(device_manager) {}

std::vector<std::string> ClientManager::ensure_registered(int pid, std::function<void()> on_exit) {
    std::vector<std::string> orphaned_cards;
    if (const auto known = clients.find(pid); known != clients.end()) {
        if (!has_ended(known->second.pidfd)) return orphaned_cards;
        // The pid was reused before the old process's exit was handled; its pending clean-up would
        // otherwise take the new process's streams and leave the new process unwatched.
        orphaned_cards = retire(known);
    }

    const int pidfd = static_cast<int>(::syscall(pidfd_open_call, pid, 0));
    if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
    Subscription subscription;
    try {
        subscription = event_loop.subscribe(pidfd, EPOLLIN, std::move(on_exit));
    } catch (...) {
        ::close(pidfd);
        throw;
    }
    clients.emplace(pid, ClientState(pidfd, std::move(subscription)));
    // An abort remembered for an earlier process with this pid would refuse this one's first
    // synchronisation.
    for (VelnaDevice& device : device_manager.list_devices_unlocked()) device.get_stream_manager().forget_abort(pid);
    return orphaned_cards;
}

void ClientManager::track_stream(int pid, std::string device, std::string stream) {
    const auto client = clients.find(pid);
    if (client == clients.end()) return;
    client->second.streams.insert(StreamDeclaration{std::move(device), std::move(stream)});
}

void ClientManager::untrack_stream(int pid, std::string device, std::string stream) {
    const auto client = clients.find(pid);
    if (client == clients.end()) return;
    client->second.streams.erase(StreamDeclaration{std::move(device), std::move(stream)});
}

std::vector<std::string> ClientManager::streams_for(int pid, std::string_view device) const {
    std::vector<std::string> names;
    const auto client = clients.find(pid);
    if (client == clients.end()) return names;
    for (const StreamDeclaration& declaration : client->second.streams) {
        if (declaration.device == device) names.push_back(declaration.stream);
    }
    return names;
}

bool ClientManager::holds(int pid, std::string_view device, const std::string& stream) const {
    const auto client = clients.find(pid);
    return client != clients.end() && client->second.streams.contains(StreamDeclaration{std::string(device), stream});
}

std::vector<std::string> ClientManager::retire_ended(int pid) {
    const auto client = clients.find(pid);
    if (client == clients.end() || !has_ended(client->second.pidfd)) return {};
    return retire(client);
}

std::vector<std::string> ClientManager::retire(Clients::iterator client) {
    const int pid = client->first;
    // On every card, not only those where it holds streams: a process may have unregistered its
    // streams while its synchronisation waited, and that wait must not hold the card for nobody.
    // Before its streams are taken off: the synchronisation may be waiting for the far end.
    for (VelnaDevice& device : device_manager.list_devices_unlocked()) device.get_stream_manager().abort_sync(pid);
    std::vector<std::string> cards;
    for (const StreamDeclaration& declaration : client->second.streams) {
        if (std::ranges::find(cards, declaration.device) == cards.end()) cards.push_back(declaration.device);
        orphans.insert_or_assign(declaration, pid);
    }
    // The descriptor leaves the event loop and is closed with the state.
    clients.erase(client);
    return cards;
}

void ClientManager::remove_orphans(VelnaDevice& device) {
    const std::string_view serial = device.get_serial();
    for (auto orphan = orphans.begin(); orphan != orphans.end();) {
        if (orphan->first.device != serial) {
            ++orphan;
            continue;
        }
        const auto& [declaration, pid] = *orphan;
        try {
            // Unregistration unwires first and never fails because of the card, so the stream leaves the
            // registry before anything below can fail.
            [[maybe_unused]] const StreamResult removed =
                device.get_stream_manager().unregister_streams({declaration.stream});
            device.update_datapath();
        } catch (const std::exception& error) {
            SPDLOG_ERROR("Death cleanup for pid {} stream {}/{} failed: {}", pid, declaration.device,
                         declaration.stream, error.what());
            if (const auto* own = dynamic_cast<const VqError*>(&error)) {
                if (const std::string trace = to_string(own->stacktrace); !trace.empty()) {
                    SPDLOG_ERROR("Stacktrace:\n{}", trace);
                }
            }
        } catch (...) {
            SPDLOG_ERROR("Death cleanup for pid {} stream {}/{} failed: unknown exception", pid, declaration.device,
                         declaration.stream);
        }
        orphan = orphans.erase(orphan);
    }
}

}  // namespace vq
