#pragma once

#include "emu/emulated_card.hpp"
#include "emu/virtual_clock.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace vq::emu {

// The stand-in for the kernel driver in this process: it knows the emulated cards by their files and
// answers the driver requests made on their descriptors. Requests on any other descriptor go to the
// system unchanged, so real failures still happen for real files.
//
// Cards are owned jointly: the emulator holds each card it knows, and whatever runs on a card by itself
// (a far end's thread, a driver request in flight, a mapped window's core) holds it too. Removing a card
// only makes the emulator forget it; the card is freed when its last holder lets go, so neither a far end
// that still polls nor a request that another thread is answering reaches a freed card. A reference that
// create_card, open_card or attach_card returned is valid while the card is known.
class Emulator {
public:
    static Emulator& instance();

    // Puts the emulator's driver calls in place (idempotent). Cards can be added before or after.
    void install();
    // Replaces the hardware layer's clock with virtual time, or restores the system clock.
    void use_virtual_time(bool on);
    VirtualClock& virtual_clock() noexcept { return clock; }
    void advance_time(std::chrono::nanoseconds length);

    // A new card file at `path`, or an existing one; the card stays known until removed.
    EmulatedCard& create_card(const std::filesystem::path& path, const FactorySettings& settings = {});
    EmulatedCard& open_card(const std::filesystem::path& path);
    // New cards, one at each of `paths` in that order, each with `finish` done on it: every one is
    // written whole under its unfinished name before the first is given its own
    // (EmulatedCard::create_unpublished), so that a making cut short while it names them leaves each card
    // not named yet whole under its unfinished name, where the next start finds it.
    std::vector<EmulatedCard*> create_whole_cards(const std::vector<std::filesystem::path>& paths,
                                                  const std::function<void(EmulatedCard&)>& finish);
    // The card of the file at `path`: the one already known, else the file opened.
    EmulatedCard& attach_card(const std::filesystem::path& path);
    void remove_card(const std::filesystem::path& path);
    void remove_all_cards();

    // The card whose file `fd` is open on, or null; the caller holds it for as long as it uses it.
    std::shared_ptr<EmulatedCard> find(int fd);
    // Closes `fd`, forgets which card it named, and lets the pins made through it know.
    int close(int fd);

private:
    Emulator();
    EmulatedCard& add(std::shared_ptr<EmulatedCard> card);

    std::shared_mutex mutex;
    std::vector<std::shared_ptr<EmulatedCard>> cards;
    // The card each descriptor names, indexed by descriptor (null: not known). An fstat per driver
    // request would cost most of the request's time, so a descriptor is looked up once, at its first
    // request, and forgotten when it is closed through the driver calls or when the cards change.
    // Service and tests close every descriptor they made driver requests on through the driver calls.
    std::vector<std::shared_ptr<EmulatedCard>> card_of_descriptor;
    VirtualClock clock;
    bool virtual_time = false;
    int sleep_listener = 0;
};

}  // namespace vq::emu
