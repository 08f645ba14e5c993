#pragma once
// Where a card's device node is, and the card emulator for machines without a card.
//
// With VELNA_EMULATION_DIR set, the cards are the emulated ones in that folder. The emulator's driver
// requests are answered by a module, libvelna-emulation.so, that lies next to the library and is loaded
// only then; without the variable nothing of it is loaded and the driver gets every request.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vq::stream::detail {

// The folder of the emulated cards; none without VELNA_EMULATION_DIR (or with it empty).
std::optional<std::filesystem::path> emulation_directory();

std::filesystem::path device_node_path(std::uint64_t device_index);

// Before `node` is opened: when it is a card file of the emulation folder, has the emulator answer the
// driver requests made on it. Nothing otherwise. Throws std::runtime_error when the emulator is asked
// for and cannot be loaded.
void prepare_device_node(const std::filesystem::path& node);

}  // namespace vq::stream::detail
