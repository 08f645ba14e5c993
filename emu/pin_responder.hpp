#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vq::emu {

// The driver's answer to the pin request. Every pinned buffer gets a run of fake physical pages
// (page-aligned, and never equal to the buffer's virtual address), handed back in entries of at most
// `max_entry_length` bytes. The table of what was pinned lives in the card file, so the emulated card can
// check a descriptor written by one process against memory pinned by another.
class PinResponder {
public:
    struct Pinned {
        std::uint64_t physical_address;
        std::uint64_t virtual_address;
        std::uint64_t length;
        std::uint32_t kind;
        pid_t pid;
    };

    struct ReceivedRecord {
        std::uint64_t address;
        std::uint64_t size;
        std::uint32_t kind;
        std::uint64_t capacity;
        std::uint64_t filled_on_entry;
    };

    struct ReceivedRequest {
        std::uint32_t count;
        std::vector<ReceivedRecord> records;
    };

    enum class Fault { None, Fail, Overfill, ReportNone };

    // `header` holds the shared page counter, `table` the shared pin table.
    PinResponder(std::span<std::byte> header, std::span<std::byte> table);

    // Answers one PIN_BUFFERS request whose argument lies at `argument`: 0 or a negative errno.
    int answer(void* argument);

    void set_max_entry_length(std::uint64_t bytes);
    // The next request answers with this fault, then the responder behaves again.
    void inject(Fault fault);

    std::vector<ReceivedRequest> received() const;
    // Every range pinned on this card, by any process, also by processes that have ended since.
    std::vector<Pinned> pinned() const;
    // Whether [physical, physical + length) lies inside one range pinned by a process that still runs:
    // the driver releases what a process pinned when the process ends (also when it becomes a zombie,
    // which has given back its memory), and the system may hand those pages to anyone.
    bool is_pinned(std::uint64_t physical, std::uint64_t length) const;
    // The address in this process of a physical address that this process pinned, or none. The table
    // remembers a range for ever: check is_mapped before the card reaches memory through it.
    std::optional<std::byte*> to_virtual(std::uint64_t physical, std::uint64_t length) const;
    // Whether [address, address + length) is all mapped in this process. Pinned memory whose owner has
    // unmapped it goes back to the system while the card may still write it. (A later mapping at the
    // same address hides that.)
    static bool is_mapped(const std::byte* address, std::uint64_t length);

private:
    std::uint64_t reserve_pages(std::uint64_t pages);
    void remember(const Pinned& range);

    std::span<std::byte> header;
    std::span<std::byte> table;
    mutable std::mutex mutex;
    std::uint64_t max_entry_length = 64 * 1024;
    Fault next_fault = Fault::None;
    std::vector<ReceivedRequest> requests;
};

}  // namespace vq::emu
