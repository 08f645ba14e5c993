#include "service/events/event_loop.hpp"

#include "tests/support/calls.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;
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

// The system call a thread of this process is in now, as /proc shows it; -1 when it runs.
long current_syscall(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

std::atomic<int> interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void count_interruption(int) { interruptions.fetch_add(1); }

// SIGUSR1 counted while it lives, without SA_RESTART, so that it interrupts a wait.
class InterruptingSignal {
public:
    InterruptingSignal() {
        interruptions = 0;
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction previous {};
};

TEST(EventLoop, ASignalInterruptingTheWaitRunsNoHandlerAndTheLoopWaitsOn) {
    const InterruptingSignal signal;
    vq::testing::LogCapture log;
    Pipe pipe;
    Pipe other_pipe;
    ASSERT_EQ(::fcntl(pipe.read_end, F_SETFL, O_NONBLOCK), 0);
    Calls calls;
    Calls other_calls;
    std::atomic<pid_t> loop_thread{0};
    EventLoop loop;
    // Never blocks, so that a handler run again for a stale event is counted instead of hanging the loop.
    const Subscription subscription = loop.subscribe(pipe.read_end, EPOLLIN, [&] {
        char byte;
        [[maybe_unused]] const auto taken = ::read(pipe.read_end, &byte, 1);
        loop_thread = ::gettid();
        calls.record();
    });
    const Subscription other = loop.subscribe(other_pipe.read_end, EPOLLIN, counting(other_calls, other_pipe));
    pipe.put();
    ASSERT_TRUE(calls.reach(1));

    // The signal goes to the loop thread once it is back in its wait.
    const auto in_wait = [thread = loop_thread.load()] {
        const long number = current_syscall(thread);
        return number == SYS_epoll_wait || number == SYS_epoll_pwait || number == SYS_epoll_pwait2;
    };
    for (int attempt = 0; attempt < 10000 && !in_wait(); ++attempt) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_wait());
    ASSERT_EQ(::tgkill(::getpid(), loop_thread, SIGUSR1), 0);
    for (int attempt = 0; attempt < 10000 && interruptions == 0; ++attempt) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(interruptions, 1);

    // The loop serves the next event; nothing ran before it.
    other_pipe.put();
    ASSERT_TRUE(other_calls.reach(1));
    EXPECT_EQ(calls.seen(), 1);
    pipe.put();
    ASSERT_TRUE(calls.reach(2));
    EXPECT_TRUE(log.lines_at("error").empty());
}

std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// An eventfd that this process opened after `before` was taken, found through its descriptor links.
std::optional<int> eventfd_opened_since(const std::set<int>& before) {
    std::optional<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && !before.contains(fd) && target == "anon_inode:[eventfd]") found = fd;
    }
    return found;
}

// One batch of events: one whose handler drops the next one's subscription, that next one, the
// wake-up of a stop, and one more. The first runs; the dropped one finds no handler; the loop ends at
// the wake-up, before the last.
TEST(EventLoop, ABatchRunsUpToItsWakeUpAndSkipsADescriptorDroppedInIt) {
    Pipe gate_pipe;
    Pipe first_pipe;
    Pipe dropped_pipe;
    Pipe last_pipe;
    Calls gate_calls;
    Calls first_calls;
    Calls dropped_calls;
    Calls last_calls;
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();

    const std::set<int> before = open_descriptors();
    EventLoop loop;
    const std::optional<int> wake_fd = eventfd_opened_since(before);
    ASSERT_TRUE(wake_fd.has_value());

    std::mutex dropped_mutex;
    std::optional<Subscription> dropped;
    const Subscription gate_subscription = loop.subscribe(gate_pipe.read_end, EPOLLIN, [&] {
        gate_pipe.take();
        gate_calls.record();
        gate.wait();  // the loop is held here while the next batch gathers
    });
    const Subscription first = loop.subscribe(first_pipe.read_end, EPOLLIN, [&] {
        first_pipe.take();
        first_calls.record();
        std::lock_guard lock(dropped_mutex);
        dropped.reset();
    });
    {
        std::lock_guard lock(dropped_mutex);
        dropped = loop.subscribe(dropped_pipe.read_end, EPOLLIN, counting(dropped_calls, dropped_pipe));
    }
    const Subscription last = loop.subscribe(last_pipe.read_end, EPOLLIN, counting(last_calls, last_pipe));

    gate_pipe.put();
    ASSERT_TRUE(gate_calls.reach(1));
    // Epoll hands ready descriptors out in the order they became ready.
    first_pipe.put();
    dropped_pipe.put();
    auto stopped = std::async(std::launch::async, [&loop] { loop.stop(); });
    pollfd wake{.fd = *wake_fd, .events = POLLIN, .revents = 0};
    // Not an assertion: the gate must open whatever happens, or the loop could never be joined.
    EXPECT_EQ(::poll(&wake, 1, 10000), 1) << "the stop did not wake the loop";
    last_pipe.put();
    open_gate.set_value();

    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the wake-up did not end the loop";
    EXPECT_EQ(first_calls.seen(), 1);
    EXPECT_EQ(dropped_calls.seen(), 0);
    EXPECT_EQ(last_calls.seen(), 0);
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
