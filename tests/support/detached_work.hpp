#pragma once
// Work on a thread of its own whose result a test waits for with a bound. A std::async future waits in
// its destructor for work that hangs, so a test bounded by one hangs with the work; a detached thread
// leaves such work to the end of the process, owning all that the work holds, and the test's bound ends
// the test.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vq::testing {

// `work` must own (or share) everything it uses. What it holds is let go before the result is given,
// so that a test which then drops its own share of an object is the last to hold it. Work that throws
// gives its exception to the future, whose get() throws it in the test: the test fails on its own, and
// the later tests of its binary still run.
template <typename Work>
std::future<std::invoke_result_t<Work&>> detached(Work work) {
    using Result = std::invoke_result_t<Work&>;
    std::promise<Result> promise;
    auto result = promise.get_future();
    std::thread(
        [](Work owned, std::promise<Result> done) {
            std::exception_ptr thrown;
            if constexpr (std::is_void_v<Result>) {
                try {
                    owned();
                } catch (...) {
                    thrown = std::current_exception();
                }
                { const Work gone = std::move(owned); }
                if (thrown) {
                    done.set_exception(thrown);
                } else {
                    done.set_value();
                }
            } else {
                std::optional<Result> value;
                try {
                    value.emplace(owned());
                } catch (...) {
                    thrown = std::current_exception();
                }
                { const Work gone = std::move(owned); }
                if (thrown) {
                    done.set_exception(thrown);
                } else {
                    done.set_value(std::move(*value));
                }
            }
        },
        std::move(work), std::move(promise))
        .detach();
    return result;
}

// Lets go of `last_share`, the last share of an object, on a thread of its own: whether the object's
// end (its destructor, a logger's sinks' ends among it) returned within `bound`.
template <typename Object>
bool ends_within(std::shared_ptr<Object> last_share, std::chrono::seconds bound) {
    auto ending = detached([owned = std::move(last_share)]() mutable { owned.reset(); });
    return ending.wait_for(bound) == std::future_status::ready;
}

}  // namespace vq::testing
