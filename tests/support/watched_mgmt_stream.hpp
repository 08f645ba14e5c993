#pragma once
// A card's real management stream, with a count of the waits for a signature that have begun, so that
// a test knows when a synchronisation waits.

#include "service/stream/mgmt_stream_interface.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vq::testing {

class WatchedMgmtStream final : public IMgmtStream {
public:
    WatchedMgmtStream(std::unique_ptr<IMgmtStream> stream, std::atomic<int>& waits)
        : stream(std::move(stream)), waits(waits) {}

    std::uint32_t receive_signature(std::unique_lock<std::mutex>& lock) override {
        ++waits;
        return stream->receive_signature(lock);
    }
    void send_handshake_response() override { stream->send_handshake_response(); }
    bool try_mark_handshake_in_progress() override { return stream->try_mark_handshake_in_progress(); }
    void mark_handshake_complete() override { stream->mark_handshake_complete(); }
    void cancel_handshake(HandshakeCancellation reason, std::unique_lock<std::mutex>& lock) override {
        stream->cancel_handshake(reason, lock);
    }

private:
    std::unique_ptr<IMgmtStream> stream;
    std::atomic<int>& waits;
};

}  // namespace vq::testing
