#include "service/events/client_manager.hpp"

#include "service/base/error.hpp"
#include "service/stream/stream_manager.hpp"

#include <spdlog/spdlog.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <mutex>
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

void ClientManager::ensure_registered(int pid, std::function<void()> on_exit) {
    if (const auto known = clients.find(pid); known != clients.end()) {
        if (!has_ended(known->second.pidfd)) return;
        // The pid was reused before the old process's exit was handled; its pending clean-up would
        // otherwise take the new process's streams and leave the new process unwatched.
        remove_client(known);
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

void ClientManager::cleanup_dead_client(int pid) {
    const auto client = clients.find(pid);
    if (client == clients.end()) return;
    if (!has_ended(client->second.pidfd)) return;
    remove_client(client);
}

void ClientManager::remove_client(Clients::iterator client) {
    // On every card, not only those where it holds streams: a process may have unregistered its
    // streams while its synchronisation waited, and that wait must not hold the card for nobody.
    for (VelnaDevice& device : device_manager.list_devices_unlocked()) {
        device.get_stream_manager().abort_sync(client->first);
    }
    for (const StreamDeclaration& declaration : client->second.streams) remove_stream(client->first, declaration);
    // The descriptor leaves the event loop and is closed with the state.
    clients.erase(client);
}

void ClientManager::remove_stream(int pid, const StreamDeclaration& declaration) {
    try {
        auto [card_mutex, device] = device_manager.get_device(declaration.device);
        StreamManager& streams = device.get_stream_manager();
        // Before the card's lock: the synchronisation may be waiting for the far end.
        streams.abort_sync(pid);
        // Waits for good: the stream must go, whatever holds the card meanwhile.
        static_cast<void>(card_mutex.acquire({}, "clean-up after an ended client"));
        std::lock_guard card_lock(card_mutex, std::adopt_lock);
        // Unregistration unwires first and never fails because of the card, so the stream leaves the
        // registry before anything below can fail.
        [[maybe_unused]] const StreamResult removed = streams.unregister_streams({declaration.stream});
        device.update_datapath();
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Death cleanup for pid {} stream {}/{} failed: {}", pid, declaration.device, declaration.stream,
                     error.what());
        if (const auto* own = dynamic_cast<const VqError*>(&error)) {
            if (const std::string trace = to_string(own->stacktrace); !trace.empty()) {
                SPDLOG_ERROR("Stacktrace:\n{}", trace);
            }
        }
    } catch (...) {
        SPDLOG_ERROR("Death cleanup for pid {} stream {}/{} failed: unknown exception", pid, declaration.device,
                     declaration.stream);
    }
}

}  // namespace vq
