#pragma once
// The HTTP client of one calling thread, with a limit on each request as a whole.
//
// The HTTP library bounds each wait for more of an answer, not their sum: a service that sends its
// answer a little at a time would hold the caller for as long as it likes. The limit on the whole
// request is kept on the calling thread itself, with no thread of its own (a watchdog thread per
// request cost more than the request; a long-lived one is a thread the application did not ask for,
// to be restarted after every fork): the library hands the connection of every request to
// process_socket, which this client replaces by a stream whose every wait ends at the deadline.
// Connecting needs no such bound: on a Unix socket it never waits (a full backlog fails at once).

#include <httplib.h>

#include <chrono>
#include <functional>

namespace vq::stream::detail {

class DeadlineHttpClient final : public httplib::ClientImpl {
public:
    using httplib::ClientImpl::ClientImpl;

    // The requests from now on fail, as ones without an answer, once `deadline` has passed.
    void end_requests_at(std::chrono::steady_clock::time_point deadline) noexcept { request_deadline = deadline; }

private:
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) override;

    std::chrono::steady_clock::time_point request_deadline = std::chrono::steady_clock::time_point::max();
};

}  // namespace vq::stream::detail
