#include "service/app/start_pause.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vq {
namespace {

constexpr auto longest_pause = std::chrono::minutes(2);
constexpr int poll_step_ms = 100;

class ReadEnd {
public:
    explicit ReadEnd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ReadEnd(const ReadEnd&) = delete;
    ReadEnd& operator=(const ReadEnd&) = delete;
    ~ReadEnd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void pause_start_for_tests(std::string_view step) {
    const char* setting = std::getenv(start_pause_variable);
    if (setting == nullptr) return;
    const std::string_view text(setting);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != step) return;

    // Opened without waiting for a writer; a fifo reports a hang-up only once a writer has come and
    // gone, which is the test's word to go on. Anything else would never give that word (a file or a
    // folder reads as ready at once, for ever), and whatever it is, it was not made for this.
    const std::string path(text.substr(colon + 1));
    const auto ignore = [&path, step](std::string_view reason) {
        SPDLOG_WARN("Ignoring {} at the start-up step '{}': '{}' {}", start_pause_variable, step, path, reason);
    };
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) return ignore(std::string("cannot be used: ") + std::strerror(errno));
    if (!S_ISFIFO(status.st_mode)) return ignore("is not a fifo");
    const ReadEnd fifo(path);
    if (fifo.get() < 0) return ignore(std::string("cannot be opened: ") + std::strerror(errno));
    // The file opened may not be the one looked at.
    if (::fstat(fifo.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return ignore("is not a fifo");
    const auto deadline = std::chrono::steady_clock::now() + longest_pause;
    std::array<char, 64> drained{};
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched{.fd = fifo.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&watched, 1, poll_step_ms);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && (watched.revents & POLLIN) != 0 && ::read(fifo.get(), drained.data(), drained.size()) > 0) {
            continue;
        }
        if (ready > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) return;
    }
}

}  // namespace vq
