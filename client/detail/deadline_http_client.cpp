#include "client/detail/deadline_http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vq::stream::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds timeout_of(time_t seconds, time_t microseconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(seconds) +
                                                                 std::chrono::microseconds(microseconds));
}

bool is_peer_gone(int error) { return error == EPIPE || error == ECONNRESET; }

// A connection's reads and writes as the library's own stream makes them (each wait bounded by the read
// or write time-out, the answer read in large steps, since the library reads its lines byte by byte),
// with every wait cut short at the request's deadline; past it, the stream is neither readable nor
// writable and the request fails. The socket is non-blocking, so that no read or write outlasts a wait.
// How the connection ends is noted in `attempt`.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int socket, std::chrono::milliseconds read_wait, std::chrono::milliseconds write_wait,
                   Clock::time_point deadline, Attempt& attempt)
        : descriptor(socket), read_wait(read_wait), write_wait(write_wait), deadline(deadline), attempt(&attempt),
          buffer(4096) {}

    bool is_readable() const override { return wait_for(POLLIN, read_wait); }
    bool is_writable() const override { return wait_for(POLLOUT, write_wait); }

    ssize_t read(char* destination, size_t size) override {
        if (buffered_begin < buffered_end) return take_buffered(destination, size);
        if (size >= buffer.size()) return receive(destination, size);
        const ssize_t received = receive(buffer.data(), buffer.size());
        if (received <= 0) return received;
        buffered_begin = 0;
        buffered_end = static_cast<size_t>(received);
        return take_buffered(destination, size);
    }

    ssize_t write(const char* source, size_t size) override {
        for (;;) {
            if (!is_writable()) return -1;
            // A service that went away is an error of this request, never a SIGPIPE for the application.
            const ssize_t sent = ::send(descriptor, source, size, MSG_NOSIGNAL);
            if (sent >= 0) return sent;
            if (errno == EINTR || errno == EAGAIN) continue;
            const int error = errno;
            // A service that answered and closed before reading the whole request (a body over its limit)
            // did handle it: what it said waits to be read.
            char next = 0;
            if (::recv(descriptor, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) attempt->answer_began = true;
            end(is_peer_gone(error) ? Attempt::End::peer_closed : Attempt::End::failed, error);
            return -1;
        }
    }

    // The library's client asks neither; a Unix socket has no address and port to give.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }

    socket_t socket() const override { return descriptor; }

private:
    // Whether the socket is ready for `events` within `longest` and before the deadline.
    bool wait_for(short events, std::chrono::milliseconds longest) const {
        const Clock::time_point started = Clock::now();
        const bool deadline_first = deadline - started <= longest;
        const Clock::time_point give_up = deadline_first ? deadline : started + longest;
        for (;;) {
            const auto left = give_up - Clock::now();
            if (left <= Clock::duration::zero()) {
                end(deadline_first       ? Attempt::End::deadline
                    : events == POLLOUT ? Attempt::End::write_timed_out
                                        : Attempt::End::read_timed_out,
                    0);
                return false;
            }
            // Rounded up, so that the last wait does not end just short of the deadline and spin.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            pollfd ready{descriptor, events, 0};
            const int count = ::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                                   wait.count(), std::numeric_limits<int>::max())));
            if (count > 0) return true;
            if (count < 0 && errno != EINTR) {
                end(Attempt::End::failed, errno);
                return false;
            }
        }
    }

    ssize_t receive(char* destination, size_t size) {
        for (;;) {
            if (!is_readable()) return -1;
            const ssize_t received = ::recv(descriptor, destination, size, 0);
            if (received > 0) {
                attempt->answer_began = true;
                return received;
            }
            if (received == 0) {
                end(Attempt::End::peer_closed, 0);
                return 0;
            }
            if (errno == EINTR || errno == EAGAIN) continue;
            end(is_peer_gone(errno) ? Attempt::End::peer_closed : Attempt::End::failed, errno);
            return -1;
        }
    }

    ssize_t take_buffered(char* destination, size_t size) {
        const size_t taken = std::min(size, buffered_end - buffered_begin);
        std::memcpy(destination, buffer.data() + buffered_begin, taken);
        buffered_begin += taken;
        return static_cast<ssize_t>(taken);
    }

    // The first way the connection ended is the one that counts.
    void end(Attempt::End how, int error) const {
        if (attempt->end != Attempt::End::open) return;
        attempt->end = how;
        attempt->system_error = error;
    }

    const int descriptor;
    const std::chrono::milliseconds read_wait;
    const std::chrono::milliseconds write_wait;
    const Clock::time_point deadline;
    Attempt* const attempt;
    std::vector<char> buffer;
    size_t buffered_begin = 0;
    size_t buffered_end = 0;
};

}  // namespace

bool Attempt::closed_before_answer() const noexcept {
    // A full backlog refuses the connection at once, as the service's cap does once connected.
    if (connect_error != 0) return connect_error == EAGAIN;
    return end == End::peer_closed && !answer_began;
}

bool Attempt::cut_before_answer() const noexcept {
    return connect_error == 0 && end == End::deadline && !answer_began;
}

bool DeadlineHttpClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
    error = httplib::Error::Connection;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (host_.size() >= sizeof(address.sun_path)) {
        attempt.connect_error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, host_.data(), host_.size());
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        attempt.connect_error = errno;
        return false;
    }
    // Never waits on a Unix socket, so it is never interrupted either.
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        attempt.connect_error = errno;
        ::close(descriptor);
        return false;
    }
    socket.sock = descriptor;
    error = httplib::Error::Success;
    return true;
}

bool DeadlineHttpClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) {
    DeadlineStream stream(socket.sock, timeout_of(read_timeout_sec_, read_timeout_usec_),
                          timeout_of(write_timeout_sec_, write_timeout_usec_), request_deadline, attempt);
    return callback(stream);
}

}  // namespace vq::stream::detail
