/*
 * Each card's pending flag links request() to that card's loop, so requests made before a sweep
 * begins merge into one; the map is fixed after construction and read without a lock.
 */
#include "service/api/card_sweepers.hpp"

#include <utility>

namespace vq {

CardSweepers::CardSweepers(const std::vector<std::string>& serials, Sweep sweep) {
    for (const std::string& serial : serials) {
        auto card = std::make_unique<Card>();
        Card& own = *card;
        own.thread = std::jthread([&own, serial, sweep](std::stop_token stop) {
            for (;;) {
                {
                    std::unique_lock guard(own.mutex);
                    // False only at a stop with nothing pending; a pending request is still swept,
                    // with `stop` already requested.
                    if (!own.requested.wait(guard, stop, [&own] { return own.pending; })) return;
                    // Cleared before the sweep: a request made while it runs is swept once more.
                    own.pending = false;
                }
                sweep(serial, stop);
            }
        });
        cards.emplace(serial, std::move(card));
    }
}

CardSweepers::~CardSweepers() {
    // Signals every thread before the map's destruction joins them one by one, so they wind down
    // together.
    for (auto& [serial, card] : cards) card->thread.request_stop();
}

void CardSweepers::request(std::string_view serial) {
    const auto found = cards.find(serial);
    if (found == cards.end()) return;
    Card& card = *found->second;
    {
        // Without the mutex, the wakeup could fall between the thread's check and its sleep.
        std::lock_guard guard(card.mutex);
        card.pending = true;
    }
    card.requested.notify_one();
}

}  // namespace vq
