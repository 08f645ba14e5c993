#pragma once
// The HTTP client of one calling thread, with a limit on each request as a whole, which tells why a
// request got no answer.
//
// The HTTP library bounds each wait for more of an answer, not their sum: a service that sends its
// answer a little at a time would hold the caller for as long as it likes. The limit on the whole
// request is kept on the calling thread itself, with no thread of its own (a watchdog thread per
// request cost more than the request; a long-lived one is a thread the application did not ask for,
// to be restarted after every fork): the library hands the connection of every request to
// process_socket, which this client replaces by a stream whose every wait ends at the deadline.
//
// The library reports only that a request failed, not the system's reason nor whether any of the
// answer had come. So this client connects by itself (on a Unix socket that never waits: a full
// backlog fails at once) and its stream notes how the connection ended; last_attempt() gives both.

#include <httplib.h>

#include <chrono>
#include <functional>

namespace vq::stream::detail {

// How a request's connection went, when it brought no whole answer.
struct Attempt {
    enum class End {
        open,         // nothing failed on the connection (or the answer could not be read as HTTP)
        peer_closed,  // the service closed or reset the connection
        deadline,     // the whole-request limit ran out during a wait
        read_timed_out,   // one wait for the answer ran its read time-out
        write_timed_out,  // one wait to send the request ran its write time-out
        failed,       // a read or write failed otherwise (system_error holds why)
    };

    // The system's error of a connect that failed, 0 once connected.
    int connect_error = 0;
    End end = End::open;
    int system_error = 0;
    // Whether any of the answer arrived (read, or waiting to be read when sending the request failed).
    bool answer_began = false;

    // The service ended the connection before a byte of its answer: it never began handling the
    // request (it closes connections over its cap at once), so the request may go again.
    bool closed_before_answer() const noexcept;
    // The whole-request limit ran out while the service had sent none of its answer.
    bool cut_before_answer() const noexcept;
};

class DeadlineHttpClient final : public httplib::ClientImpl {
public:
    using httplib::ClientImpl::ClientImpl;

    // The requests from now on fail, as ones without an answer, once `deadline` has passed. Forgets how
    // the last one went.
    void end_requests_at(std::chrono::steady_clock::time_point deadline) noexcept {
        request_deadline = deadline;
        attempt = {};
    }

    // How the last request's connection went.
    const Attempt& last_attempt() const noexcept { return attempt; }

private:
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) override;

    std::chrono::steady_clock::time_point request_deadline = std::chrono::steady_clock::time_point::max();
    Attempt attempt;
};

}  // namespace vq::stream::detail
