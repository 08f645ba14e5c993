#pragma once
// The one place that takes the stop signals for the whole program, from early in the start-up to the
// end of the run: SIGINT, SIGQUIT and SIGTERM, and SIGHUP, SIGXCPU and SIGPWR unless the program was
// started with them ignored. SIGUSR1, SIGUSR2 and SIGALRM, whose default would end the program, are
// ignored with a warning in the log, once the logger is set up. A call that any of these interrupts is
// resumed where the kernel can resume it (driver requests that still fail with EINTR are made again,
// service/hal/driver_calls.hpp). A stop is kept whenever its signal lands: it runs as soon as there is
// something to stop, however early it came. The servers take no signals of their own, so that one
// signal always stops both, whichever of them has started.

#include "service/app/stop_relay.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vq {

class StopSignals {
public:
    // Takes the stop signals for the process. One instance at a time.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // A signal from then on is ignored: the program is ending anyway. Every registration must have
    // ended before.
    ~StopSignals();

    // Keeps a stop action in force for as long as it lives.
    class Registration {
    public:
        explicit Registration(StopSignals& signals) noexcept : signals_(&signals) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        // Once this returns, the action does not run, and is not running, any more.
        ~Registration();

    private:
        StopSignals* signals_;
    };

    // Runs `action` once with the number of the first stop signal: at once, on this thread, when a
    // stop has already come, otherwise on the relay's thread when it comes while the registration
    // lives. One registration at a time.
    [[nodiscard]] Registration on_stop(std::function<void(int)> action);
    // Whether the relay has taken up a stop signal.
    bool stop_requested();
    // From now on the ignored signals are logged, those that came before included: called once the
    // logger is set up.
    void report_ignored_signals();

private:
    static void handle_signal(int signal);
    // On the relay's thread, after one or more signals: logs the ignored ones, then runs a stop.
    void relay();

    std::mutex mutex_;
    std::function<void(int)> action_;  // guarded by mutex_, as is stopped_
    bool stopped_ = false;
    std::atomic<int> first_signal_{0};  // written by the signal handler
    // Bit n set: signal n, one that is ignored, came since the relay last looked. Written by the handler.
    std::atomic<std::uint32_t> ignored_pending_{0};
    std::atomic<bool> reporting_ignored_{false};
    StopRelay relay_;                   // last: its thread ends before the members above go
};

}  // namespace vq
