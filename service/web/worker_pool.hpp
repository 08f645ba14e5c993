#pragma once
// The threads that serve a server's connections, all running one io_context, so that any free thread
// can serve any connection. Handlers run on these threads and may block for minutes (a flash update, a
// synchronisation waiting for its peer). To keep such handlers from stalling everyone else, the pool
// never lets the last free thread enter a handler: it first starts one more, up to `max_threads`.
// Threads started that way stay until the pool stops, so the cap is what one server may keep: enough
// for every card's long operations at once, far from what a host can spare.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vq::web {

class WorkerPool {
public:
    static constexpr std::size_t max_threads = 64;

    WorkerPool(boost::asio::io_context& context, std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void start();
    // Stops the io_context and joins every thread; a thread inside a handler is waited for. Only the
    // first call acts.
    void stop();

    // Marks the calling thread as busy in a handler for its lifetime.
    class Busy {
    public:
        explicit Busy(WorkerPool& pool);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        WorkerPool& pool_;
    };

    std::size_t thread_count() const;

private:
    void add_thread();  // with mutex_ held
    void run_thread();

    boost::asio::io_context& context_;
    std::size_t initial_threads_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vq::web
