#include "service/events/event_loop.hpp"

#include "tests/events/calls.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vq {
namespace {

using vq::testing::Calls;
using vq::testing::thrown_message;

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        ::close(read_end);
        ::close(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void put() const { ASSERT_EQ(::write(write_end, "x", 1), 1); }
    void take() const {
        char byte;
        ASSERT_EQ(::read(read_end, &byte, 1), 1);
    }

    int read_end;
    int write_end;
};

// A handler for a pipe that takes its byte, so that a level-triggered registration stops firing.
std::function<void()> counting(Calls& calls, const Pipe& pipe) {
    return [&calls, &pipe] {
        pipe.take();
        calls.record();
    };
}

TEST(EventLoop, RunsTheHandlerOfAReadyDescriptorOnTheLoopThread) {
    Pipe pipe;
    Calls calls;
    EventLoop loop;
    const Subscription subscription = loop.subscribe(pipe.read_end, EPOLLIN, counting(calls, pipe));

    pipe.put();
    ASSERT_TRUE(calls.reach(1));
    EXPECT_NE(calls.last_thread(), std::this_thread::get_id());
    pipe.put();
    ASSERT_TRUE(calls.reach(2));
}

TEST(EventLoop, AHandlerThatDropsItsOwnSubscriptionRunsOnceAndTheLoopServesOn) {
    Pipe once_pipe;
    Pipe other_pipe;
    Calls once_calls;
    Calls other_calls;
    EventLoop loop;

    std::mutex own_mutex;
    std::optional<Subscription> own;
    {
        std::lock_guard lock(own_mutex);
        // The byte is never taken: only the dropped subscription keeps the handler from firing again.
        own = loop.subscribe(once_pipe.read_end, EPOLLIN, [&] {
            once_calls.record();
            std::lock_guard inner(own_mutex);
            own.reset();
        });
    }
    const Subscription other = loop.subscribe(other_pipe.read_end, EPOLLIN, counting(other_calls, other_pipe));

    once_pipe.put();
    ASSERT_TRUE(once_calls.reach(1));
    // Two more rounds of the loop: a registration left behind would have fired in them.
    other_pipe.put();
    ASSERT_TRUE(other_calls.reach(1));
    other_pipe.put();
    ASSERT_TRUE(other_calls.reach(2));
    EXPECT_EQ(once_calls.seen(), 1);
}

TEST(EventLoop, ARefusedDescriptorLeavesNoHandlerBehind) {
    char path[] = "/tmp/velna-event-loop-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    Pipe pipe;
    Calls calls;
    EventLoop loop;
    const Subscription first = loop.subscribe(pipe.read_end, EPOLLIN, counting(calls, pipe));

    struct Case {
        const char* what;
        int fd;
        std::string message;
    };
    const Case cases[] = {
        {"a regular file, which epoll rejects", file, "epoll_ctl ADD failed"},
        {"a descriptor already subscribed", pipe.read_end,
         "Descriptor " + std::to_string(pipe.read_end) + " is already subscribed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto captured = std::make_shared<int>(0);
        EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                      loop.subscribe(c.fd, EPOLLIN, [captured] { ++*captured; });
                  }),
                  c.message);
        EXPECT_EQ(captured.use_count(), 1) << "the refused handler is still held";
    }

    // The first subscription kept its handler and its registration.
    pipe.put();
    ASSERT_TRUE(calls.reach(1));
    ::close(file);
}

TEST(EventLoop, AThrowingHandlerIsLoggedAndTheLoopServesTheNextEvent) {
    vq::testing::LogCapture log;
    Pipe pipe;
    Calls calls;
    EventLoop loop;
    const Subscription subscription = loop.subscribe(pipe.read_end, EPOLLIN, [&] {
        pipe.take();
        calls.record();
        throw std::runtime_error("handler broke");
    });

    pipe.put();
    ASSERT_TRUE(calls.reach(1));
    pipe.put();
    ASSERT_TRUE(calls.reach(2));
    loop.stop();
    const auto errors = log.lines_at("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Event handler for descriptor " + std::to_string(pipe.read_end) + " failed: handler broke");
}

TEST(EventLoop, MovingASubscriptionOntoAnotherReleasesTheTargetsDescriptor) {
    Pipe kept_pipe;
    Pipe replaced_pipe;
    Calls kept_calls;
    const auto replaced_handler = std::make_shared<int>(0);
    EventLoop loop;
    Subscription kept = loop.subscribe(kept_pipe.read_end, EPOLLIN, counting(kept_calls, kept_pipe));
    Subscription target = loop.subscribe(replaced_pipe.read_end, EPOLLIN, [replaced_handler] {});

    target = std::move(kept);
    EXPECT_EQ(replaced_handler.use_count(), 1);
    // The moved-from one is empty: dropping it must not take the descriptor it gave away.
    { const Subscription moved_from = std::move(kept); }
    kept_pipe.put();
    ASSERT_TRUE(kept_calls.reach(1));
    // Released from epoll too: the descriptor can be subscribed again.
    const Subscription again = loop.subscribe(replaced_pipe.read_end, EPOLLIN, [] {});
}

TEST(EventLoop, StopTwiceThenDestroyReturns) {
    Pipe pipe;
    auto loop = std::make_unique<EventLoop>();
    std::optional<Subscription> subscription = loop->subscribe(pipe.read_end, EPOLLIN, [] {});
    loop->stop();
    loop->stop();
    // Subscriptions still come and go on a stopped loop.
    subscription.reset();
    loop.reset();
}

}  // namespace
}  // namespace vq
