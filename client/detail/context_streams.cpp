/*
 * Keeps the names of streams still set up in a mutex-guarded set, and a final sweep unregisters
 * whatever is left.
 */
#include "client/detail/context_streams.hpp"

#include <unistd.h>

#include <utility>

namespace vq::stream::detail {

ContextStreams::ContextStreams(ServiceClient& client, std::string serial)
    : client(client), serial(std::move(serial)), owner(::getpid()) {}

void ContextStreams::set_up(const std::string& name) {
    std::lock_guard lock(mutex);
    names.insert(name);
}

void ContextStreams::torn_down(const std::string& name) {
    std::lock_guard lock(mutex);
    names.erase(name);
}

void ContextStreams::unregister_all() noexcept {
    // Must precede the lock: a mutex another thread held during the fork stays locked in the
    // child.
    if (::getpid() != owner) return;
    std::set<std::string> remaining;
    {
        std::lock_guard lock(mutex);
        // Takes the names out, so the client calls below run without the mutex.
        remaining.swap(names);
    }
    for (const std::string& name : remaining) {
        try {
            client.unregister(serial, name);
        } catch (...) {
        }
    }
}

}  // namespace vq::stream::detail
