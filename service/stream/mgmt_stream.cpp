#include "service/stream/mgmt_stream.hpp"

#include "service/hal/accessors/open_device.hpp"
#include "service/hal/dma_page.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/memory/mgmt_stream_error.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace vq {
namespace {

constexpr std::uint16_t management_port = 0;
// 64 packets of 4 bytes, each at the start of its own 64-byte entry, in one page.
constexpr std::uint64_t packet_bytes = 4;
constexpr std::uint64_t entry_bytes = 64;
constexpr std::uint32_t ring_entries = 64;
constexpr StreamShape incoming_shape{StreamDirection::INCOMING, packet_bytes, entry_bytes, dma_page_size};
constexpr StreamShape outgoing_shape{StreamDirection::OUTGOING, packet_bytes, entry_bytes, dma_page_size};
// Responses lie 4 bytes apart in the outgoing page, not one entry apart: the card takes them inline.
constexpr std::uint64_t response_stride = 4;
constexpr std::uint32_t handshake_response = 1;
constexpr std::uint32_t doorbell_ring = 0xFFFFFFFF;
constexpr std::uint64_t doorbell_bytes = 4096;

std::uint32_t* word_at(void* page, std::uint64_t offset) {
    return reinterpret_cast<std::uint32_t*>(static_cast<std::byte*>(page) + offset);
}

// The card writes these pages by DMA behind the compiler's back: every read must reach memory, and the
// producer index must be read before the packet it announces.
std::uint32_t load_word(void* page, std::uint64_t offset, std::memory_order order) {
    return std::atomic_ref<std::uint32_t>(*word_at(page, offset)).load(order);
}

void store_word(void* page, std::uint64_t offset, std::uint32_t value, std::memory_order order) {
    std::atomic_ref<std::uint32_t>(*word_at(page, offset)).store(value, order);
}

}  // namespace

MgmtStream::MgmtStream(const std::string& path, DeviceMemoryManager& manager, std::chrono::milliseconds poll_interval,
                       std::uint32_t poll_count)
    : fd(hal::open_device_node(path)),
      manager(manager),
      poll_interval(poll_interval),
      poll_count(poll_count) {
    if (fd < 0) throw MgmtStreamError("Failed to open " + path + " for the mgmt stream");
    bool incoming_wired = false;
    bool outgoing_wired = false;
    try {
        incoming.data = make_guarded_dma_buffer(dma_page_size);
        incoming.pi = make_guarded_dma_buffer(dma_page_size);
        outgoing.data = make_guarded_dma_buffer(dma_page_size);
        const std::vector<std::vector<PhysicalEntry>> pinned =
            hal::pin_buffers(fd, {{incoming.data.get(), dma_page_size, pin_kind_host},
                                  {incoming.pi.get(), dma_page_size, pin_kind_host},
                                  {outgoing.data.get(), dma_page_size, pin_kind_host}});
        const std::uint64_t pi_address = pinned.at(1).at(0).physical_address;
        incoming.wire = manager.wire(pinned.at(0), pi_address, management_port, incoming_shape);
        incoming_wired = true;
        outgoing.wire = manager.wire(pinned.at(2), 0, management_port, outgoing_shape);
        outgoing_wired = true;
        doorbell = MmapRegion(fd, doorbell_bytes, 0);
    } catch (...) {
        // A half-built stream must not keep port 0: the next management stream of the card would be
        // refused the port, and the card could never synchronise again.
        bool released = true;
        if (incoming_wired) released = release_port(std::move(incoming.wire), StreamDirection::INCOMING) && released;
        if (outgoing_wired) released = release_port(std::move(outgoing.wire), StreamDirection::OUTGOING) && released;
        if (released) {
            hal::driver_calls().close(fd);
        } else {
            keep_pages_for_good();
        }
        throw;
    }
}

MgmtStream::~MgmtStream() {
    // Each direction is released whatever became of the other: a port left reserved would refuse the
    // next management stream of the card.
    const bool incoming_released = release_port(std::move(incoming.wire), StreamDirection::INCOMING);
    const bool outgoing_released = release_port(std::move(outgoing.wire), StreamDirection::OUTGOING);
    if (!incoming_released || !outgoing_released) {
        keep_pages_for_good();
        return;
    }
    if (fd >= 0) hal::driver_calls().close(fd);
}

bool MgmtStream::release_port(Wire wire, StreamDirection direction) noexcept {
    try {
        manager.unwire(std::move(wire), direction);
        return true;
    } catch (const VqError& error) {
        SPDLOG_ERROR("Failed to unwire the mgmt stream on teardown: {}", error.what());
        if (!error.stacktrace.empty()) SPDLOG_ERROR("Stacktrace:\n{}", to_string(error.stacktrace));
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Failed to unwire the mgmt stream on teardown: {}", error.what());
    } catch (...) {
        SPDLOG_ERROR("Failed to unwire the mgmt stream on teardown (unknown exception)");
    }
    return false;
}

void MgmtStream::keep_pages_for_good() noexcept {
    // Port 0's state machines may still run on the old rings: the card writes the incoming pages and
    // reads the outgoing one until its descriptors are taken up again. Unmapping the pages, or closing
    // the descriptor that pinned them, would leave it aimed at memory that nobody owns.
    SPDLOG_ERROR("Port 0 may still use the mgmt stream's pages; keeping them pinned and mapped for the life of "
                 "the service");
    static_cast<void>(incoming.data.release());
    static_cast<void>(incoming.pi.release());
    static_cast<void>(outgoing.data.release());
    fd = -1;  // left open on purpose
}

void MgmtStream::throw_if_cancelled() const {
    switch (cancellation) {
        case HandshakeCancellation::DEVICE_RESET:
            throw MgmtStreamError("Sync cancelled by a device reset");
        case HandshakeCancellation::CLIENT_EXITED:
            throw MgmtStreamError("Sync aborted: the client process exited");
        case HandshakeCancellation::SERVICE_STOPPING:
            throw MgmtStreamError(service_stopping_message);
        case HandshakeCancellation::NONE:
            break;
    }
}

std::uint32_t MgmtStream::receive_signature(std::unique_lock<std::mutex>& lock, SyncDeadline deadline) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        throw_if_cancelled();
        const std::uint32_t produced = load_word(incoming.pi.get(), 0, std::memory_order_acquire);
        const std::uint32_t fresh = produced - incoming_ci;
        if (fresh == 1) {
            const std::uint32_t signature =
                load_word(incoming.data.get(), entry_bytes * incoming_slot, std::memory_order_relaxed);
            ++incoming_ci;
            incoming_slot = static_cast<std::uint16_t>((incoming_slot + 1) % ring_entries);
            return signature;
        }
        if (fresh != 0) {
            // Every pending packet is skipped, so that the next synchronisation starts clean.
            incoming_ci += fresh;
            incoming_slot = static_cast<std::uint16_t>((incoming_slot + fresh % ring_entries) % ring_entries);
            SPDLOG_WARN("mgmt got {} concurrent responses (expected 1)", static_cast<std::int32_t>(fresh));
            throw MgmtStreamError("Multiple concurrent mgmt sync responses");
        }

        // The arrival of a packet wakes nobody, so this is a poll; only a cancellation ends the wait
        // early. It is a wait on real time, not a sleep of the hardware layer, because another thread
        // must be able to cut it short.
        const auto poll_end = std::min(std::chrono::steady_clock::now() + poll_interval, deadline);
        condition.wait_until(lock, poll_end, [this] { return cancellation != HandshakeCancellation::NONE; });

        if (attempt >= poll_count || std::chrono::steady_clock::now() >= deadline) {
            SPDLOG_WARN("mgmt check_signature timed out after {} attempts (pi={} incoming_ci={})", attempt,
                        load_word(incoming.pi.get(), 0, std::memory_order_acquire), incoming_ci);
            throw MgmtStreamError(sync_timeout_message);
        }
    }
}

void MgmtStream::send_handshake_response() {
    store_word(outgoing.data.get(), response_stride * outgoing_slot, handshake_response, std::memory_order_relaxed);
    // The response must be in memory before the card is told to fetch it.
    store_word(doorbell.get_address(), 0, doorbell_ring, std::memory_order_release);
    outgoing_slot = static_cast<std::uint16_t>((outgoing_slot + 1) % ring_entries);
}

bool MgmtStream::try_mark_handshake_in_progress() {
    if (handshake_in_progress) return false;
    handshake_in_progress = true;
    // A dead client's cancellation concerned that client's handshake only; a reset stays for good.
    if (cancellation == HandshakeCancellation::CLIENT_EXITED) cancellation = HandshakeCancellation::NONE;
    return true;
}

void MgmtStream::mark_handshake_complete() {
    handshake_in_progress = false;
    condition.notify_all();
}

void MgmtStream::cancel_handshake(HandshakeCancellation reason, std::unique_lock<std::mutex>& lock) {
    if (cancellation != HandshakeCancellation::DEVICE_RESET) cancellation = reason;
    condition.notify_all();
    // The stream is destroyed after a reset: nobody may still be inside receive_signature then.
    if (reason == HandshakeCancellation::DEVICE_RESET) {
        condition.wait(lock, [this] { return !handshake_in_progress; });
    }
}

std::unique_ptr<IMgmtStream> make_mgmt_stream(const std::string& path, DeviceMemoryManager& manager) {
    return std::make_unique<MgmtStream>(path, manager);
}

std::chrono::milliseconds faster_sync_wait(std::uint32_t speedup) {
    return MgmtStream::default_sync_wait / std::max<std::uint32_t>(speedup, 1);
}

MgmtStreamFactory make_faster_mgmt_stream_factory(std::uint32_t speedup) {
    if (speedup <= 1) return make_mgmt_stream;
    // Never longer than the shortened wait: the client library shortens its own limits by as much.
    const std::chrono::milliseconds wait = faster_sync_wait(speedup);
    const std::chrono::milliseconds interval = std::min(MgmtStream::default_poll_interval, wait);
    const auto polls = static_cast<std::uint32_t>(std::max<std::int64_t>(1, wait / interval));
    return [interval, polls](const std::string& path, DeviceMemoryManager& manager) -> std::unique_ptr<IMgmtStream> {
        return std::make_unique<MgmtStream>(path, manager, interval, polls);
    };
}

}  // namespace vq
