#pragma once
// The pauses between the attempts of a request that the service closed without answering. They grow,
// so that many callers turned away at once (the service's connection cap) do not all come back at
// once, and each is drawn at random from its upper half, so that they spread out. Short: the service
// closes such connections at once, and frees its slots as fast as it answers.

#include <chrono>
#include <random>

namespace vq::stream::detail {

class RetryBackoff {
public:
    static constexpr std::chrono::milliseconds first{10};
    static constexpr std::chrono::milliseconds longest{250};

    RetryBackoff();

    // Sleeps the next pause, or until `deadline` when that comes first. Whether time is left after it
    // for another attempt.
    bool pause_before(std::chrono::steady_clock::time_point deadline);

    // Draws the next pause, from the upper half of the current bound, and doubles the bound up to the
    // longest. What pause_before sleeps; apart for its tests, which do not wait for it.
    std::chrono::milliseconds next_pause();

private:
    std::chrono::milliseconds next = first;
    std::minstd_rand random;
};

}  // namespace vq::stream::detail
