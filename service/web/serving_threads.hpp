#pragma once
// The threads that serve a server's connections. Each serving loop is an io_context that one thread
// runs; a connection is pinned to a loop when it is accepted, and everything it does, its route
// handler included, runs on that loop's thread, so the common path takes no lock and crosses no
// thread.
//
// Handlers may block for minutes (a card lock, a flash update, a synchronisation waiting for its
// peer). A loop whose thread stays inside one handler for a check interval is handed to a fresh
// thread, which serves the loop's other connections from then on; the held thread finishes its
// handler, passes the rest of that request back to the loop, and ends. So the pool grows by how long
// handlers run, never because many short ones happen to run at once, and a blocked handler stalls
// the other connections of its loop for at most two check intervals. A connection runs one handler at
// a time, so the connection cap bounds the held threads and a held loop never waits for a thread;
// and for a moment after a hand-over the loops are checked at a much shorter interval, so a burst of
// blocking handlers queued on one loop (a few hundred requests waiting for one card) is handed over as
// fast as new threads start, not one check interval each.
//
// A stop winds the loops down: no handler starts after it, the connections that wait for a request
// (or are in the middle of receiving one) end at once, on a loop whose thread is inside a handler too
// (the stop hands that loop to a fresh thread at once, without waiting for a check), and a request
// already handed to its handler is answered, so that its caller learns how it went, before its
// connection ends. A loop stops once its last connection has ended. What bounds that is how long the
// running handlers take, which is the application's to bound (the service ends a waiting
// synchronisation when it stops, and lets an FPGA update finish), and the time an answer is given to
// be taken by its client: a closing connection ends at a stop as soon as its client has taken its
// last answer.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vq::web {

class ServingLoop {
public:
    // A connection pinned to the loop, from its making to its end; the loop counts it for placing new
    // connections, tells it when the loop winds down, and stops once the last one has ended.
    //
    // Without virtual functions: a connection is owned through the shared pointer it was made with,
    // which destroys it as what it is, and its end runs no dynamic type check under the sanitizers,
    // which would need a descriptor at a moment when there may be none (a connection can end while the
    // process has run out of them).
    class Connection : public std::enable_shared_from_this<Connection> {
    public:
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

    protected:
        // Called on the loop's thread once the loop winds down: the connection ends at once unless it
        // is making or sending an answer, which it finishes first. It starts no handler from then on.
        using EndUnlessAnswering = void (*)(Connection&);

        Connection(ServingLoop& loop, EndUnlessAnswering end_unless_answering);
        ~Connection();

        // Called on the making thread once the shared pointer that owns the connection exists. The
        // connection is in the loop's list from its constructor on, but make_shared sets its weak
        // reference to itself only after that, without the loop's mutex: until this call the loop must
        // not read it.
        void made();

    private:
        friend class ServingLoop;
        ServingLoop& loop_;
        EndUnlessAnswering end_unless_answering_;
        Connection* previous_ = nullptr;  // in the loop's list, under its mutex
        Connection* next_ = nullptr;
        bool made_ = false;  // under the loop's mutex
    };

    ServingLoop();
    ~ServingLoop();
    ServingLoop(const ServingLoop&) = delete;
    ServingLoop& operator=(const ServingLoop&) = delete;

    boost::asio::io_context& context() { return context_; }

    // Whether the loop winds down (see ServingThreads::wind_down): a connection then starts no handler
    // and keeps no connection open for a next request.
    bool winding_down() const { return winding_down_.load(std::memory_order_acquire); }

    // Runs `handler` on the calling thread, which must be the one serving this loop, and then
    // `then(true)`: at once when the thread still serves the loop afterwards, otherwise on the thread
    // that took the loop over. Once the loop winds down no handler starts: `then(false)` runs in its
    // place. `handler` must not throw.
    template <class Handler, class Then>
    void run_handler(Handler&& handler, Then&& then) {
        // The mark is set before the flag is read, and the wind-down sets the flag before it reads the
        // mark (both sequentially consistent): either the handler does not start, or the wind-down sees
        // the loop held and hands it to a fresh thread, which ends the idle connections at once.
        const std::uint64_t mark = handler_mark_.fetch_add(1, std::memory_order_seq_cst) + 1;
        const bool runs = !winding_down_.load(std::memory_order_seq_cst);
        if (runs) {
            std::forward<Handler>(handler)();
        }
        std::uint64_t expected = mark;
        if (handler_mark_.compare_exchange_strong(expected, mark + 1, std::memory_order_acq_rel)) {
            std::forward<Then>(then)(runs);
        } else {
            hand_back([then = std::forward<Then>(then), runs]() mutable { then(runs); });
        }
    }

private:
    friend class ServingThreads;

    void hand_back(std::move_only_function<void()> then);
    // Runs the loop until it stops or the calling thread is found held in a handler.
    void serve();

    void attach(Connection& connection);
    void detach(Connection& connection);
    // From any thread: sets the flag and has the loop's thread tell every connection (see
    // Connection::end_unless_answering). The loop stops once no connection is left. Whether its
    // thread was inside a handler then: the caller hands the loop over.
    bool wind_down();
    // On the loop's thread, once winding down.
    void end_idle_connections();
    // Takes the loop from a thread that is inside a handler, which then passes the rest of its request
    // back to the loop; false when no handler holds the thread (any more).
    bool take_from_handler(std::uint64_t mark);

    // Declared before the io_context, so that the connections that its destruction ends can detach.
    std::mutex connections_mutex_;
    Connection* first_connection_ = nullptr;  // under the mutex
    bool destroying_ = false;                 // likewise
    std::atomic<std::size_t> connections_{0};  // the list's length, read without the mutex for placing
    std::atomic<bool> winding_down_{false};
    boost::asio::io_context context_{1};  // one thread at a time runs it
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    // Odd while the serving thread is inside a handler; each handler start and end counts it up, so
    // the same odd value seen twice means one handler has held the thread since.
    std::atomic<std::uint64_t> handler_mark_{0};
    std::uint64_t last_seen_mark_ = 0;  // by the checking thread only
};

class ServingThreads {
public:
    // Loops a server may be configured with; the threads held in handlers come on top.
    static constexpr std::size_t max_loops = 64;
    static constexpr auto check_interval = std::chrono::milliseconds(20);
    // For this long after a hand-over, the loops are checked at the shorter interval.
    static constexpr auto burst_window = std::chrono::milliseconds(50);
    static constexpr auto burst_check_interval = std::chrono::milliseconds(1);

    // `max_connections` is the server's connection cap, which bounds the threads held in handlers.
    ServingThreads(std::size_t loops, std::size_t max_connections);
    // Stops and waits, as stop() does.
    ~ServingThreads();
    ServingThreads(const ServingThreads&) = delete;
    ServingThreads& operator=(const ServingThreads&) = delete;

    // Starts a thread per loop, and the checks of held loops on `checking_context`, which must outlive
    // them or run until stop().
    void start(boost::asio::io_context& checking_context);

    // The loop with the fewest open connections. From the accepting thread.
    ServingLoop& least_loaded();

    // From any thread: winds every loop down. No handler starts after this; those running go on to
    // their end and their answers are sent. The connections that wait for a request, or are in the
    // middle of receiving one, end at once, on every loop: one whose thread is inside a handler is
    // handed to a fresh thread for it.
    void wind_down();
    // Winds the loops down, stops the checks, and waits for every thread: those inside handlers, and
    // those serving a loop until its last connection has ended. Call it on the checking context's
    // thread, or once that context no longer runs.
    void stop();

    std::size_t thread_count() const;

private:
    struct Thread {
        std::thread thread;
        std::atomic<bool> ended = false;
    };

    void start_thread(ServingLoop& loop);  // with mutex_ held
    void wind_down_loops();                // likewise
    void schedule_check(std::chrono::milliseconds interval);
    // Whether a loop was handed over.
    bool check();

    std::vector<std::unique_ptr<ServingLoop>> loops_;
    std::size_t max_threads_;
    std::size_t next_loop_ = 0;  // where the search for the least loaded one starts, so that ties rotate
    std::unique_ptr<boost::asio::steady_timer> check_timer_;
    std::chrono::steady_clock::time_point burst_until_{};  // on the checking context's thread only
    mutable std::mutex mutex_;
    std::list<Thread> threads_;
    bool stopping_ = false;
    bool wound_down_ = false;  // under the mutex
};

}  // namespace vq::web
