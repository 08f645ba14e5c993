#pragma once
// Finds the cards that the kernel driver publishes as device nodes in a directory ("/dev" in the
// service) and builds one device object per card.

#include "service/device/device_map.hpp"
#include "service/memory/default_memories.hpp"
#include "service/stream/mgmt_stream_interface.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vq::device {

// The card's index when `name` is a card node's: "velna" followed by a decimal int (velna0, velna007,
// velna-1), nothing else.
std::optional<int> card_node_index(std::string_view name);

// Every entry with a card node's name that opens read-write is taken for a card, whatever its file
// type; its number is the card's index. Each card's hardware object comes from `hal_factory`; each
// device gets its own copy of the two factories. A card whose serial is already in the map is logged
// and dropped (the one listed first stays). Any other failure passes out, with every card built so far
// released.
DeviceMap populate_devices_from_driver(HalFactory&& hal_factory, MgmtStreamFactory&& mgmt_factory,
                                       DefaultMemoriesFactory&& default_memories_factory,
                                       const std::filesystem::path& directory);

}  // namespace vq::device
