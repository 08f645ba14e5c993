#pragma once
// Counts the memory that request bodies take, from the moment their header is read until their
// handler is done, against one limit for a whole server. Without it, every open connection could hold
// a body of its route's limit at once: a few hundred large uploads would take tens of gigabytes. A
// request whose body does not fit is refused before the body is read.

#include <atomic>
#include <cstddef>

namespace vq::web {

class BodyMemory {
public:
    explicit BodyMemory(std::size_t limit) noexcept : limit_(limit) {}
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    // The bytes one body holds, given back when it is released or destroyed. The BodyMemory must
    // outlive it. Each reservation is used from one thread at a time; reservations of different
    // threads share the count safely.
    class Reservation {
    public:
        explicit Reservation(BodyMemory& memory) noexcept : memory_(&memory) {}
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        // Holds `bytes` in all from now on; false, holding what it held before, when the growth does
        // not fit beside what the other bodies hold.
        bool resize(std::size_t bytes) noexcept;
        void release() noexcept { resize(0); }
        std::size_t bytes() const noexcept { return bytes_; }

    private:
        BodyMemory* memory_;
        std::size_t bytes_ = 0;
    };

    std::size_t limit() const noexcept { return limit_; }
    // What the bodies hold together now.
    std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

private:
    bool take(std::size_t bytes) noexcept;
    void give_back(std::size_t bytes) noexcept;

    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace vq::web
