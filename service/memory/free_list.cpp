/*
 * Hands out contiguous runs of slots from a list of free blocks sorted by start, taking the first
 * block that is long enough. The returned SlotRange owns its run and gives it back when destroyed
 * or assigned over, and the list then joins it to adjacent free blocks. A range keeps a plain
 * pointer to its list, so the list must outlive it and stay at the same address.
 */
#include "service/memory/free_list.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace vq {

SlotRange::SlotRange(std::uint64_t start, std::uint64_t count, FreeList* owner) noexcept
    : start_(start), count_(count), owner_(owner) {}

SlotRange::~SlotRange() { release(); }

SlotRange::SlotRange(SlotRange&& other) noexcept
    : start_(other.start_), count_(other.count_), owner_(std::exchange(other.owner_, nullptr)) {}

SlotRange& SlotRange::operator=(SlotRange&& other) noexcept {
    if (this != &other) {
        // The old run goes back before its start and count are overwritten.
        release();
        start_ = other.start_;
        count_ = other.count_;
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void SlotRange::release() noexcept {
    if (owns_run()) {
        owner_->free(start_, count_);
    }
    owner_ = nullptr;
}

FreeList::FreeList(std::uint64_t size) : capacity_(size) {
    // A table without slots has no free block at all: a block always holds at least one slot.
    if (size != 0) {
        blocks_.push_back({0, size});
    }
}

SlotRange FreeList::allocate(std::uint64_t count) {
    if (count == 0) {
        return {};
    }
    for (auto block = blocks_.begin(); block != blocks_.end(); ++block) {
        if (block->count < count) {
            continue;
        }
        // Runs are cut from the front: with {0, 8192} free, a request for 1 returns slot 0 and
        // leaves {1, 8191}.
        const std::uint64_t start = block->start;
        if (block->count == count) {
            blocks_.erase(block);
        } else {
            // The remainder keeps the removed block's place in the order, so it is shrunk in place:
            // nothing can fail half way.
            block->start += count;
            block->count -= count;
        }
        return SlotRange(start, count, this);
    }
    // Enough slots may be free in total, but a run never spans two blocks.
    throw OutOfSlotsError(fmt::format("No contiguous run of {} descriptor slots available", count));
}

void FreeList::free(std::uint64_t start, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    insert_sorted({start, count});
    auto current = blocks_.begin();
    while (current != blocks_.end()) {
        const auto next = std::next(current);
        if (next == blocks_.end()) {
            break;
        }
        // After a merge `current` stays put, so it can absorb the following block too: freeing {2,
        // 3} between {0, 2} and {5, 3} leaves {0, 8}.
        if (current->start + current->count == next->start) {
            current->count += next->count;
            blocks_.erase(next);
        } else {
            current = next;
        }
    }
}

std::size_t FreeList::insert_sorted(FreeBlock block) {
    auto position = blocks_.begin();
    while (position != blocks_.end() && position->start <= block.start) {
        ++position;
    }
    blocks_.insert(position, block);
    return blocks_.size();
}

}  // namespace vq
