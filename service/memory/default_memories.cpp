/*
 * Opens a card's device node, pins three fresh pages through it, hands their physical addresses to
 * the descriptor tables and returns an owner for the descriptor and pages. Pinning comes first
 * because the tables take physical addresses. A failure before the table write undoes everything,
 * while a failure during it gives the pages up. Moves leave -1 behind, so a descriptor has one
 * owner that closes it.
 */
#include "service/memory/default_memories.hpp"

#include "service/hal/accessors/open_device.hpp"
#include "service/hal/dma_page.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/memory/mgmt_stream_error.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vq {
namespace {

void close_descriptor(int fd) noexcept {
    // A default-constructed or moved-from set holds -1, so closing it does nothing.
    if (fd >= 0) hal::driver_calls().close(fd);
}

}  // namespace

DefaultMemories::DefaultMemories(int fd, GuardedDmaBuffer write_page, GuardedDmaBuffer read_page,
                                 GuardedDmaBuffer pi_page) noexcept
    : fd(fd), write_page(std::move(write_page)), read_page(std::move(read_page)), pi_page(std::move(pi_page)) {}

DefaultMemories::DefaultMemories(DefaultMemories&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      write_page(std::move(other.write_page)),
      read_page(std::move(other.read_page)),
      pi_page(std::move(other.pi_page)) {}

DefaultMemories& DefaultMemories::operator=(DefaultMemories&& other) noexcept {
    // Without this check a self-move would close the descriptor and then store its stale number
    // back.
    if (this != &other) {
        close_descriptor(fd);
        fd = std::exchange(other.fd, -1);
        write_page = std::move(other.write_page);
        read_page = std::move(other.read_page);
        pi_page = std::move(other.pi_page);
    }
    return *this;
}

DefaultMemories::~DefaultMemories() {
    // The descriptor is a plain int that no member destructor would close, so it is closed here,
    // ahead of the pages.
    close_descriptor(fd);
    pi_page.reset();
    read_page.reset();
    write_page.reset();
}

DefaultMemories make_default_memories(const std::string& path, DeviceMemoryManager& manager) {
    const int fd = hal::open_device_node(path);
    if (fd < 0) throw MgmtStreamError("Failed to open " + path + " for the default scratch memory");
    GuardedDmaBuffer write_page;
    GuardedDmaBuffer read_page;
    GuardedDmaBuffer pi_page;
    std::array<std::uint64_t, 3> physical{};
    try {
        write_page = make_guarded_dma_buffer(dma_page_size);
        read_page = make_guarded_dma_buffer(dma_page_size);
        pi_page = make_guarded_dma_buffer(dma_page_size);
        const std::vector<std::vector<PhysicalEntry>> pinned =
            hal::pin_buffers(fd, {{write_page.get(), dma_page_size, pin_kind_host},
                                  {read_page.get(), dma_page_size, pin_kind_host},
                                  {pi_page.get(), dma_page_size, pin_kind_host}});
        // The results are read in the order the buffers were passed: write, read, PI. If one is
        // missing, at() throws into the handler below.
        for (std::size_t i = 0; i < physical.size(); ++i) physical[i] = pinned.at(i).at(0).physical_address;
    } catch (...) {
        // The tables are still untouched here, so the pages can go too: their owners free them as
        // the exception leaves the function.
        close_descriptor(fd);
        throw;
    }
    try {
        manager.initialize_descriptor_tables(physical[0], physical[1], physical[2]);
    } catch (...) {
        // Slot 0 and the ports' producer-index addresses may already name the new pages, and the card
        // keeps using whatever its tables hold. Unmapping the pages, or closing the descriptor that
        // pinned them, would leave it aimed at memory that nobody owns; they are given up for good.
        SPDLOG_ERROR("Failed to point the descriptor tables of {} at new default pages; keeping those pages "
                     "pinned and mapped for the life of the service",
                     path);
        // Releasing drops ownership without unmapping. The descriptor is deliberately not closed
        // in this handler.
        static_cast<void>(write_page.release());
        static_cast<void>(read_page.release());
        static_cast<void>(pi_page.release());
        throw;
    }
    return DefaultMemories(fd, std::move(write_page), std::move(read_page), std::move(pi_page));
}

}  // namespace vq
