#pragma once
// The streams that this process set up over the pins of one driver file context. The driver releases
// those pins when the context closes its node, while the service keeps the streams wired until the
// process ends: before the node closes, the streams still set up over it must be unregistered, or the
// card would go on writing into released pages.

#include "client/rest_service_client.hpp"

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>

namespace vq::stream::detail {

class ContextStreams {
public:
    // Keeps a reference to the client, which must outlive this record.
    ContextStreams(ServiceClient& client, std::string serial);

    // A stream of this name was set up over the context's pins, or torn down.
    void set_up(const std::string& name);
    void torn_down(const std::string& name);

    // Unregisters every stream still set up, one at a time so that one the service no longer knows does
    // not keep the others; failures are swallowed, since this runs while the context is destroyed. A
    // forked child's copy does nothing: the streams are its parent's, and so is the node (the child
    // closing its inherited descriptor does not release the pins).
    void unregister_all() noexcept;

private:
    ServiceClient& client;
    const std::string serial;
    const pid_t owner;
    std::mutex mutex;
    std::set<std::string> names;
};

}  // namespace vq::stream::detail
