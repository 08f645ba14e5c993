#pragma once

#include "service/hal/driver_calls.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vq::hal {

// Move-only owner of one mapping of a BAR window. Copies go word by word whenever offset and length
// allow, because the card's cores answer 32-bit accesses and a byte copy could split or merge them.
class MMapAllocation {
public:
    MMapAllocation(void* address, std::uint64_t length);
    // A window whose accesses an emulated core answers (see ActiveWindow); production passes none.
    MMapAllocation(void* address, std::uint64_t length, std::shared_ptr<ActiveWindow> active);
    MMapAllocation(const MMapAllocation&) = delete;
    MMapAllocation& operator=(const MMapAllocation&) = delete;
    MMapAllocation(MMapAllocation&& other) noexcept;
    MMapAllocation& operator=(MMapAllocation&& other) noexcept;
    virtual ~MMapAllocation();

    // Neither checks bounds; the callers do.
    virtual void read(std::uint64_t offset, std::span<std::byte> out) const;
    virtual void write(std::uint64_t offset, std::span<const std::byte> in);

    void* get_address() const noexcept { return address; }
    std::uint64_t get_length() const noexcept { return length; }

private:
    void unmap() noexcept;
    std::uint32_t load_word(std::uint64_t offset) const;
    void store_word(std::uint64_t offset, std::uint32_t value);

    void* address = nullptr;
    std::uint64_t length = 0;
    std::shared_ptr<ActiveWindow> active;
};

}  // namespace vq::hal
