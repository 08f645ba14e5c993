#pragma once
// What the service remembers of one client process: the streams it holds on the cards, and the
// process descriptor through which the event loop learns that it has ended.

#include "service/events/event_loop.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

namespace vq {

// One stream of one client: the card's serial and the stream's name in that card's registry.
struct StreamDeclaration {
    std::string device;
    std::string stream;

    friend bool operator==(const StreamDeclaration&, const StreamDeclaration&) = default;
};

}  // namespace vq

template <>
struct std::hash<vq::StreamDeclaration> {
    std::size_t operator()(const vq::StreamDeclaration& declaration) const noexcept {
        const std::hash<std::string> text_hash;
        return text_hash(declaration.device) ^ (text_hash(declaration.stream) << 1);
    }
};

namespace vq {

struct ClientState {
    ClientState(int pidfd, Subscription subscription);
    // Only one of the two ever closes the descriptor.
    ClientState(ClientState&& other) noexcept;
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;
    ClientState& operator=(ClientState&&) = delete;
    // The descriptor leaves the event loop before it is closed, so its number is never reused while
    // still registered.
    ~ClientState();

    int pidfd;
    std::unordered_set<StreamDeclaration> streams;
    Subscription subscription;
};

}  // namespace vq
