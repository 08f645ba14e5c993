#include "service/events/event_loop.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vq {

namespace {

constexpr int max_events_per_wait = 16;

}  // namespace

Subscription::Subscription(EventLoop* loop, int fd) : loop(loop), fd(fd) {}

Subscription::~Subscription() { release(); }

Subscription::Subscription(Subscription&& other) noexcept
    : loop(std::exchange(other.loop, nullptr)), fd(std::exchange(other.fd, -1)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this == &other) return *this;
    release();
    loop = std::exchange(other.loop, nullptr);
    fd = std::exchange(other.fd, -1);
    return *this;
}

void Subscription::release() noexcept {
    if (loop == nullptr) return;
    loop->unsubscribe(fd);
    loop = nullptr;
    fd = -1;
}

EventLoop::EventLoop() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw std::runtime_error("epoll_create1 failed");

    // Blocking: only its readability matters, and its counter is never read.
    wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        ::close(epoll_fd);
        throw std::runtime_error("eventfd failed");
    }

    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake);

    try {
        loop_thread = std::thread([this] { loop(); });
    } catch (...) {
        ::close(wake_fd);
        ::close(epoll_fd);
        throw;
    }
}

EventLoop::~EventLoop() {
    stop();
    ::close(epoll_fd);
    ::close(wake_fd);
}

Subscription EventLoop::subscribe(int fd, std::uint32_t events, std::function<void()> handler) {
    {
        // Refused before the table changes: replacing the handler of a live registration would leave
        // that registration, once the add below failed, with no handler at all, and a level-triggered
        // descriptor without a handler keeps the loop spinning.
        std::lock_guard lock(handlers_mutex);
        if (!handlers.try_emplace(fd, std::move(handler)).second) {
            throw std::runtime_error(fmt::format("Descriptor {} is already subscribed", fd));
        }
    }

    // Stored first, so an event that arrives right after the add already finds its handler.
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard lock(handlers_mutex);
        handlers.erase(fd);
        throw std::runtime_error("epoll_ctl ADD failed");
    }
    return Subscription(this, fd);
}

void EventLoop::unsubscribe(int fd) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(handlers_mutex);
    handlers.erase(fd);
}

void EventLoop::stop() {
    if (!loop_thread.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    loop_thread.join();
}

void EventLoop::loop() {
    std::array<epoll_event, max_events_per_wait> events{};
    for (;;) {
        const int ready = ::epoll_wait(epoll_fd, events.data(), max_events_per_wait, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            SPDLOG_ERROR("epoll_wait failed: {}", errno);
            return;
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_fd) return;
            run_handler_of(fd);
        }
    }
}

void EventLoop::run_handler_of(int fd) {
    // A copy runs with no lock held, so the handler may drop its own subscription; one dropped by
    // another thread meanwhile still runs this once.
    std::function<void()> handler;
    {
        std::lock_guard lock(handlers_mutex);
        const auto found = handlers.find(fd);
        if (found == handlers.end()) return;
        handler = found->second;
    }
    if (!handler) return;
    // An exception leaving the thread would end the process; the loop logs it and serves on.
    try {
        handler();
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Event handler for descriptor {} failed: {}", fd, error.what());
    } catch (...) {
        SPDLOG_ERROR("Event handler for descriptor {} failed with an unknown exception", fd);
    }
}

}  // namespace vq
