#pragma once
// Makes one allocation through the global operator new fail with std::bad_alloc, to show that code
// which may run out of memory halfway leaves nothing half done. The test executable that holds
// allocation_fault.cpp replaces the global operator new and delete (over malloc and free) for this.

#include <cstdint>

namespace vq::testing {

// While it lives, the `nth` allocation from now on this thread fails (1 is the next one).
class AllocationFault {
public:
    explicit AllocationFault(std::uint64_t nth) noexcept;
    ~AllocationFault();
    AllocationFault(const AllocationFault&) = delete;
    AllocationFault& operator=(const AllocationFault&) = delete;

    // Whether that allocation was reached.
    bool fired() const noexcept;
};

}  // namespace vq::testing
