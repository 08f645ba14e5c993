/*
 * Ties a client's process descriptor to its event-loop subscription through moves and destruction.
 */
#include "service/events/client_state.hpp"

#include <unistd.h>

#include <utility>

namespace vq {

ClientState::ClientState(int pidfd, Subscription subscription) : pidfd(pidfd), subscription(std::move(subscription)) {}

ClientState::ClientState(ClientState&& other) noexcept
    : pidfd(std::exchange(other.pidfd, -1)),
      streams(std::move(other.streams)),
      subscription(std::move(other.subscription)) {}

ClientState::~ClientState() {
    // Members are destroyed after this body, so without this line the unsubscription would follow
    // the close.
    subscription = Subscription();
    if (pidfd >= 0) ::close(pidfd);
}

}  // namespace vq
