#include "service/memory/mgmt_stream_error.hpp"
#include "service/stream/signature.hpp"
#include "service/stream/signature_mismatch_error.hpp"
#include "service/stream/stream_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vq {
namespace {

// Runs on every way out of a synchronisation, with the mutex still held: the handshake must never
// stay marked, or a datapath reset would wait for it for ever and every later synchronisation on the
// card would be refused.
class HandshakeCompletion {
public:
    HandshakeCompletion(std::unique_ptr<IMgmtStream>& stream, bool& in_progress) noexcept
        : stream(stream), in_progress(in_progress) {}
    HandshakeCompletion(const HandshakeCompletion&) = delete;
    HandshakeCompletion& operator=(const HandshakeCompletion&) = delete;
    ~HandshakeCompletion() {
        in_progress = false;
        // The stream the synchronisation began on: a reset destroys it only after this call.
        stream->mark_handshake_complete();
    }

private:
    std::unique_ptr<IMgmtStream>& stream;
    bool& in_progress;
};

}  // namespace

std::uint32_t StreamManager::compute_signature(const std::vector<std::string>& names) const {
    std::vector<SignedStream> signed_streams;
    for (const std::string& name : names) {
        const auto found = streams.find(name);
        if (found == streams.end() || !found->second.wire) continue;
        const StreamEntry& entry = found->second;
        signed_streams.push_back(SignedStream{entry.direction(), entry.wire->port, entry.signature});
    }
    return compute_stream_signature(signed_streams);
}

bool StreamManager::take_remembered_abort(int pid) {
    const hal::Clock::time_point now = hal::clock().now();
    std::erase_if(remembered_aborts,
                  [now](const RememberedAbort& abort) { return now - abort.at > forgotten_abort_age; });
    return std::erase_if(remembered_aborts, [pid](const RememberedAbort& abort) { return abort.pid == pid; }) != 0;
}

void StreamManager::sync_handshake(std::uint32_t expected, std::string device, int pid, SyncDeadline deadline) {
    std::unique_lock lock(mutex);
    if (!mgmt_stream) throw MgmtStreamError("Management stream is not initialized; GT-enable must run first");
    if (stopping) throw MgmtStreamError(service_stopping_message);
    // The client died before its synchronisation got here; waiting for it would only hold the card's
    // one synchronisation for nobody.
    if (take_remembered_abort(pid)) throw MgmtStreamError("Sync aborted: the client process exited");
    if (!mgmt_stream->try_mark_handshake_in_progress()) {
        throw MgmtStreamError("Cannot sync, a different sync is in progress");
    }
    sync_pid = pid;
    sync_in_progress = true;

    std::uint32_t received = 0;
    {
        HandshakeCompletion completion(mgmt_stream, sync_in_progress);
        received = mgmt_stream->receive_signature(lock, deadline);
    }

    if (received != expected) {
        throw SignatureMismatchError(
            fmt::format("Chip signature mismatch [expected: {}, got {}] for pid {} on {}", expected, received, pid,
                        device));
    }
    mgmt_stream->send_handshake_response();
}

void StreamManager::abort_sync(int pid) {
    std::unique_lock lock(mutex);
    if (mgmt_stream && sync_in_progress && sync_pid == pid) {
        mgmt_stream->cancel_handshake(HandshakeCancellation::CLIENT_EXITED, lock);
        return;
    }
    // The client's synchronisation may still be on its way: it ends as soon as it starts.
    take_remembered_abort(pid);
    remembered_aborts.push_back(RememberedAbort{pid, hal::clock().now()});
}

void StreamManager::forget_abort(int pid) {
    std::unique_lock lock(mutex);
    take_remembered_abort(pid);
}

void StreamManager::abort_every_sync() {
    std::unique_lock lock(mutex);
    stopping = true;
    if (mgmt_stream && sync_in_progress) {
        mgmt_stream->cancel_handshake(HandshakeCancellation::SERVICE_STOPPING, lock);
    }
}

void StreamManager::initialize_mgmt() {
    std::unique_lock lock(mutex);
    if (mgmt_stream) {
        // Returns once a waiting synchronisation has unwound, so nobody still uses the old stream.
        mgmt_stream->cancel_handshake(HandshakeCancellation::DEVICE_RESET, lock);
        mgmt_stream.reset();
    }
    mgmt_stream = mgmt_factory(device_path, memory);
}

}  // namespace vq
