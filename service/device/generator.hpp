#pragma once
// A lazy walk that hands out one reference at a time, for use in a range-for (g++ 12 has no
// std::generator). The coroutine body runs only between the consumer's steps: what it holds across a
// co_yield (a lock, say) is held while the consumer's loop body runs, released when the consumer asks
// for the next element, and released by the generator's destructor when the consumer leaves the loop
// early or throws out of it. An exception of the body reaches the consumer where it asked for the
// next element. Consume it on one thread, once.

#include <coroutine>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

namespace vq {

template <class Reference>
class Generator {
    static_assert(std::is_lvalue_reference_v<Reference>, "Generator hands out lvalue references");
    using Value = std::remove_reference_t<Reference>;

public:
    struct promise_type {
        Value* current = nullptr;
        std::exception_ptr error;

        Generator get_return_object() noexcept {
            return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        std::suspend_always yield_value(Reference value) noexcept {
            current = std::addressof(value);
            return {};
        }
        void return_void() const noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };

    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        Reference operator*() const noexcept { return *coroutine.promise().current; }
        iterator& operator++() {
            advance(coroutine);
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.coroutine.done(); }

    private:
        friend class Generator;
        explicit iterator(std::coroutine_handle<promise_type> coroutine) noexcept : coroutine(coroutine) {}
        std::coroutine_handle<promise_type> coroutine;
    };

    Generator(Generator&& other) noexcept : coroutine(std::exchange(other.coroutine, {})) {}
    Generator& operator=(Generator&& other) noexcept {
        if (this != &other) {
            if (coroutine) coroutine.destroy();
            coroutine = std::exchange(other.coroutine, {});
        }
        return *this;
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    // Destroying a suspended body runs the destructors of what it holds.
    ~Generator() {
        if (coroutine) coroutine.destroy();
    }

    iterator begin() {
        advance(coroutine);
        return iterator(coroutine);
    }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    explicit Generator(std::coroutine_handle<promise_type> coroutine) noexcept : coroutine(coroutine) {}

    static void advance(std::coroutine_handle<promise_type> coroutine) {
        coroutine.resume();
        if (coroutine.promise().error) {
            std::rethrow_exception(std::exchange(coroutine.promise().error, {}));
        }
    }

    std::coroutine_handle<promise_type> coroutine;
};

}  // namespace vq
