/*
 * Scans one directory once, builds a VelnaDevice for each entry that has a card node's name and
 * opens, and returns the devices keyed by serial. The open descriptor goes to hal_factory, and the
 * hardware object made from it goes to the device. The serial can be asked for only once the
 * device is fully built, so a second node of the same card is noticed only after its construction
 * has already touched the hardware.
 */
#include "service/device/discovery.hpp"

#include "service/hal/accessors/card_descriptor.hpp"
#include "service/hal/accessors/open_device.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vq::device {

DeviceMap populate_devices_from_driver(HalFactory&& hal_factory, MgmtStreamFactory&& mgmt_factory,
                                       DefaultMemoriesFactory&& default_memories_factory,
                                       const std::filesystem::path& directory, hal::CardNodeKind kind) {
    DeviceMap devices;
    SPDLOG_DEBUG("Looking for velna devices...");
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("velna")) continue;
        const std::optional<int> index = hal::card_node_index(name);
        if (!index) {
            SPDLOG_TRACE("Skipping non-device entry: {}", name);
            continue;
        }
        const std::string path = entry.path().generic_string();
        SPDLOG_TRACE("Checking device: {}", path);

        hal::CardDescriptor node(hal::open_card_node(entry.path(), kind));
        if (!node.is_open()) continue;
        std::unique_ptr<VelnaHal> hal = hal_factory(node.release());

        // The factories are passed without std::move on purpose: moving them would leave nothing
        // for the next card in the directory.
        auto device = std::make_unique<VelnaDevice>(std::move(hal), entry.path().string(), *index, mgmt_factory,
                                                    default_memories_factory);
        device->get_hal().clear_sw_config_register();
        const std::string_view serial = device->get_serial();
        SPDLOG_INFO("Found velna device [{}] at \"{}\"", serial, path);

        // Moving the pointer leaves the VelnaDevice where it is, so the key, a view into its
        // serial, stays valid. On a duplicate, try_emplace does not move from `device`, which
        // therefore still owns the second object.
        const auto [kept, inserted] = devices.try_emplace(serial, std::move(device));
        if (!inserted) {
            // Log before the reset below: `serial` views the text inside the device about to be
            // destroyed.
            SPDLOG_ERROR("Found multiple devices with the same serial: {}", serial);
            device.reset();
            // Two names for one card: the dropped device's default memories were the last written into
            // the card's tables, and their pages are gone now. Point the tables at pages of the kept
            // device again.
            kept->second.device->install_default_memories();
        }
    }
    return devices;
}

}  // namespace vq::device
