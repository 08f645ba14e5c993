#pragma once

#include <cstdint>
#include <filesystem>

namespace vq::hal {

// Opens a card's device node and returns its descriptor, or -1: the node of card `index` when it
// exists and opens, else the node with the lowest index under `directory`.
int open_velna_device(std::int64_t index);
int open_velna_device(std::int64_t index, const std::filesystem::path& directory);

}  // namespace vq::hal
