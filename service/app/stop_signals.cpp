#include "service/app/stop_signals.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vq {
namespace {

std::atomic<StopSignals*> current_signals{nullptr};
// Handlers running at this moment, on any thread: the instance outlives every one of them.
std::atomic<int> running_handlers{0};

static_assert(std::atomic<StopSignals*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// Ctrl-C, Ctrl-\ and the supervisors' stop signal: they stop the program whatever it was started with.
// SIGQUIT's default would end the program at once, in the middle of a card; a shell without job control
// starts a background job with both SIGINT and SIGQUIT ignored, and the two are taken alike.
constexpr std::array always_stopping{SIGINT, SIGQUIT, SIGTERM};
// Signals that arrive in the normal course of things and would otherwise end the program at once, in
// the middle of a card: the hangup of the terminal or session that a program in the foreground runs in,
// the warning that a CPU-time limit sends before the limit's SIGKILL, and a power failure's notice. A
// starter that set one of them to be ignored chose so (`nohup` ignores SIGHUP so that the program
// outlives its terminal): it stays ignored.
constexpr std::array stopping_unless_ignored{SIGHUP, SIGXCPU, SIGPWR};
// Signals that tools send by habit and whose default ends the program at once: SIGUSR1 and SIGUSR2
// (a log rotation's "reopen your logs"), SIGALRM. The program asks nothing of them: each is ignored, and
// the log says so, so that whoever sent one sees that it did nothing.
constexpr std::array ignored_with_a_line{SIGUSR1, SIGUSR2, SIGALRM};

static_assert(std::ranges::all_of(ignored_with_a_line, [](int signal) { return signal < 32; }),
              "the pending ignored signals are bits of one word");

bool is_stop_signal(int signal) {
    return std::ranges::find(always_stopping, signal) != always_stopping.end() ||
           std::ranges::find(stopping_unless_ignored, signal) != stopping_unless_ignored.end();
}

bool ignored(int signal) {
    struct sigaction current{};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

StopSignals::StopSignals() : relay_([this] { relay(); }) {
    StopSignals* none = nullptr;
    if (!current_signals.compare_exchange_strong(none, this)) {
        throw std::logic_error("the stop signals are taken once");
    }
    struct sigaction action{};
    action.sa_handler = &StopSignals::handle_signal;
    sigemptyset(&action.sa_mask);
    // A call that the signal interrupts on any thread is resumed where the kernel can resume it (a
    // read, a write, an ioctl of a driver that asks for it); the driver requests that still fail with
    // EINTR are made again by their callers.
    action.sa_flags = SA_RESTART;
    for (const int signal : always_stopping) ::sigaction(signal, &action, nullptr);
    for (const int signal : stopping_unless_ignored) {
        if (!ignored(signal)) ::sigaction(signal, &action, nullptr);
    }
    for (const int signal : ignored_with_a_line) ::sigaction(signal, &action, nullptr);
}

StopSignals::~StopSignals() {
    // The handler stays installed and finds nothing: a late signal neither ends the process in the
    // middle of its wind-up nor reaches this instance once it is gone.
    current_signals.store(nullptr);
    while (running_handlers.load() != 0) std::this_thread::yield();
}

// Only what a signal handler may do: lock-free atomics and the relay's one write to its pipe.
void StopSignals::handle_signal(int signal) {
    running_handlers.fetch_add(1);
    if (StopSignals* signals = current_signals.load()) {
        if (is_stop_signal(signal)) {
            int none = 0;
            signals->first_signal_.compare_exchange_strong(none, signal);
        } else {
            signals->ignored_pending_.fetch_or(1u << signal);
        }
        signals->relay_.notify();
    }
    running_handlers.fetch_sub(1);
}

void StopSignals::relay() {
    // Read before the ignored ones are taken: a signal ignored before the stop's signal came is logged
    // before the stop runs.
    const int stop_signal = first_signal_.load();
    // Until the logger is set up they stay pending: logging while it is being made is a race.
    if (reporting_ignored_.load()) {
        const std::uint32_t ignored_now = ignored_pending_.exchange(0);
        for (const int signal : ignored_with_a_line) {
            if ((ignored_now & (1u << signal)) != 0) {
                SPDLOG_WARN("Ignoring signal {} (SIG{}): the service acts on no such signal and goes on "
                            "(SIGTERM stops it)",
                            signal, ::sigabbrev_np(signal));
            }
        }
    }
    if (stop_signal == 0) return;
    std::lock_guard lock(mutex_);
    if (std::exchange(stopped_, true)) return;
    if (action_) action_(stop_signal);
}

void StopSignals::report_ignored_signals() {
    reporting_ignored_.store(true);
    relay_.notify();  // for those that came before
}

bool StopSignals::stop_requested() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

StopSignals::Registration StopSignals::on_stop(std::function<void(int)> action) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        action(first_signal_.load());
    } else {
        action_ = std::move(action);
    }
    return Registration(*this);
}

StopSignals::Registration::~Registration() {
    // The relay runs the action with the mutex held, so taking it waits for a running one.
    std::lock_guard lock(signals_->mutex_);
    signals_->action_ = nullptr;
}

}  // namespace vq
