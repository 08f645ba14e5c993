#pragma once
// The card's management stream on port 0 as the stream manager drives it: the far end sends its
// stream signature there, and the service answers once the signature matches its own. The stream
// manager makes every call with its synchronisation mutex held and hands that lock to the two calls
// that wait, which release it only while waiting.

#include <boost/describe/enum.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

class DeviceMemoryManager;

// Why a waiting signature handshake ends early.
enum class HandshakeCancellation : std::uint8_t {
    NONE = 0,
    CLIENT_EXITED = 1,
    DEVICE_RESET = 2,
    SERVICE_STOPPING = 3,
};
BOOST_DESCRIBE_ENUM(HandshakeCancellation, NONE, CLIENT_EXITED, DEVICE_RESET, SERVICE_STOPPING)

// What a synchronisation that a stop of the service ended, or refused, fails with.
inline constexpr const char* service_stopping_message = "Sync aborted: the service is stopping";
// What a synchronisation fails with when its time is up, whatever it was waiting for then: the far
// end's signature, or the card that another request holds.
inline constexpr const char* sync_timeout_message = "Timed out waiting for the chip signature response";

// When a synchronisation's request must have its answer: its wait counts from the request's arrival,
// so that the caller, which allows as much plus a margin, always hears the service's own answer.
using SyncDeadline = std::chrono::steady_clock::time_point;

class IMgmtStream {
public:
    virtual ~IMgmtStream() = default;

    // Waits for the far end's signature packet and returns it; gives up at the stream's own limit or
    // at `deadline`, whichever comes first.
    virtual std::uint32_t receive_signature(std::unique_lock<std::mutex>& lock, SyncDeadline deadline) = 0;
    // Acknowledges the handshake to the far end.
    virtual void send_handshake_response() = 0;
    // False when a handshake is already in progress; otherwise marks one.
    virtual bool try_mark_handshake_in_progress() = 0;
    virtual void mark_handshake_complete() = 0;
    // Ends a waiting handshake; for a device reset also waits until it has finished unwinding.
    virtual void cancel_handshake(HandshakeCancellation reason, std::unique_lock<std::mutex>& lock) = 0;
};

// Builds a card's management stream from its device node path and memory manager.
using MgmtStreamFactory = std::function<std::unique_ptr<IMgmtStream>(const std::string&, DeviceMemoryManager&)>;

}  // namespace vq
