#pragma once
// What a server's connections are still answering, so that a stop can say what it waits for. An answer
// is being made from the moment its request goes to its handler (or is refused) until the socket has
// taken it whole, or what it could take at once; the rest goes out as the client reads it, bounded by a
// deadline after which the connection ends. Once the handlers are done, the answers still going out are
// what holds the stop, and for how long at most.
//
// The common path (a handler, and an answer that the socket takes at once) costs two atomic counts and
// takes no lock: only an answer that waits for its client is listed, with its deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace vq::web {

class AnswerTally {
public:
    using Clock = std::chrono::steady_clock;

    // The answers still going out at one moment, and when the last of them ends at the latest.
    struct Outstanding {
        std::size_t answers = 0;
        Clock::time_point ends_by{};
    };

    // One connection's answer in the tally, which must outlive it. Used from one thread at a time.
    class Answer {
    public:
        explicit Answer(AnswerTally& tally) noexcept : tally_(tally) {}
        ~Answer() { done(); }
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;

        // Its request went to its handler, or is refused: the answer is being made.
        void making();
        // What the socket did not take at once goes out, and the connection ends, by `deadline` at the latest.
        void going_out_until(Clock::time_point deadline);
        // Written whole, or given up with the connection.
        void done() noexcept;

    private:
        enum class State { None, Making, GoingOut };

        AnswerTally& tally_;
        State state_ = State::None;
        std::list<Clock::time_point>::iterator entry_;  // in the tally's list while going out
    };

    // Waits until no answer is being made, and returns what is still going out then. Call it once no
    // handler can start any more (the server winds down): it waits as long as the running handlers take.
    Outstanding wait_until_made();

private:
    void made_one() noexcept;

    std::atomic<std::size_t> making_{0};
    std::atomic<bool> waiting_{false};  // set once wait_until_made has begun
    std::mutex mutex_;
    std::condition_variable all_made_;
    std::list<Clock::time_point> going_out_;  // under the mutex; an entry per answer going out
};

}  // namespace vq::web
