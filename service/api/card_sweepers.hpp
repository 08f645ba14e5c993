#pragma once
// One thread for each card that takes the streams of ended processes off its card: it waits for the
// card's lock for as long as another operation holds the card (a flash update may take minutes), so
// that nothing else ever waits for a card on a dead process's behalf. A busy card holds back only its
// own sweeper; the event loop, which learns of the ends, hands each card to its sweeper and goes on.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq {

class CardSweepers {
public:
    // Runs on the card's own thread once for one or more requests made before it began; `stop` is
    // requested when the sweepers go, and ends any wait of the sweep. It must not throw.
    using Sweep = std::function<void(std::string_view serial, std::stop_token stop)>;

    // Starts one idle thread for each serial.
    CardSweepers(const std::vector<std::string>& serials, Sweep sweep);
    // Stops every thread and waits for it: a sweep under way ends its wait for the card.
    ~CardSweepers();
    CardSweepers(const CardSweepers&) = delete;
    CardSweepers& operator=(const CardSweepers&) = delete;

    // Has the card swept once more, after every change made before this call; returns at once. A serial
    // of no card is ignored.
    void request(std::string_view serial);

private:
    struct Card {
        std::mutex mutex;
        std::condition_variable_any requested;
        bool pending = false;  // under `mutex`
        // Last: it is stopped and joined before the rest of the card goes.
        std::jthread thread;
    };

    std::map<std::string, std::unique_ptr<Card>, std::less<>> cards;
};

}  // namespace vq
