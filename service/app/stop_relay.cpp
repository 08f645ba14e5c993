#include "service/app/stop_relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vq {

StopRelay::StopRelay(std::function<void()> action) : action_(std::move(action)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end_ = ends[0];
    write_end_ = ends[1];
    // A full pipe already holds a request: a signal never blocks on it.
    ::fcntl(write_end_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { relay(); });
}

StopRelay::~StopRelay() {
    // End of file tells the thread to end.
    ::close(write_end_);
    thread_.join();
    ::close(read_end_);
}

void StopRelay::notify() noexcept {
    const int saved = errno;
    const char request = 1;
    [[maybe_unused]] const auto written = ::write(write_end_, &request, 1);
    errno = saved;
}

void StopRelay::relay() {
    char request = 0;
    for (;;) {
        const auto got = ::read(read_end_, &request, 1);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            return;
        }
        action_();
    }
}

}  // namespace vq
