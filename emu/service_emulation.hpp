#pragma once
// Everything a service needs to run on emulated cards, behind one call: the folder stands in for
// "/dev", every card file in it (a regular file under a card's name, hal/card_nodes.hpp) is answered by
// the emulator, two new cards are made when it holds none, a card with a settings file beside it takes
// those settings, and each card's DOV controller runs at the far end of port 0. Every card's settings are
// read and checked before any file of the folder changes: a start refused for them changes no card.
//
// New cards are made as a set: each is written whole under its unfinished name before the first is given
// its card's name. A start that finds such a file makes that card anew (the set of a making cut short
// while it named its cards is completed, never left smaller), and removes one whose card exists; that
// file stays until the card made anew takes its place. Anything under a card's name that is no whole
// card, and anything under a card's hidden names that is no regular file, is refused before anything is
// made (emu::NotACardError), naming it and what to do. The caller keeps other services off the folder
// meanwhile.

#include "emu/far_end.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace vq::emu {

class ServiceEmulation {
public:
    // The folder is created when it is missing.
    explicit ServiceEmulation(std::filesystem::path folder);
    ServiceEmulation(const ServiceEmulation&) = delete;
    ServiceEmulation& operator=(const ServiceEmulation&) = delete;
    // Stops the far ends; the card files stay.
    ~ServiceEmulation();

    // Where discovery looks for the cards' device nodes.
    const std::filesystem::path& device_directory() const noexcept { return folder; }
    // How many times faster than on a real card the service's synchronisations wait for the far end
    // (emu/sync_speedup.hpp), read when the emulation starts.
    std::uint32_t sync_speedup() const noexcept { return speedup; }

private:
    std::filesystem::path folder;
    std::uint32_t speedup = 1;
    std::vector<std::unique_ptr<FarEnd>> far_ends;
};

std::unique_ptr<ServiceEmulation> start_service_emulation(const std::filesystem::path& folder);

}  // namespace vq::emu
