#pragma once
// The cards of the host by serial.

#include "service/base/timed_locks.hpp"
#include "service/device/velna_device.hpp"
#include "service/hal/card_factory.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace vq {

// The card lock of the whole service. Recursive, so that a thread holding it (through the locking
// device walk, say) may take it again through get_device; timed, so that a synchronisation queued
// behind a long operation (a flash update) gives up at its deadline and still answers.
using CardMutex = RecursiveTimedMutex;

// One card with its lock.
struct VelnaDeviceRef {
    std::unique_ptr<VelnaDevice> device;
    mutable CardMutex mutex;
};

// Keyed by a view of the serial inside the entry's own device, so a key lives exactly as long as its
// entry. Built once at start-up and never changed afterwards, so it has no lock.
using DeviceMap = std::unordered_map<std::string_view, VelnaDeviceRef>;

}  // namespace vq
