#pragma once
// A card's real management stream, with a count of the waits for a signature that have begun, so that
// a test knows when a synchronisation waits, and optional gates at the points between which a
// synchronisation is exposed to a reset.

#include "service/stream/mgmt_stream_interface.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vq::testing {

// Shared by every stream a test makes, so that they reach the stream a reset makes in place of the old.
struct MgmtStreamGates {
    // After a signature was received, before the service goes on; called with the service's lock held.
    std::function<void(std::unique_lock<std::mutex>&)> after_signature;
    // After an acknowledgement was written and the doorbell rung, with the lock still held.
    std::function<void()> after_answer;
    // Cancellations begun, counted before the stream's own cancellation runs.
    std::atomic<int> cancellations{0};
};

class WatchedMgmtStream final : public IMgmtStream {
public:
    WatchedMgmtStream(std::unique_ptr<IMgmtStream> stream, std::atomic<int>& waits, MgmtStreamGates* gates = nullptr)
        : stream(std::move(stream)), waits(waits), gates(gates) {}

    std::uint32_t receive_signature(std::unique_lock<std::mutex>& lock, SyncDeadline deadline) override {
        ++waits;
        const std::uint32_t signature = stream->receive_signature(lock, deadline);
        // A reset in the gate may destroy this object: nothing of it is used after the call.
        if (gates != nullptr && gates->after_signature) gates->after_signature(lock);
        return signature;
    }
    void send_handshake_response() override {
        stream->send_handshake_response();
        if (gates != nullptr && gates->after_answer) gates->after_answer();
    }
    bool try_mark_handshake_in_progress() override { return stream->try_mark_handshake_in_progress(); }
    void mark_handshake_complete() override { stream->mark_handshake_complete(); }
    void cancel_handshake(HandshakeCancellation reason, std::unique_lock<std::mutex>& lock) override {
        if (gates != nullptr) ++gates->cancellations;
        stream->cancel_handshake(reason, lock);
    }

private:
    std::unique_ptr<IMgmtStream> stream;
    std::atomic<int>& waits;
    MgmtStreamGates* gates;
};

}  // namespace vq::testing
