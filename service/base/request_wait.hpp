#pragma once
// How long the request being served on this thread may wait for the locks it meets on the way (a
// card's lock, the stream records), and what it answers when it does not get one: the service's
// internal API waits within one budget counted from the request's arrival, so that a client library
// hears an answer within its own limit; a person's request on TCP waits for as long as it takes; and a
// stop of the service ends every wait, so that the stop lasts as long as the operations that have
// begun, never as long as the queue. The application sets the wait around each of its handlers;
// outside a request (start-up, the event loop's clean-up of a dead client) a lock is waited for for good.

#include "service/base/error.hpp"
#include "service/base/timed_locks.hpp"

#include <string>
#include <string_view>

namespace vq {

// The calling thread's request wait; a wait for good that no stop ends outside any request.
const LockWait& request_lock_wait();

// Sets the calling thread's request wait until it is destroyed, then restores the one before it.
class RequestWaitScope {
public:
    explicit RequestWaitScope(LockWait wait);
    ~RequestWaitScope();
    RequestWaitScope(const RequestWaitScope&) = delete;
    RequestWaitScope& operator=(const RequestWaitScope&) = delete;

private:
    LockWait previous;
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
