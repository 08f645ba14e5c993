#pragma once
// How long the request being served on this thread may wait for the locks it meets on the way (a
// card's lock, the stream records), and what it answers when it does not get one: the service's
// internal API waits within a budget counted from the request's arrival, so that a client library
// hears an answer within its own limit; a person's request on TCP waits for as long as it takes; a
// caller that says how long it waits for its answer is never waited for past that; and a stop of the
// service ends every wait, so that the stop lasts as long as the operations that have begun, never as
// long as the queue. The application sets the wait around each of its handlers; outside a request
// (start-up, the event loop's clean-up of a dead client) a lock is waited for for good.

#include "service/base/error.hpp"
#include "service/base/timed_locks.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

struct RequestWait {
    // How long a wait for a lock that another holds may last, counted from `counted_from`; for good
    // when none.
    std::optional<std::chrono::steady_clock::duration> budget{};
    // The request's arrival; a walk over several cards counts each card's budget after the first from
    // where it reaches that card (BudgetFromHere).
    std::chrono::steady_clock::time_point counted_from{};
    // No wait lasts past it, whatever its budget: when the caller gives up on its answer, less the
    // answer's way back to it. None when the caller said nothing.
    std::optional<std::chrono::steady_clock::time_point> caller_limit{};
    std::stop_token stop{};

    // A lock's wait now: until the budget's end or the caller's limit, whichever comes first.
    LockWait lock_wait() const;
};

// The calling thread's request wait; a wait for good that no stop ends outside any request.
const RequestWait& request_wait();
// request_wait().lock_wait().
LockWait request_lock_wait();

// Sets the calling thread's request wait until it is destroyed, then restores the one before it.
class RequestWaitScope {
public:
    explicit RequestWaitScope(RequestWait wait);
    ~RequestWaitScope();
    RequestWaitScope(const RequestWaitScope&) = delete;
    RequestWaitScope& operator=(const RequestWaitScope&) = delete;

private:
    RequestWait previous;
};

// Until it is destroyed, the calling thread's request budget counts from its construction, the caller's
// limit and the stop kept: a walk over several cards gives each card after the first a budget of its
// own from where it reaches the card, so that the time the cards before it took (an FPGA update of
// minutes each) never counts against the next card's wait, while the caller's limit still ends it.
class BudgetFromHere {
public:
    BudgetFromHere();

private:
    RequestWaitScope scope;
};

// The detail of every answer to a request refused at a stop; a longer detail begins with it.
inline constexpr std::string_view service_stopping_detail = "the service is stopping";

// How soon a caller refused with 503 (a busy card, a stop) may ask again, in seconds, as Retry-After
// sends it.
inline constexpr std::string_view retry_after_seconds = "5";

// A request whose operation had not begun when the service began to stop: nothing was done.
class ServiceStoppingError : public VqError {
public:
    explicit ServiceStoppingError(std::string message = std::string(service_stopping_detail))
        : VqError(std::move(message)) {}
    ErrorType get_error_type() const override { return ErrorType::ServiceStopping; }
    std::string get_error_title() const override { return "Service stopping"; }
    int get_status() const override { return 503; }
};

// A request that ran out of its wait while another operation held what it needed: nothing was done.
// The message names the holder ("card VELNA-f44200 is busy: FPGA update in progress").
class CardBusyError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::CardBusy; }
    std::string get_error_title() const override { return "Card busy"; }
    int get_status() const override { return 503; }
};

// "<what> is busy: <holder activity> in progress", or "<what> is busy" when the holder said nothing.
std::string busy_message(std::string_view what, std::string_view holder_activity);

// Nothing when the lock was taken; otherwise throws ServiceStoppingError, or CardBusyError with
// busy_message(what, holder) when the wait ran out.
void require_taken(const Acquisition& acquisition, std::string_view what);

}  // namespace vq
