// Each card's sweeper on a thread of its own: a request made while that card's sweep is under way is
// swept once more after it, and a sweep held up on one card (its card busy for minutes) holds back no
// other card's.

#include "service/api/card_sweepers.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Only a hang guard: everything waited for below comes at once unless the sweepers lose a request.
constexpr auto hang_guard = 30s;

// What the sweeps see: each card's count of changes (as the dead clients whose streams are to go), and
// the count each sweep of a card read. The first sweep of the held card stops after its reading until
// released, as a sweep waits for its card while another operation holds it.
class SweepLedger {
public:
    explicit SweepLedger(std::string held) : held(std::move(held)) {}

    void sweep(std::string_view serial, const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        seen[std::string(serial)].push_back(changes[std::string(serial)]);
        if (serial == held && holding) {
            held_sweep_running = true;
            changed.notify_all();
            changed.wait(lock, stop, [this] { return !holding; });
        }
        changed.notify_all();
    }

    void change(const std::string& serial) {
        const std::lock_guard lock(mutex);
        ++changes[serial];
    }
    void release() {
        {
            const std::lock_guard lock(mutex);
            holding = false;
        }
        changed.notify_all();
    }
    bool await_held_sweep() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, hang_guard, [this] { return held_sweep_running; });
    }
    // Whether a sweep of the card read its latest count.
    bool await_sweep_of_latest(const std::string& serial) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, hang_guard, [&] {
            return !seen[serial].empty() && seen[serial].back() == changes[serial];
        });
    }
    std::vector<int> sweeps_of(const std::string& serial) {
        const std::lock_guard lock(mutex);
        return seen[serial];
    }

private:
    const std::string held;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::map<std::string, int> changes;
    std::map<std::string, std::vector<int>> seen;
    bool holding = true;
    bool held_sweep_running = false;
};

TEST(CardSweepersTest, ARequestMadeWhileItsCardsSweepRunsIsSweptAfterItAndNoOtherCardWaits) {
    const std::string busy = "VELNA-000001";
    const std::string other = "VELNA-000002";
    SweepLedger ledger(busy);
    {
        CardSweepers sweepers({busy, other},
                              [&ledger](std::string_view serial, std::stop_token stop) { ledger.sweep(serial, stop); });
        ledger.change(busy);
        sweepers.request(busy);
        ASSERT_TRUE(ledger.await_held_sweep());

        // The sweep under way has read its card already: what changed since is for the next sweep.
        ledger.change(busy);
        sweepers.request(busy);
        ledger.change(other);
        sweepers.request(other);
        EXPECT_TRUE(ledger.await_sweep_of_latest(other)) << "the other card's sweep waited for the held one";

        ledger.release();
        EXPECT_TRUE(ledger.await_sweep_of_latest(busy)) << "the request made during the sweep was lost";
        EXPECT_THAT(ledger.sweeps_of(busy), ElementsAre(1, 2));
        EXPECT_THAT(ledger.sweeps_of(other), ElementsAre(1));
    }
}

}  // namespace
}  // namespace vq
