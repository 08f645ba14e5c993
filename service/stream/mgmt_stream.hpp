#pragma once
// The management stream on port 0 of one card: a ring of 64 four-byte packets in each direction,
// each in one page of the service's own pinned memory. The DOV controller sends its stream signature
// as one packet on the incoming ring; the service answers with one packet on the outgoing ring and a
// doorbell write. Packet arrival is polled: the card writes the incoming producer index by DMA and
// nobody is woken by it.

#include "service/hal/accessors/mmap_region.hpp"
#include "service/memory/device_memory.hpp"
#include "service/memory/dma_buffer.hpp"
#include "service/memory/wire.hpp"
#include "service/stream/mgmt_stream_interface.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

// The incoming side: the data page (64 entries of 64 bytes, each packet at the start of its entry),
// the page whose first word receives the card's producer index, and the port-0 wiring.
struct MgmtIncoming {
    GuardedDmaBuffer data;
    GuardedDmaBuffer pi;
    Wire wire;
};

// The outgoing side: the data page that holds the responses, and the port-0 wiring.
struct MgmtOutgoing {
    GuardedDmaBuffer data;
    Wire wire;
};

class MgmtStream final : public IMgmtStream {
public:
    static constexpr std::chrono::milliseconds default_poll_interval{500};
    static constexpr std::uint32_t default_poll_count = 600;
    // How long a synchronisation may wait in all, counted from its request's arrival.
    static constexpr std::chrono::milliseconds default_sync_wait = default_poll_interval * default_poll_count;

    // Opens the node, pins three fresh pages through it, wires both directions of port 0 and maps port
    // 0's doorbell page. `poll_interval` and `poll_count` bound the wait for the signature (about 300
    // seconds by default); a synchronisation's deadline may end it sooner. A failure wires nothing:
    // what was wired already is unwired again (should that fail, the pages and the node are kept for
    // good, as in the destructor).
    MgmtStream(const std::string& path, DeviceMemoryManager& manager,
               std::chrono::milliseconds poll_interval = default_poll_interval,
               std::uint32_t poll_count = default_poll_count);
    MgmtStream(const MgmtStream&) = delete;
    MgmtStream& operator=(const MgmtStream&) = delete;
    // Unwires both directions of port 0 (each attempted whatever the other did), logs a failure and
    // never throws; then closes the node and unmaps the doorbell and the three pages. After a failed
    // unwire the card may still use the pages: they stay pinned and mapped for good, with their node.
    ~MgmtStream() override;

    std::uint32_t receive_signature(std::unique_lock<std::mutex>& lock, SyncDeadline deadline) override;
    void send_handshake_response() override;
    bool try_mark_handshake_in_progress() override;
    void mark_handshake_complete() override;
    void cancel_handshake(HandshakeCancellation reason, std::unique_lock<std::mutex>& lock) override;

private:
    // Throws the error of a recorded cancellation; returns when there is none.
    void throw_if_cancelled() const;
    // Hands a wire back to the memory manager, logging instead of throwing; false when it failed.
    bool release_port(Wire wire, StreamDirection direction) noexcept;
    // Gives up the three pages and the node that pinned them, logged: they are never unmapped or closed.
    void keep_pages_for_good() noexcept;

    int fd = -1;
    DeviceMemoryManager& manager;
    MgmtIncoming incoming;
    MgmtOutgoing outgoing;
    MmapRegion doorbell;
    std::uint32_t incoming_ci = 0;
    std::uint16_t incoming_slot = 0;
    std::uint16_t outgoing_slot = 0;
    bool handshake_in_progress = false;
    HandshakeCancellation cancellation = HandshakeCancellation::NONE;
    std::condition_variable condition;
    std::chrono::milliseconds poll_interval;
    std::uint32_t poll_count;
};

// The management-stream factory that main hands to every device: a MgmtStream with the default
// polling. Construction failures pass through.
std::unique_ptr<IMgmtStream> make_mgmt_stream(const std::string& path, DeviceMemoryManager& manager);
// The same, but waiting `speedup` times less in all for the signature (whole polls of at most the
// default interval): emulated cards use it, so that a test sees a synchronisation time out in seconds.
MgmtStreamFactory make_faster_mgmt_stream_factory(std::uint32_t speedup);
// How long a synchronisation may wait in all when the streams wait `speedup` times less.
std::chrono::milliseconds faster_sync_wait(std::uint32_t speedup);

}  // namespace vq
