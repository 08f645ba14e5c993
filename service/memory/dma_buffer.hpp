#pragma once
// The service's own DMA pages: one page of anonymous memory followed by a page that allows no access
// at all, so that a stray access past the page's end faults instead of touching other data.

#include <cstdint>
#include <functional>
#include <memory>

namespace vq {

// Owns the usable page; its deleter unmaps both pages.
using GuardedDmaBuffer = std::unique_ptr<void, std::function<void(void*)>>;

// One whole zero-filled page, whatever `size` (which must fit in it). Throws std::runtime_error.
GuardedDmaBuffer make_guarded_dma_buffer(std::uint64_t size);

}  // namespace vq
