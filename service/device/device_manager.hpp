#pragma once
// Every card of the host for the whole run: the device map, built once by discovery in the
// constructor, and the version texts of the driver and the service. The map never changes after the
// constructor, so lookups and walks take no lock of the manager; callers lock the card they use.

#include "service/device/device_map.hpp"
#include "service/device/generator.hpp"
#include "service/device/velna_device.hpp"
#include "service/base/error.hpp"
#include "service/base/request_wait.hpp"
#include "service/memory/default_memories.hpp"
#include "service/stream/mgmt_stream_interface.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq {

struct ManagerInfo {
    std::string sdk;
    std::string driver;
    std::string service;

    friend bool operator==(const ManagerInfo&, const ManagerInfo&) = default;
};

// Finds and builds the cards with the three factories; main's calls device::populate_devices_from_driver
// on "/dev".
using DiscoveryFunction =
    std::move_only_function<DeviceMap(HalFactory&&, MgmtStreamFactory&&, DefaultMemoriesFactory&&)>;

// A serial that no card of the host has.
class UnknownDeviceError : public VqError {
public:
    explicit UnknownDeviceError(std::string serial);
    ErrorType get_error_type() const override { return ErrorType::UnknownDevice; }
    std::string get_error_title() const override { return "Unknown Device"; }
    int get_status() const override { return 404; }
    std::string get_instance() const override;

    std::string serial;
};

// Takes the card's lock within the calling thread's request wait (request_wait.hpp), for `activity`
// (what a request that waits for the card in vain is told is in progress, "FPGA update"). At a stop
// it throws ServiceStoppingError, also when the lock is free; when the wait runs out, CardBusyError
// "card <serial> is busy: <the holder's activity> in progress". The thread that holds it takes it again
// at once, as long as the service does not stop.
std::unique_lock<CardMutex> lock_card(CardMutex& mutex, std::string_view serial, std::string_view activity);

class DeviceManager {
public:
    // Reads the driver's and the service's versions, then discovers the cards; keeps none of the
    // callables. A failing discovery or driver probe passes out, with the cards built so far released.
    DeviceManager(HalFactory&& hal_factory, DiscoveryFunction&& discover, MgmtStreamFactory mgmt_factory,
                  DefaultMemoriesFactory default_memories_factory);
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // The card's lock (not taken: the caller locks it for as long as it uses the device) and the card.
    // UnknownDeviceError for a serial not in the map (compared byte for byte).
    std::pair<CardMutex&, VelnaDevice&> get_device(std::string_view serial) const;
    std::pair<CardMutex&, VelnaDevice&> get_device(std::string_view serial);
    std::uint64_t get_device_count() const noexcept;
    // The driver and service versions as read at construction, the SDK version probed now.
    ManagerInfo get_info() const;

    // Every card in map order, each locked for `activity` as lock_card does while the consumer's loop
    // body runs on it and released before the next is locked, or when the walk is left early or thrown
    // out of. The first card is waited for within the request's wait; each later one within a budget of
    // its own counted from where the walk reaches it (BudgetFromHere), the caller's limit kept, also
    // for what the loop body waits for. A card that cannot be locked (a stop, a wait that ran out) ends
    // the walk with lock_card's error, where the consumer asks for that card.
    Generator<VelnaDevice&> list_devices(std::string activity) const;
    // The same walk without locking.
    Generator<VelnaDevice&> list_devices_unlocked() const;

    // The cards whose lock is held at this moment, in map order, each with what its holder says it is
    // doing (a walk over all cards says it on the card it is at).
    struct CardInUse {
        std::string serial;
        std::string activity;
    };
    std::vector<CardInUse> cards_in_use() const;

private:
    ManagerInfo info;
    DeviceMap devices;
};

}  // namespace vq
