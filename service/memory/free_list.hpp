#pragma once
// The free runs of one descriptor table, handed out first-fit as contiguous runs of slots, and the
// owning handle of one run. A stream holds its runs for as long as it is wired; dropping the handle
// gives the run back, so no path can leak slots.

#include "service/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace vq {

class FreeList;

// An allocated run of slots. Move-only: exactly one handle gives a run back.
class SlotRange {
public:
    // An empty range that owns nothing.
    SlotRange() noexcept = default;
    ~SlotRange();

    SlotRange(const SlotRange&) = delete;
    SlotRange& operator=(const SlotRange&) = delete;
    // The source keeps its start and count but no longer owns the run.
    SlotRange(SlotRange&& other) noexcept;
    // Gives back this range's own run first.
    SlotRange& operator=(SlotRange&& other) noexcept;

    std::uint64_t start() const noexcept { return start_; }
    std::uint64_t count() const noexcept { return count_; }
    FreeList* owner() const noexcept { return owner_; }
    bool owns_run() const noexcept { return owner_ != nullptr && count_ != 0; }

private:
    friend class FreeList;
    SlotRange(std::uint64_t start, std::uint64_t count, FreeList* owner) noexcept;
    void release() noexcept;

    std::uint64_t start_ = 0;
    std::uint64_t count_ = 0;
    FreeList* owner_ = nullptr;
};

// The free runs of one table of `capacity` slots. Ranges point at their list, so a list is neither
// copied nor moved once built; it must outlive every range it handed out.
class FreeList {
public:
    struct FreeBlock {
        std::uint64_t start = 0;
        std::uint64_t count = 0;

        friend bool operator==(const FreeBlock&, const FreeBlock&) = default;
    };

    explicit FreeList(std::uint64_t size);

    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    // The first free block (lowest start) that holds `count` slots gives its leading slots. A count of
    // 0 gives an empty range. Throws OutOfSlotsError, leaving the list as it was, when no single block
    // is large enough.
    SlotRange allocate(std::uint64_t count);

    // Gives a run back and merges it with touching neighbours. The run must not overlap a free block;
    // only SlotRange calls this.
    void free(std::uint64_t start, std::uint64_t count);

    // Inserts one block before the first block that starts after it, without merging. Returns the new
    // number of blocks.
    std::size_t insert_sorted(FreeBlock block);

    std::uint64_t capacity() const noexcept { return capacity_; }
    // Sorted by start; touching blocks are always merged.
    const std::list<FreeBlock>& blocks() const noexcept { return blocks_; }

private:
    std::uint64_t capacity_;
    std::list<FreeBlock> blocks_;
};

class OutOfSlotsError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::MemoryError; }
    std::string get_error_title() const override { return "Out of descriptor slots"; }
};

}  // namespace vq
