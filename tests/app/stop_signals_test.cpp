#include "service/app/stop_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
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

// Each signal that stops the program reaches the action with its number: besides Ctrl-C and SIGTERM, the
// hangup of a terminal or a session that closes, the warning of a CPU-time limit that comes before the
// limit's SIGKILL, and a power failure's notice.
TEST(StopSignalsTest, EachStopSignalRunsTheActionWithItsNumber) {
    // As from a shell, whatever the test runner ignores: a signal found ignored stays ignored.
    for (const int stop_signal : {SIGHUP, SIGXCPU, SIGPWR}) ASSERT_NE(::signal(stop_signal, SIG_DFL), SIG_ERR);
    for (const int stop_signal : {SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGPWR}) {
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

// A program started with SIGHUP ignored (`nohup`) is meant to outlive its terminal: the hangup stays
// ignored, and a later SIGTERM is the stop's first signal.
TEST(StopSignalsTest, AHangupIgnoredAtTheStartStaysIgnored) {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previous), 0);
    {
        StopSignals signals;
        std::promise<int> ran;
        auto ran_with = ran.get_future();
        const auto registration = signals.on_stop([&](int signal) { ran.set_value(signal); });
        // Each is taken up before raise returns: SIGHUP, had it been taken, would be the first.
        ASSERT_EQ(::raise(SIGHUP), 0);
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(ran_with.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(ran_with.get(), SIGTERM);
    }
    ::sigaction(SIGHUP, &previous, nullptr);
}

}  // namespace
}  // namespace vq
