#include "service/app/console_sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <spdlog/details/os.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace vq {
namespace {

// spdlog's console colours, by level.
constexpr std::array<std::string_view, 7> level_colours{
    "\033[37m",           // trace: white
    "\033[36m",           // debug: cyan
    "\033[32m",           // info: green
    "\033[33m\033[1m",    // warning: bold yellow
    "\033[31m\033[1m",    // error: bold red
    "\033[1m\033[41m",    // critical: bold on red
    "\033[m",             // off
};
constexpr std::string_view colour_reset = "\033[m";

// A descriptor that someone else made non-blocking refuses a write it cannot take at once: the writer
// waits for room in steps this long, for as long as it takes.
constexpr int wait_for_room_ms = 1000;

class DescriptorOutput final : public LineOutput {
public:
    explicit DescriptorOutput(int descriptor) : descriptor_(descriptor) {}

    void write(const QueuedLine& line) override { write_all(line.text); }

    void write_left_out(std::size_t count) override {
        write_all("[console] " + std::to_string(count) + " log lines left out here: the console did not take them\n");
    }

private:
    void write_all(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t written = ::write(descriptor_, text.data(), text.size());
            if (written >= 0) {
                text.remove_prefix(static_cast<std::size_t>(written));
            } else if (errno == EAGAIN) {
                pollfd room{.fd = descriptor_, .events = POLLOUT, .revents = 0};
                ::poll(&room, 1, wait_for_room_ms);
            } else if (errno != EINTR) {
                return;  // a reader that has gone, a closed descriptor: the line is lost
            }
        }
    }

    int descriptor_;
};

}  // namespace

ConsoleSink::ConsoleSink(int descriptor, std::chrono::milliseconds drain_limit)
    : colour_(::isatty(descriptor) == 1 && spdlog::details::os::is_color_terminal()),
      queue_(std::make_unique<DescriptorOutput>(descriptor), console_queue_capacity, drain_limit) {}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    const std::string_view text(formatted.data(), formatted.size());
    QueuedLine line;
    line.level = message.level;
    if (colour_ && message.color_range_end > message.color_range_start) {
        line.text.reserve(text.size() + 16);
        line.text.append(text.substr(0, message.color_range_start));
        line.text.append(level_colours.at(static_cast<std::size_t>(message.level)));
        line.text.append(text.substr(message.color_range_start, message.color_range_end - message.color_range_start));
        line.text.append(colour_reset);
        line.text.append(text.substr(message.color_range_end));
    } else {
        line.text.assign(text);
    }
    queue_.push(std::move(line));
}

}  // namespace vq
