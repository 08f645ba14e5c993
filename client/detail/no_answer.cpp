/*
 * Turns the way an attempt ended into one sentence for the application. A failed connect is judged
 * first, by its errno value; otherwise the recorded end picks the wording, and the time-outs quote
 * the limit that ran out. Two small helpers build the beginning of each message, so the socket
 * path is named in all of them. Nothing is kept between calls.
 */
#include "client/detail/no_answer.hpp"

#include <cerrno>
#include <cstring>

namespace vq::stream::detail {
namespace {

// "330 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds length) {
    std::string text = std::to_string(length.count() / 1000);
    // Adding 1000 keeps the leading zeros of the fraction: 50 ms gives "1050", then "050", then
    // "05", so the text is "0.05 s". A whole number of seconds skips this and gets no point.
    if (const auto rest = length.count() % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        // The rest is not 0 here, so a digit other than '0' is found and only the zeros after it
        // go.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

std::string cannot_reach(const std::string& socket, const std::string& cause) {
    return "cannot reach the velna service at " + socket + ": " + cause;
}

// Unlike in cannot_reach, the cause brings its own separator: ": " before a reason, or a space
// where the sentence runs on.
std::string no_answer_from(const std::string& socket, const std::string& cause) {
    return "no answer from the velna service at " + socket + cause;
}

std::string connect_failure(int error, const std::string& socket) {
    switch (error) {
        case EACCES:
        case EPERM:
            // The service gives the socket to its group when it starts: a group made later, or a user
            // added later, is not seen until then.
            return cannot_reach(socket,
                                "permission denied (the user must be in the socket's group; the service takes the "
                                "group when it starts, so restart it after creating the group, and log in again "
                                "after being added to it)");
        case ENOENT:
            return cannot_reach(socket, "no such socket, the service is not running");
        case ECONNREFUSED:
            return cannot_reach(socket, "connection refused, the service is not running");
        default:
            return cannot_reach(socket, std::strerror(error));
    }
}

}  // namespace

std::string no_answer_message(const Attempt& attempt, const std::string& socket, const RequestLimits& limits) {
    // A connect error outranks the recorded end, since no request went out on that attempt.
    if (attempt.connect_error != 0) return connect_failure(attempt.connect_error, socket);
    switch (attempt.end) {
        case Attempt::End::deadline:
            return no_answer_from(socket, " within the whole-request limit of " + seconds_text(limits.whole));
        case Attempt::End::read_timed_out:
            return no_answer_from(socket, ": it sent nothing for the read time-out of " + seconds_text(limits.read));
        case Attempt::End::write_timed_out:
            return no_answer_from(socket, ": it took none of the request for the write time-out of " +
                                              seconds_text(limits.write));
        case Attempt::End::peer_closed:
            return no_answer_from(socket, attempt.answer_began
                                              ? ": it closed the connection before its answer was complete"
                                              : ": it closed the connection without answering");
        case Attempt::End::failed:
            // The explicit std::string is needed: two char pointers cannot be joined with +.
            return no_answer_from(socket, std::string(": ") + std::strerror(attempt.system_error));
        // No time-out, close or system error ended the attempt, so control drops to the last
        // return, which blames the answer's form.
        case Attempt::End::open:
            break;
    }
    return no_answer_from(socket, ": its answer is not HTTP");
}

std::string kept_closing_message(const std::string& socket, std::chrono::milliseconds whole) {
    return no_answer_from(socket, ": it kept closing the connection without answering (as at its connection cap) "
                                  "until the whole-request limit of " + seconds_text(whole) + " ran out");
}

}  // namespace vq::stream::detail
