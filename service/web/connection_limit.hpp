#pragma once
// Counts a server's open connections against a cap. Every connection holds a descriptor until it
// ends, so without a cap a flood of connections (or of slow ones) would take every descriptor of the
// process, the other server's and the cards' among them.

#include <atomic>
#include <cstddef>
#include <optional>

namespace vq::web {

class ConnectionLimit {
public:
    explicit ConnectionLimit(std::size_t max_connections) noexcept : max_(max_connections) {}
    ConnectionLimit(const ConnectionLimit&) = delete;
    ConnectionLimit& operator=(const ConnectionLimit&) = delete;

    // One counted connection, given back when destroyed. The limit must outlive it.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();

    private:
        friend class ConnectionLimit;
        explicit Slot(ConnectionLimit& limit) noexcept : limit_(&limit) {}
        void release() noexcept;

        ConnectionLimit* limit_;
    };

    // A slot, or none when `max_connections` are open already. From any thread.
    std::optional<Slot> try_acquire() noexcept;

    std::size_t max_connections() const noexcept { return max_; }

private:
    const std::size_t max_;
    std::atomic<std::size_t> open_{0};
};

}  // namespace vq::web
