/*
 * Runs one io_context on several threads and keeps count of those outside a handler. A Busy guard
 * lowers the count on entry and raises it on exit, adding a thread when none would be left. One
 * mutex covers the count, the thread list and the stopping flag.
 */
#include "service/web/worker_pool.hpp"

#include "service/web/log.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vq::web {

WorkerPool::WorkerPool(boost::asio::io_context& context, std::size_t threads)
    : context_(context), initial_threads_(std::clamp<std::size_t>(threads, 1, max_threads)) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start() {
    std::lock_guard lock(mutex_);
    work_.emplace(context_.get_executor());
    for (std::size_t i = 0; i < initial_threads_; ++i) {
        add_thread();
    }
}

void WorkerPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(stopping_, true)) {
            return;
        }
        work_.reset();
        threads = std::move(threads_);
    }
    context_.stop();
    // Joined without the mutex: a handler that is still finishing takes it in ~Busy, and holding
    // it here would deadlock.
    for (auto& thread : threads) {
        thread.join();
    }
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::add_thread() {
    if (stopping_ || threads_.size() >= max_threads) {
        return;
    }
    threads_.emplace_back([this] { run_thread(); });
    ++idle_;
}

void WorkerPool::run_thread() {
    // A completion handler that throws must not take the thread, and with it the server, down.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& error) {
            log(LogLevel::Error, std::string("Worker thread caught: ") + error.what());
        } catch (...) {
            log(LogLevel::Error, "Worker thread caught an exception of unknown type");
        }
    }
}

WorkerPool::Busy::Busy(WorkerPool& pool) : pool_(pool) {
    std::lock_guard lock(pool_.mutex_);
    // With two idle threads, a second handler takes the count from 1 to 0, and add_thread brings
    // it back to 1, short of the cap.
    if (--pool_.idle_ == 0) {
        pool_.add_thread();
    }
}

WorkerPool::Busy::~Busy() {
    std::lock_guard lock(pool_.mutex_);
    ++pool_.idle_;
}

}  // namespace vq::web
