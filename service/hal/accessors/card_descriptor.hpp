#pragma once

#include "service/hal/driver_calls.hpp"

#include <utility>

namespace vq::hal {

// Owns a descriptor that driver requests are made on and closes it through the driver calls, so that
// a stand-in for the driver learns that the number no longer names its card. A descriptor handed on
// to its next owner is released first.
class CardDescriptor {
public:
    CardDescriptor() noexcept = default;
    explicit CardDescriptor(int fd) noexcept : fd(fd) {}
    CardDescriptor(CardDescriptor&& other) noexcept : fd(other.release()) {}
    CardDescriptor& operator=(CardDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    CardDescriptor(const CardDescriptor&) = delete;
    CardDescriptor& operator=(const CardDescriptor&) = delete;
    ~CardDescriptor() { reset(); }

    int get() const noexcept { return fd; }
    bool is_open() const noexcept { return fd >= 0; }
    int release() noexcept { return std::exchange(fd, -1); }

private:
    void reset() noexcept {
        if (fd >= 0) driver_calls().close(std::exchange(fd, -1));
    }

    int fd = -1;
};

}  // namespace vq::hal
