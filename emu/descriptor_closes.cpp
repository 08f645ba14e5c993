#include "emu/descriptor_closes.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vq::emu {
namespace {

struct Counts {
    std::mutex mutex;
    std::unordered_map<int, std::uint64_t> of_fd;
    // Moves after the count of the descriptor: whoever sees it unchanged also sees no newer close.
    std::atomic<std::uint64_t> all{0};
};

Counts& counts() {
    // Never destroyed: descriptors may still close while static objects are being torn down at exit.
    static auto* const instance = new Counts;
    return *instance;
}

}  // namespace

void DescriptorCloses::count(int fd) {
    Counts& known = counts();
    {
        std::lock_guard lock(known.mutex);
        ++known.of_fd[fd];
    }
    known.all.fetch_add(1, std::memory_order_release);
}

DescriptorCloses::Stamp DescriptorCloses::stamp(int fd) {
    Counts& known = counts();
    const std::uint64_t all = known.all.load(std::memory_order_acquire);
    std::lock_guard lock(known.mutex);
    const auto found = known.of_fd.find(fd);
    return Stamp{fd, found == known.of_fd.end() ? 0 : found->second, all};
}

bool DescriptorCloses::still_open(Stamp& stamp) {
    Counts& known = counts();
    const std::uint64_t all = known.all.load(std::memory_order_acquire);
    if (all == stamp.seen_open_at) return true;
    std::lock_guard lock(known.mutex);
    const auto found = known.of_fd.find(stamp.fd);
    if ((found == known.of_fd.end() ? 0 : found->second) != stamp.closes_of_fd) return false;
    stamp.seen_open_at = all;
    return true;
}

}  // namespace vq::emu
