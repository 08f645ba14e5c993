#pragma once

#include "service/hal/card_nodes.hpp"

#include <cstdint>
#include <filesystem>

namespace vq::hal {

// Opens a card's device node read-write and close-on-exec, so that no program the service starts
// inherits a card; `extra_flags` are added. Returns the descriptor, or -1 with errno set. Every node
// of a card is opened here.
int open_device_node(const std::filesystem::path& path, int extra_flags = 0);

// Opens the card node `path` of a directory of `kind` as open_device_node does, when it is a card there
// (card_nodes.hpp): in an emulation folder the file opened must be a regular file, not reached through a
// symbolic link. Returns the descriptor, or -1 with errno set (ENODEV for a file that is no card).
int open_card_node(const std::filesystem::path& path, CardNodeKind kind);

// Opens a card's device node and returns its descriptor, or -1: the node of card `index` when it
// exists and opens, else the node with the lowest index under `directory`.
int open_velna_device(std::int64_t index);
int open_velna_device(std::int64_t index, const std::filesystem::path& directory);

}  // namespace vq::hal
