#include "service/web/serving_threads.hpp"

#include "service/web/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace vq::web {
namespace {

// What a serving thread learns when it finds itself handed over inside a handler.
struct HandOver {
    bool happened = false;
    std::move_only_function<void()> then;
};

thread_local HandOver* current_hand_over = nullptr;

}  // namespace

ServingLoop::Connection::Connection(ServingLoop& loop, EndUnlessAnswering end_unless_answering)
    : loop_(loop), end_unless_answering_(end_unless_answering) {
    loop_.attach(*this);
}

ServingLoop::Connection::~Connection() { loop_.detach(*this); }

void ServingLoop::Connection::made() {
    std::lock_guard lock(loop_.connections_mutex_);
    made_ = true;
}

ServingLoop::ServingLoop() : work_(context_.get_executor()) {}

// The connections that the io_context still holds end with it, after this: they must not stop it then.
ServingLoop::~ServingLoop() {
    std::lock_guard lock(connections_mutex_);
    destroying_ = true;
}

void ServingLoop::attach(Connection& connection) {
    std::lock_guard lock(connections_mutex_);
    connection.next_ = first_connection_;
    if (first_connection_ != nullptr) {
        first_connection_->previous_ = &connection;
    }
    first_connection_ = &connection;
    connections_.fetch_add(1, std::memory_order_relaxed);
}

void ServingLoop::detach(Connection& connection) {
    std::lock_guard lock(connections_mutex_);
    (connection.previous_ != nullptr ? connection.previous_->next_ : first_connection_) = connection.next_;
    if (connection.next_ != nullptr) {
        connection.next_->previous_ = connection.previous_;
    }
    const bool last = connections_.fetch_sub(1, std::memory_order_relaxed) == 1;
    if (last && winding_down() && !destroying_) {
        context_.stop();
    }
}

bool ServingLoop::wind_down() {
    if (winding_down_.exchange(true, std::memory_order_seq_cst)) {
        return false;
    }
    // A connection made from now on sees the flag before it reads a request; those made before are
    // told on the loop's thread, which is where they may be touched.
    boost::asio::post(context_, [this] { end_idle_connections(); });
    // After the flag (see run_handler): a handler that this misses does not start.
    const std::uint64_t mark = handler_mark_.load(std::memory_order_seq_cst);
    return mark % 2 == 1 && take_from_handler(mark);
}

bool ServingLoop::take_from_handler(std::uint64_t mark) {
    return handler_mark_.compare_exchange_strong(mark, mark + 1, std::memory_order_acq_rel);
}

void ServingLoop::end_idle_connections() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(connections_mutex_);
        if (first_connection_ == nullptr) {
            context_.stop();
            return;
        }
        for (Connection* connection = first_connection_; connection != nullptr; connection = connection->next_) {
            // A connection not yet made finds the flag set when it starts; the lock is empty for one
            // that is being destroyed.
            if (!connection->made_) continue;
            if (auto shared = connection->weak_from_this().lock()) {
                open.push_back(std::move(shared));
            }
        }
    }
    // Outside the mutex: a connection that ends here detaches.
    for (const auto& connection : open) {
        connection->end_unless_answering_(*connection);
    }
}

void ServingLoop::hand_back(std::move_only_function<void()> then) {
    current_hand_over->happened = true;
    current_hand_over->then = std::move(then);
}

void ServingLoop::serve() {
    HandOver hand_over;
    current_hand_over = &hand_over;
    // A completion handler that throws must not take the thread, and with it the loop, down.
    while (!hand_over.happened) {
        try {
            if (context_.run_one() == 0) {
                break;  // stopped
            }
        } catch (const std::exception& error) {
            log(LogLevel::Error, std::string("Serving thread caught: ") + error.what());
        } catch (...) {
            log(LogLevel::Error, "Serving thread caught an exception of unknown type");
        }
    }
    current_hand_over = nullptr;
    // Outside the loop's own call stack, so that the post wakes the thread that serves it now.
    if (hand_over.then) {
        boost::asio::post(context_, std::move(hand_over.then));
    }
}

ServingThreads::ServingThreads(std::size_t loops, std::size_t max_connections) {
    loops_.resize(std::clamp<std::size_t>(loops, 1, max_loops));
    max_threads_ = loops_.size() + std::max<std::size_t>(max_connections, 1);
    for (auto& loop : loops_) {
        loop = std::make_unique<ServingLoop>();
    }
}

ServingThreads::~ServingThreads() { stop(); }

void ServingThreads::start(boost::asio::io_context& checking_context) {
    std::lock_guard lock(mutex_);
    for (auto& loop : loops_) {
        start_thread(*loop);
    }
    check_timer_ = std::make_unique<boost::asio::steady_timer>(checking_context);
    schedule_check(check_interval);
}

ServingLoop& ServingThreads::least_loaded() {
    std::size_t best = next_loop_;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        const std::size_t candidate = (next_loop_ + i) % loops_.size();
        if (loops_[candidate]->connections_.load(std::memory_order_relaxed) <
            loops_[best]->connections_.load(std::memory_order_relaxed)) {
            best = candidate;
        }
    }
    next_loop_ = (next_loop_ + 1) % loops_.size();
    return *loops_[best];
}

void ServingThreads::wind_down() {
    std::lock_guard lock(mutex_);
    wind_down_loops();
}

// A loop whose thread is inside a handler would end its idle connections only once the handler
// returned, which may be minutes: it goes to a fresh thread now, past the cap if need be. The threads
// stay bounded all the same: one per loop at most, as no handler starts from now on to hold a loop
// again.
void ServingThreads::wind_down_loops() {
    if (std::exchange(wound_down_, true)) {
        return;
    }
    for (auto& loop : loops_) {
        if (loop->wind_down()) {
            start_thread(*loop);
        }
    }
}

void ServingThreads::stop() {
    std::list<Thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(stopping_, true)) {
            return;
        }
        if (check_timer_) {
            check_timer_->cancel();
        }
        wind_down_loops();
        threads = std::move(threads_);
    }
    for (auto& thread : threads) {
        thread.thread.join();
    }
}

std::size_t ServingThreads::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void ServingThreads::start_thread(ServingLoop& loop) {
    auto& thread = threads_.emplace_back();
    thread.thread = std::thread([&loop, &ended = thread.ended] {
        loop.serve();
        ended.store(true, std::memory_order_release);
    });
}

void ServingThreads::schedule_check(std::chrono::milliseconds interval) {
    check_timer_->expires_after(interval);
    check_timer_->async_wait([this](boost::system::error_code error) {
        if (!error) {
            // The next handler that a new thread takes up may block as well; it is seen at a check and
            // handed over at the one after, once the new thread has started, however long that takes.
            const auto now = std::chrono::steady_clock::now();
            if (check()) {
                burst_until_ = now + burst_window;
            }
            schedule_check(now < burst_until_ ? burst_check_interval : check_interval);
        }
    });
}

bool ServingThreads::check() {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    // Threads that were handed over and have finished their handler.
    for (auto thread = threads_.begin(); thread != threads_.end();) {
        if (thread->ended.load(std::memory_order_acquire)) {
            thread->thread.join();
            thread = threads_.erase(thread);
        } else {
            ++thread;
        }
    }
    bool handed_over = false;
    for (auto& loop : loops_) {
        std::uint64_t mark = loop->handler_mark_.load(std::memory_order_acquire);
        if (mark % 2 == 1 && mark == loop->last_seen_mark_ && threads_.size() < max_threads_ &&
            loop->take_from_handler(mark)) {
            ++mark;
            start_thread(*loop);
            handed_over = true;
        }
        loop->last_seen_mark_ = mark;
    }
    return handed_over;
}

}  // namespace vq::web
