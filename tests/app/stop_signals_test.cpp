#include "service/app/stop_signals.hpp"
#include "tests/support/log_capture.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;

struct Ran {
    int signal = 0;
    std::thread::id thread;
};

// A stop is kept whenever it lands: one that came before there was anything to stop runs as soon as an
// action is registered, on the registering thread; one that comes later runs on the relay's thread.
TEST(StopSignalsTest, AStopRunsTheActionOnceWhetherItCameBeforeOrAfterTheRegistration) {
    for (const bool signal_first : {true, false}) {
        SCOPED_TRACE(signal_first ? "signal first" : "registration first");
        StopSignals signals;
        std::promise<Ran> ran;
        auto ran_on = ran.get_future();
        int calls = 0;
        const auto action = [&](int signal) {
            if (calls++ == 0) ran.set_value(Ran{signal, std::this_thread::get_id()});
        };
        if (signal_first) {
            ASSERT_EQ(::raise(SIGTERM), 0);
            for (auto deadline = std::chrono::steady_clock::now() + 20s;
                 !signals.stop_requested() && std::chrono::steady_clock::now() < deadline;) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(signals.stop_requested());
            const auto registration = signals.on_stop(action);
        } else {
            const auto registration = signals.on_stop(action);
            EXPECT_FALSE(signals.stop_requested());
            ASSERT_EQ(::raise(SIGINT), 0);
            ASSERT_EQ(ran_on.wait_for(20s), std::future_status::ready);
            ASSERT_EQ(::raise(SIGTERM), 0);
        }
        ASSERT_EQ(ran_on.wait_for(20s), std::future_status::ready);
        const Ran got = ran_on.get();
        EXPECT_EQ(got.signal, signal_first ? SIGTERM : SIGINT);
        EXPECT_EQ(got.thread == std::this_thread::get_id(), signal_first);
        // Later signals ask for nothing more.
        EXPECT_EQ(calls, 1);
    }
}

TEST(StopSignalsTest, ASignalAfterTheRegistrationEndedRunsNothingAndEndsNothing) {
    std::atomic<int> calls{0};
    {
        StopSignals signals;
        { const auto registration = signals.on_stop([&](int) { ++calls; }); }
        ASSERT_EQ(::raise(SIGTERM), 0);
    }
    // Once the instance is gone, the signal finds nothing; the process goes on.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(calls.load(), 0);
}

// Each signal that stops the program reaches the action with its number: besides Ctrl-C, Ctrl-\ and
// SIGTERM, the hangup of a terminal or a session that closes, the warning of a CPU-time limit that comes
// before the limit's SIGKILL, and a power failure's notice.
TEST(StopSignalsTest, EachStopSignalRunsTheActionWithItsNumber) {
    // As from a shell, whatever the test runner ignores: a signal found ignored stays ignored.
    for (const int stop_signal : {SIGHUP, SIGXCPU, SIGPWR}) ASSERT_NE(::signal(stop_signal, SIG_DFL), SIG_ERR);
    for (const int stop_signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU, SIGPWR}) {
        SCOPED_TRACE(stop_signal);
        StopSignals signals;
        std::promise<int> ran;
        auto ran_with = ran.get_future();
        const auto registration = signals.on_stop([&](int signal) { ran.set_value(signal); });
        ASSERT_EQ(::raise(stop_signal), 0);
        ASSERT_EQ(ran_with.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ran_with.get(), stop_signal);
    }
}

// A signal that the program was started with ignored: a hangup stays ignored, as `nohup` means the
// program to outlive its terminal, and a later SIGTERM is the stop's first signal; SIGQUIT arrives ignored
// in a background job of a shell without job control, as SIGINT does, and stops the program all the
// same.
TEST(StopSignalsTest, ASignalIgnoredAtTheStartStaysIgnoredButAQuitStillStops) {
    struct Case {
        int ignored_at_start;
        int first_stop_signal;  // after the ignored one, then SIGTERM, are raised
    };
    for (const Case c : {Case{SIGHUP, SIGTERM}, Case{SIGQUIT, SIGQUIT}}) {
        SCOPED_TRACE(c.ignored_at_start);
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction previous{};
        ASSERT_EQ(::sigaction(c.ignored_at_start, &ignore, &previous), 0);
        {
            StopSignals signals;
            std::promise<int> ran;
            auto ran_with = ran.get_future();
            const auto registration = signals.on_stop([&](int signal) { ran.set_value(signal); });
            // Each is taken up before raise returns: the first that is taken is the stop's signal.
            ASSERT_EQ(::raise(c.ignored_at_start), 0);
            ASSERT_EQ(::raise(SIGTERM), 0);
            ASSERT_EQ(ran_with.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(ran_with.get(), c.first_stop_signal);
        }
        ::sigaction(c.ignored_at_start, &previous, nullptr);
    }
}

// Signals that tools send by habit (a log rotation's SIGUSR1, SIGUSR2, SIGALRM) neither end the process
// nor stop it: each is ignored with a warning that names it, and a SIGTERM after them is the stop's first
// signal.
TEST(StopSignalsTest, SignalsSentByHabitAreIgnoredWithAWarning) {
    for (const int signal : {SIGUSR1, SIGUSR2, SIGALRM}) ASSERT_NE(::signal(signal, SIG_DFL), SIG_ERR);
    const testing::LogCapture log;
    StopSignals signals;
    std::promise<int> ran;
    auto ran_with = ran.get_future();
    const auto registration = signals.on_stop([&](int signal) { ran.set_value(signal); });
    signals.report_ignored_signals();
    for (const int signal : {SIGUSR1, SIGUSR2, SIGALRM}) ASSERT_EQ(::raise(signal), 0);
    // Each ignored signal is logged before a stop whose signal came after it runs.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(ran_with.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ran_with.get(), SIGTERM);
    const std::vector<std::string> expected{
        "Ignoring signal 10 (SIGUSR1): the service acts on no such signal and goes on (SIGTERM stops it)",
        "Ignoring signal 12 (SIGUSR2): the service acts on no such signal and goes on (SIGTERM stops it)",
        "Ignoring signal 14 (SIGALRM): the service acts on no such signal and goes on (SIGTERM stops it)"};
    EXPECT_EQ(log.lines_at("warning"), expected);
}

// An ignored signal that comes while the logger is still being set up is logged only once it is: the
// relay's thread would otherwise log through a logger that the start-up changes at that moment.
TEST(StopSignalsTest, AnIgnoredSignalIsLoggedOnlyOnceTheLoggerIsSetUp) {
    ASSERT_NE(::signal(SIGUSR1, SIG_DFL), SIG_ERR);
    const testing::LogCapture log;
    StopSignals signals;
    std::promise<void> ran;
    auto stopped = ran.get_future();
    const auto registration = signals.on_stop([&](int) { ran.set_value(); });
    ASSERT_EQ(::raise(SIGUSR1), 0);
    // The relay has taken up both signals once the stop runs.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(log.lines_at("warning").empty());

    signals.report_ignored_signals();
    const std::vector<std::string> expected{
        "Ignoring signal 10 (SIGUSR1): the service acts on no such signal and goes on (SIGTERM stops it)"};
    for (int tries = 0; log.lines_at("warning").empty() && tries < 2000; ++tries) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.lines_at("warning"), expected);
}

// Whether the thread is asleep in read(2), as /proc shows it: the number of the call it is blocked in first.
bool blocked_in_read(pid_t thread) {
    std::ifstream blocked_in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long call = -1;
    return (blocked_in >> call) && call == SYS_read;
}

// A signal that lands on a thread blocked in a system call (a driver request, a read) does not make the call
// fail with EINTR: the call goes on once the handler has run, for a signal that stops as for one that is
// ignored.
TEST(StopSignalsTest, ACallThatASignalInterruptsGoesOn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs a handler only once the blocked call has returned";
#endif
    ASSERT_NE(::signal(SIGUSR1, SIG_DFL), SIG_ERR);
    for (const int signal : {SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(signal);
        const testing::LogCapture log;
        StopSignals signals;
        signals.report_ignored_signals();
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::promise<pid_t> started;
        auto blocked_thread = started.get_future();
        std::promise<std::pair<ssize_t, int>> read_result;
        auto result = read_result.get_future();
        std::thread reader([&] {
            started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            char byte = 0;
            const ssize_t got = ::read(ends[0], &byte, 1);
            read_result.set_value({got, got < 0 ? errno : 0});
        });
        const pid_t thread = blocked_thread.get();
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             !blocked_in_read(thread) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(blocked_in_read(thread));
        ASSERT_EQ(::pthread_kill(reader.native_handle(), signal), 0);
        // The handler has run on the reader, and the relay taken the signal up, before the byte is written.
        const auto handled = [&] {
            return signal == SIGTERM ? signals.stop_requested() : !log.lines_at("warning").empty();
        };
        for (const auto deadline = std::chrono::steady_clock::now() + 20s;
             !handled() && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(handled());
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the read ended without its byte";
        ASSERT_EQ(::write(ends[1], "x", 1), 1);
        reader.join();
        const auto [got, error] = result.get();
        EXPECT_EQ(got, 1) << "errno " << error;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

}  // namespace
}  // namespace vq
