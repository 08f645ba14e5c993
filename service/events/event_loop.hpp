#pragma once
// The service's one background watcher: a thread that waits on epoll and runs the handler registered
// for each descriptor that becomes ready. The client manager watches client processes through it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vq {

class EventLoop;

// Keeps one handler registered and removes it when it goes away. It does not own the descriptor:
// whoever opened it closes it after dropping the subscription.
class Subscription {
public:
    Subscription() = default;
    Subscription(EventLoop* loop, int fd);
    ~Subscription();

    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    void release() noexcept;

    EventLoop* loop = nullptr;
    int fd = -1;
};

class EventLoop {
public:
    // Creates the epoll instance and the wake-up eventfd and starts the loop thread.
    EventLoop();
    // Stops the loop, closes both descriptors, then drops any handlers still registered.
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    EventLoop(EventLoop&&) = delete;
    EventLoop& operator=(EventLoop&&) = delete;

    // Runs the handler on the loop thread whenever the descriptor is ready for the events (level-
    // triggered unless the mask says otherwise). A descriptor that already has a handler is refused
    // and its subscription left as it was.
    Subscription subscribe(int fd, std::uint32_t events, std::function<void()> handler);
    void unsubscribe(int fd);

    // Ends the loop thread and waits for it; later calls do nothing. Never call it from a handler.
    void stop();

private:
    void loop();
    void run_handler_of(int fd);

    int epoll_fd = -1;
    int wake_fd = -1;
    std::unordered_map<int, std::function<void()>> handlers;
    // A leaf: held only while the table is read or changed, never around a handler or an epoll call,
    // so a handler may take other locks and drop subscriptions, its own included.
    std::mutex handlers_mutex;
    std::thread loop_thread;
};

}  // namespace vq
