#include "service/app/line_queue.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

// Bounds a wait that would hang on a fault; never reached otherwise.
constexpr auto hang_guard = std::chrono::seconds(60);

// What the output took, shared with the test: the output itself belongs to the queue.
struct Taken {
    // Until the predicate holds, for at most the hang guard.
    template <typename Predicate>
    bool wait_until(Predicate holds) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, hang_guard, [&] { return holds(*this); });
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`.
    bool held = false;  // a write waits while the output is held, as a console whose reader stopped
    bool writing = false;
    std::vector<std::string> texts;
    std::size_t written = 0;
    std::size_t left_out = 0;
};

class TakingOutput final : public LineOutput {
public:
    explicit TakingOutput(std::shared_ptr<Taken> taken) : taken_(std::move(taken)) {}

    void write(const QueuedLine& line) override {
        std::unique_lock lock(taken_->mutex);
        taken_->writing = true;
        taken_->changed.notify_all();
        taken_->changed.wait_for(lock, hang_guard, [this] { return !taken_->held; });
        taken_->texts.push_back(line.text);
        ++taken_->written;
        taken_->writing = false;
        taken_->changed.notify_all();
    }

    void write_left_out(std::size_t count) override {
        std::lock_guard lock(taken_->mutex);
        taken_->left_out += count;
        taken_->changed.notify_all();
    }

private:
    std::shared_ptr<Taken> taken_;
};

// A queue and what its output took; the output starts held when asked.
struct QueueWithOutput {
    QueueWithOutput(std::size_t capacity, bool held) : taken(std::make_shared<Taken>()) {
        taken->held = held;
        queue = std::make_unique<LineQueue>(std::make_unique<TakingOutput>(taken), capacity, hang_guard);
    }

    std::shared_ptr<Taken> taken;
    std::unique_ptr<LineQueue> queue;
};

QueuedLine line_of(std::string text) {
    QueuedLine line;
    line.text = std::move(text);
    return line;
}

// The bytes that one thread holds of what it allocated while it counted: what it allocated less what it
// freed, both on that thread alone, so that no other thread (the queue's writer, the test framework's,
// the allocator's own) moves the measure.
class ThisThreadsAllocations {
public:
    ThisThreadsAllocations();
    ThisThreadsAllocations(const ThisThreadsAllocations&) = delete;
    ThisThreadsAllocations& operator=(const ThisThreadsAllocations&) = delete;
    ~ThisThreadsAllocations() { counting = false; }

    // Signed: the thread may free more than it allocated since the count began.
    std::int64_t held() const { return bytes; }

    static void allocated(std::size_t size) {
        if (counting) bytes += static_cast<std::int64_t>(size);
    }
    static void freed(std::size_t size) {
        if (counting) bytes -= static_cast<std::int64_t>(size);
    }

private:
    static thread_local bool counting;
    static thread_local std::int64_t bytes;
};

constinit thread_local bool ThisThreadsAllocations::counting = false;
constinit thread_local std::int64_t ThisThreadsAllocations::bytes = 0;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator calls hooks on the thread that allocates or frees; GCC ships no header for
// them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void*, std::size_t),
                                                          void (*freed)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);

ThisThreadsAllocations::ThisThreadsAllocations() {
    // Installed once for the process: the sanitizers keep a few hooks and never remove one.
    [[maybe_unused]] static const int installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, std::size_t size) { allocated(size); },
        [](const volatile void* pointer) {
            if (pointer != nullptr) freed(__sanitizer_get_allocated_size(pointer));
        });
    bytes = 0;
    counting = true;
}
#else
ThisThreadsAllocations::ThisThreadsAllocations() {
    bytes = 0;
    counting = true;
}
#endif

}  // namespace
}  // namespace vq

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without a sanitizer, the queue's allocations are seen where every C++ allocation of this test binary
// passes (the library's other forms of new and delete come here); only a thread that counts counts them.
void* operator new(std::size_t size) {
    void* const pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) throw std::bad_alloc();
    vq::ThisThreadsAllocations::allocated(::malloc_usable_size(pointer));
    return pointer;
}

void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) vq::ThisThreadsAllocations::freed(::malloc_usable_size(pointer));
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
#endif

namespace vq {
namespace {

// An output that takes nothing holds up no caller, and the queue's memory stays near its capacity
// whatever its lines are: the short ones cost mostly their entries, and lines of no bytes at all are
// left out too once it is full.
TEST(LineQueueTest, AFullQueueHoldsAboutItsCapacityInMemoryWhateverItsLines) {
    struct Shape {
        const char* name;
        std::size_t text;
        std::size_t file;
        std::size_t function;
    };
    const Shape shapes[] = {
        {"empty", 0, 0, 0},          {"one byte", 1, 0, 0},
        {"40 bytes", 40, 0, 0},      {"200 bytes", 200, 0, 0},
        {"40 bytes with a source location", 40, 40, 40},
    };
    constexpr std::size_t capacity = std::size_t{1} << 20;
    // More lines than the queue holds, whatever a line costs it: each costs it at least its own object.
    constexpr std::size_t lines = 2 * capacity / sizeof(QueuedLine);
    for (const Shape& shape : shapes) {
        QueueWithOutput queue(capacity, true);
        std::int64_t held = 0;
        {
            const ThisThreadsAllocations pushed;
            for (std::size_t i = 0; i < lines; ++i) {
                QueuedLine line = line_of(std::string(shape.text, 'x'));
                line.file.assign(shape.file, 'f');
                line.line = 1;
                line.function.assign(shape.function, 'g');
                queue.queue->push(std::move(line));
            }
            held = pushed.held();
        }
        constexpr auto bytes = static_cast<std::int64_t>(capacity);
        EXPECT_LE(held, bytes + bytes / 4) << shape.name;
        EXPECT_GE(held, bytes / 2) << shape.name << ": the queue left out lines it had room for";

        queue.taken->release();
        queue.queue.reset();
        EXPECT_GT(queue.taken->left_out, 0u) << shape.name;
        EXPECT_EQ(queue.taken->written + queue.taken->left_out, lines) << shape.name;
    }
}

// The capacity is a bound the lines may reach: lines that together cost the queue all of it are all held,
// and only the line after them is left out.
TEST(LineQueueTest, LinesThatExactlyFillTheQueueAreAllHeld) {
    const QueuedLine shape = line_of(std::string(100, 'x'));
    constexpr std::size_t filling = 3;
    QueueWithOutput queue(filling * LineQueue::cost_of(shape), true);
    // The first line goes to the held output; the queue holds the lines behind it.
    queue.queue->push(shape);
    ASSERT_TRUE(queue.taken->wait_until([](const Taken& taken) { return taken.writing; }));
    for (std::size_t i = 0; i < filling + 1; ++i) queue.queue->push(shape);

    queue.taken->release();
    queue.queue.reset();
    EXPECT_EQ(queue.taken->written, 1 + filling) << "a line that filled the queue exactly was left out";
    EXPECT_EQ(queue.taken->left_out, 1u);
}

// Lines that went out give their room back: far more than the capacity in all passes through an output
// that takes its lines, in bursts that the queue holds while the output is busy.
TEST(LineQueueTest, AnOutputThatTakesItsLinesGetsEveryOneHoweverManyBytesPass) {
    constexpr std::size_t capacity = std::size_t{1} << 20;
    QueueWithOutput queue(capacity, true);
    const std::string padding(1000, '.');
    constexpr std::size_t burst = 10;
    const std::size_t lines = 3 * capacity / padding.size();
    for (std::size_t pushed = 0; pushed < lines;) {
        for (std::size_t i = 0; i < burst; ++i, ++pushed) queue.queue->push(line_of(std::to_string(pushed) + padding));
        queue.taken->release();
        ASSERT_TRUE(queue.taken->wait_until(
            [pushed](const Taken& taken) { return taken.texts.size() + taken.left_out == pushed; }))
            << "lines that never went out";
        ASSERT_EQ(queue.taken->left_out, 0u) << "left out after " << pushed << " lines";
        std::lock_guard lock(queue.taken->mutex);
        queue.taken->held = true;
    }
}

// A writer that waits for lines wakes for the line that comes: it goes out with no later line or end
// to push it along.
TEST(LineQueueTest, ALineThatComesWhileTheWriterWaitsGoesOutByItself) {
    QueueWithOutput queue(std::size_t{1} << 20, false);
    for (std::size_t i = 0; i < 3; ++i) {
        // Gives the writer time to be waiting again when the line comes; a writer that is not woken
        // shows then, and a quicker one changes nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.queue->push(line_of("line " + std::to_string(i)));
        ASSERT_TRUE(queue.taken->wait_until([i](const Taken& taken) { return taken.texts.size() == i + 1; }))
            << "line " << i << " waits for a push or the end";
    }
}

// A line longer than the whole capacity (a large stack trace) goes out when it comes to an empty queue.
// Memory stays bounded all the same: behind the one being written, one such line waits, and no more.
TEST(LineQueueTest, ALineLongerThanTheCapacityGoesOutFromAnEmptyQueueAndOnlyOneWaits) {
    constexpr std::size_t capacity = 4096;
    QueueWithOutput queue(capacity, true);
    const std::string first(4 * capacity, 'a');
    const std::string second(4 * capacity, 'b');
    const std::string third(4 * capacity, 'c');

    queue.queue->push(line_of(first));
    ASSERT_TRUE(queue.taken->wait_until([](const Taken& taken) { return taken.writing; }))
        << "a line longer than the capacity was left out of an empty queue";
    queue.queue->push(line_of(second));
    queue.queue->push(line_of(third));
    queue.taken->release();
    queue.queue.reset();

    EXPECT_EQ(queue.taken->texts, (std::vector<std::string>{first, second}));
    EXPECT_EQ(queue.taken->left_out, 1u);
}

}  // namespace
}  // namespace vq
