#include "service/device/device_manager.hpp"

#include "service/device/version_probes.hpp"
#include "service/base/version.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

namespace vq {

UnknownDeviceError::UnknownDeviceError(std::string serial)
    : VqError(fmt::format("Failed to find serial: {} in known devices", serial)), serial(std::move(serial)) {}

std::string UnknownDeviceError::get_instance() const { return "urn:serial:" + serial; }

DeviceManager::DeviceManager(HalFactory&& hal_factory, DiscoveryFunction&& discover, MgmtStreamFactory mgmt_factory,
                             DefaultMemoriesFactory default_memories_factory) {
    SPDLOG_TRACE("Creating device manager");
    info.driver = get_velna_driver_version();
    info.service = service::get_version();
    devices = discover(std::move(hal_factory), std::move(mgmt_factory), std::move(default_memories_factory));
}

std::pair<CardMutex&, VelnaDevice&> DeviceManager::get_device(std::string_view serial) const {
    const auto found = devices.find(serial);
    if (found == devices.end()) {
        throw UnknownDeviceError(std::string(serial));
    }
    return {found->second.mutex, *found->second.device};
}

std::pair<CardMutex&, VelnaDevice&> DeviceManager::get_device(std::string_view serial) {
    return std::as_const(*this).get_device(serial);
}

std::uint64_t DeviceManager::get_device_count() const noexcept { return devices.size(); }

ManagerInfo DeviceManager::get_info() const {
    ManagerInfo copy = info;
    copy.sdk = get_velna_sdk_version();
    return copy;
}

std::unique_lock<CardMutex> lock_card(CardMutex& mutex, std::string_view serial, std::string_view activity) {
    require_taken(mutex.acquire(request_lock_wait(), activity), fmt::format("card {}", serial));
    return std::unique_lock(mutex, std::adopt_lock);
}

// The activity is taken by value: the coroutine's frame keeps its own copy for the whole walk.
// Each card after the first waits within a budget of its own, counted from where the walk reaches it,
// for its lock and for whatever the loop body waits for on it; the scope lives in the coroutine's frame
// while the body runs, and ends before the next card's.
Generator<VelnaDevice&> DeviceManager::list_devices(std::string activity) const {
    bool first = true;
    for (const auto& entry : devices) {
        std::optional<BudgetFromHere> own_budget;
        if (!std::exchange(first, false)) own_budget.emplace();
        const std::unique_lock lock = lock_card(entry.second.mutex, entry.first, activity);
        co_yield *entry.second.device;
    }
}

Generator<VelnaDevice&> DeviceManager::list_devices_unlocked() const {
    for (const auto& entry : devices) {
        co_yield *entry.second.device;
    }
}

std::vector<DeviceManager::CardInUse> DeviceManager::cards_in_use() const {
    std::vector<CardInUse> in_use;
    for (const auto& [serial, entry] : devices) {
        if (auto activity = entry.mutex.holder_activity()) {
            in_use.push_back({.serial = std::string(serial), .activity = std::move(*activity)});
        }
    }
    return in_use;
}

}  // namespace vq
