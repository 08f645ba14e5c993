#pragma once
// A card's three default pages: where every idle port and DMA slot 0 point, so that the card never
// reaches memory that nobody owns. Together with the device node through which they were pinned.

#include "service/memory/device_memory.hpp"
#include "service/memory/dma_buffer.hpp"

#include <functional>
#include <string>

namespace vq {

class DefaultMemories {
public:
    // No descriptor and no pages: the state of a device before its first set is made.
    DefaultMemories() noexcept = default;
    DefaultMemories(int fd, GuardedDmaBuffer write_page, GuardedDmaBuffer read_page, GuardedDmaBuffer pi_page) noexcept;
    DefaultMemories(const DefaultMemories&) = delete;
    DefaultMemories& operator=(const DefaultMemories&) = delete;
    DefaultMemories(DefaultMemories&& other) noexcept;
    // Closes this set's descriptor first, then replaces the write, read and PI pages in this order.
    DefaultMemories& operator=(DefaultMemories&& other) noexcept;
    // Closes the descriptor, then releases the PI, read and write pages.
    ~DefaultMemories();

private:
    int fd = -1;
    GuardedDmaBuffer write_page;
    GuardedDmaBuffer read_page;
    GuardedDmaBuffer pi_page;
};

// Opens the device node, pins three fresh pages through it and points the card's tables at them.
// Throws MgmtStreamError when the node cannot be opened; buffer, pin and register failures pass
// through. Nothing opened or mapped here is left behind, except when writing the tables fails: the
// card may then already point at the new pages, so they stay pinned, mapped and open for good.
DefaultMemories make_default_memories(const std::string& path, DeviceMemoryManager& manager);

// What the device manager and each device object keep to make a card's default memories.
using DefaultMemoriesFactory = std::function<DefaultMemories(const std::string&, DeviceMemoryManager&)>;

}  // namespace vq
