#pragma once
// The cards of the host by serial.

#include "service/device/velna_device.hpp"
#include "service/hal/card_factory.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vq {

// One card with its lock, the card lock of the whole service. Recursive, so that a thread holding
// it (through the locking device walk, say) may take it again through get_device.
struct VelnaDeviceRef {
    std::unique_ptr<VelnaDevice> device;
    mutable std::recursive_mutex mutex;
};

// Keyed by a view of the serial inside the entry's own device, so a key lives exactly as long as its
// entry. Built once at start-up and never changed afterwards, so it has no lock.
using DeviceMap = std::unordered_map<std::string_view, VelnaDeviceRef>;

}  // namespace vq
