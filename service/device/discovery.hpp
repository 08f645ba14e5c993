#pragma once
// Finds the cards that the kernel driver publishes as device nodes in a directory ("/dev" in the
// service) and builds one device object per card.

#include "service/device/device_map.hpp"
#include "service/hal/card_nodes.hpp"
#include "service/memory/default_memories.hpp"
#include "service/stream/mgmt_stream_interface.hpp"

#include <filesystem>

namespace vq::device {

// Every entry with a card node's name (hal::card_node_index) that opens read-write and is a card in a
// directory of `kind` (hal::open_card_node) is taken for a card; its number is the card's index. Each
// card's hardware object comes from `hal_factory`; each device gets its own copy of the two factories.
// A card whose serial is already in the map is logged and dropped (the one listed first stays). Any
// other failure passes out, with every card built so far released.
DeviceMap populate_devices_from_driver(HalFactory&& hal_factory, MgmtStreamFactory&& mgmt_factory,
                                       DefaultMemoriesFactory&& default_memories_factory,
                                       const std::filesystem::path& directory,
                                       hal::CardNodeKind kind = hal::CardNodeKind::device_node);

}  // namespace vq::device
