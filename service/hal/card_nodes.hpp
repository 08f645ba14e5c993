#pragma once
// Which files of a directory are cards. The driver publishes card N as the device node "velna" followed
// by N, and the client libraries open that name again from the index the service reports, so a name
// that does not read back as its own index is no card's. The emulator stands in for the driver and so
// follows the same rule for the card files it makes and opens; it shares this with the service as it
// shares the driver calls, and nothing of how the service drives a card.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace vq::hal {

// The card's index when `name` is a card node's: "velna" followed by the index in decimal as the
// driver writes it, nothing else: digits only (no sign), no leading zero but for "velna0" itself, and
// within an int. So velna0 and velna12 are cards 0 and 12, while velna-1, velna+1, velna007, velna1a
// and velna99999999999 are no card's names.
std::optional<int> card_node_index(std::string_view name);

// What a card's file is in a directory of cards.
enum class CardNodeKind {
    // The driver's device nodes in "/dev": whatever opens under a card's name, as the driver makes it
    // (a character device).
    device_node,
    // An emulation folder: a regular file under a card's name, never reached through a symbolic link.
    // Anything else there (a link, a FIFO, a directory, a device) is no card.
    emulated_card_file,
};

// Whether a file of type `mode` (st_mode, of the entry itself, not of what a link names) may be a card
// of a directory of `kind`.
bool is_card_file_type(mode_t mode, CardNodeKind kind) noexcept;

}  // namespace vq::hal
