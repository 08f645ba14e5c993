#include "client/detail/deadline_http_client.hpp"

#include <poll.h>
#include <sys/socket.h>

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

// A connection's reads and writes as the library's own stream makes them (each wait bounded by the read
// or write time-out, the answer read in large steps, since the library reads its lines byte by byte),
// with every wait cut short at the request's deadline; past it, the stream is neither readable nor
// writable and the request fails.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int socket, std::chrono::milliseconds read_wait, std::chrono::milliseconds write_wait,
                   Clock::time_point deadline)
        : descriptor(socket), read_wait(read_wait), write_wait(write_wait), deadline(deadline), buffer(4096) {}

    bool is_readable() const override { return wait_for(POLLIN, read_wait); }
    bool is_writable() const override { return wait_for(POLLOUT, write_wait); }

    ssize_t read(char* destination, size_t size) override {
        if (buffered_begin < buffered_end) return take_buffered(destination, size);
        if (!is_readable()) return -1;
        if (size >= buffer.size()) return receive(destination, size);
        const ssize_t received = receive(buffer.data(), buffer.size());
        if (received <= 0) return received;
        buffered_begin = 0;
        buffered_end = static_cast<size_t>(received);
        return take_buffered(destination, size);
    }

    ssize_t write(const char* source, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent = 0;
        do {
            // A service that went away is an error of this request, never a SIGPIPE for the application.
            sent = ::send(descriptor, source, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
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
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            // Rounded up, so that the last wait does not end just short of the deadline and spin.
            const auto wait = std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(left));
            pollfd ready{descriptor, events, 0};
            const int count = ::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                                   wait.count(), std::numeric_limits<int>::max())));
            if (count >= 0) return count > 0;
            if (errno != EINTR) return false;
        }
    }

    ssize_t receive(char* destination, size_t size) {
        ssize_t received = 0;
        do {
            received = ::recv(descriptor, destination, size, 0);
        } while (received < 0 && errno == EINTR);
        return received;
    }

    ssize_t take_buffered(char* destination, size_t size) {
        const size_t taken = std::min(size, buffered_end - buffered_begin);
        std::memcpy(destination, buffer.data() + buffered_begin, taken);
        buffered_begin += taken;
        return static_cast<ssize_t>(taken);
    }

    const int descriptor;
    const std::chrono::milliseconds read_wait;
    const std::chrono::milliseconds write_wait;
    const Clock::time_point deadline;
    std::vector<char> buffer;
    size_t buffered_begin = 0;
    size_t buffered_end = 0;
};

}  // namespace

bool DeadlineHttpClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) {
    DeadlineStream stream(socket.sock, timeout_of(read_timeout_sec_, read_timeout_usec_),
                          timeout_of(write_timeout_sec_, write_timeout_usec_), request_deadline);
    return callback(stream);
}

}  // namespace vq::stream::detail
