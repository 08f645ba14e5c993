#include "tests/stream/allocation_fault.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vq::testing {
namespace {

// Allocations left before the failing one; 0 when none is armed.
constinit thread_local std::uint64_t countdown = 0;
constinit thread_local bool failed = false;

void* allocate(std::size_t size) {
    if (countdown != 0 && --countdown == 0) {
        failed = true;
        throw std::bad_alloc();
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

void* allocate_or_null(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

AllocationFault::AllocationFault(std::uint64_t nth) noexcept {
    countdown = nth;
    failed = false;
}

AllocationFault::~AllocationFault() { countdown = 0; }

bool AllocationFault::fired() const noexcept { return failed; }

}  // namespace vq::testing

// Every form that the sanitizers also provide goes to malloc and free, so that no block is taken by
// one family and given back to the other. The aligned forms stay the runtime's, as a pair.
void* operator new(std::size_t size) { return vq::testing::allocate(size); }
void* operator new[](std::size_t size) { return vq::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return vq::testing::allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return vq::testing::allocate_or_null(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
