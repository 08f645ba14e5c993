#pragma once

#include "emu/descriptor_closes.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace vq::emu {

// The driver's answer to the pin request. Every pinned buffer gets a run of fake physical pages
// (page-aligned, and never equal to a virtual address), handed back in entries of at most
// `max_entry_length` bytes. The table of what is pinned lives in the card file, so the emulated card can
// check a descriptor written by one process against memory pinned by another.
//
// As the driver does, a pin belongs to the open file the request came through: it is released when the
// last descriptor of that open file closes, in whichever process that happens (descriptors are shared by
// fork and kept across exec unless they are close-on-exec). The emulator ties each pin to its open file
// with a lock of that open file (an OFD lock), which the system drops at exactly that moment, and which
// any process can see from a descriptor of its own. What a process pinned counts as released as soon as
// the process has ended, too. Released pins leave the table, so it holds what is pinned now, not what
// ever was.
//
// A card checks every DMA slot of every port it takes up, so a lookup must not cost a system call where
// the answer is known: a pin that this process made through a descriptor it has not closed since is
// held, since that descriptor keeps the open file, and so the lock, alive. Only the pins of other
// processes, and those whose descriptor this process closed (another process may still share the open
// file), are looked at through their locks.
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

    // The largest buffer one pin takes: each pin has a window of fake physical memory of this size.
    static constexpr std::uint64_t largest_buffer = std::uint64_t{1} << 36;

    // `header` holds the shared window counter, `table` the shared pin table; `card_descriptor` is a
    // descriptor of the card file through which no pin is ever made, from which the locks of the pins'
    // open files are looked at.
    PinResponder(std::span<std::byte> header, std::span<std::byte> table, int card_descriptor);

    // Answers one PIN_BUFFERS request made on `fd` whose argument lies at `argument`: 0 or a negative
    // errno. A buffer larger than `largest_buffer`, or a table full of pins that are all still held,
    // fails the request with ENOMEM before anything of it is pinned.
    int answer(int fd, void* argument);

    void set_max_entry_length(std::uint64_t bytes);
    // The next request answers with this fault, then the responder behaves again.
    void inject(Fault fault);

    std::vector<ReceivedRequest> received() const;
    // Every range pinned on this card and still held, by any process.
    std::vector<Pinned> pinned() const;
    // Whether [physical, physical + length) lies inside one range that is still held: its open file is
    // open somewhere and the process that pinned it runs (a zombie has given back its memory, and the
    // system may hand those pages to anyone). Looks at the one table entry the address can belong to.
    bool is_pinned(std::uint64_t physical, std::uint64_t length) const;
    // The address in this process of memory that this process holds pinned, or none. Check is_mapped
    // before the card reaches memory through it: pinning does not keep the owner from unmapping it.
    std::optional<std::byte*> to_virtual(std::uint64_t physical, std::uint64_t length) const;
    // Whether [address, address + length) is all mapped in this process. Pinned memory whose owner has
    // unmapped it goes back to the system while the card may still write it. (A later mapping at the
    // same address hides that.)
    static bool is_mapped(const std::byte* address, std::uint64_t length);

private:
    struct Slot {
        std::uint64_t window;
        std::uint64_t index;
    };

    std::optional<Slot> claim_slot();
    void publish(const Slot& slot, const Pinned& range);
    void release_slot(const Slot& slot);
    struct Entry {
        Pinned range;
        std::uint64_t index;
        std::uint64_t state;
    };

    // The range the table holds for the window of `physical`, with its slot and the slot's state word;
    // none when that slot describes no pin of that window.
    std::optional<Entry> entry_for(std::uint64_t physical) const;
    std::optional<Pinned> read_slot(std::uint64_t index, std::uint64_t state) const;
    bool is_held(std::uint64_t index, std::uint64_t state, const Pinned& range) const;
    // Whether the slot holds a pin that this process made through a descriptor still open here.
    bool held_through_own_descriptor(std::uint64_t index, std::uint64_t state) const;
    // Takes a released range's entry out of the table, unless it changed meanwhile.
    void forget(std::uint64_t index, std::uint64_t state) const;

    std::span<std::byte> header;
    std::span<std::byte> table;
    int card_descriptor;
    mutable std::mutex mutex;
    std::uint64_t max_entry_length = 64 * 1024;
    Fault next_fault = Fault::None;
    std::vector<ReceivedRequest> requests;

    // The pins this process made, by slot, with the descriptor each was made through.
    struct MadeHere {
        std::uint64_t state;
        pid_t pid;
        DescriptorCloses::Stamp descriptor;
    };
    mutable std::mutex made_here_mutex;
    mutable std::unordered_map<std::uint64_t, MadeHere> made_here;
};

}  // namespace vq::emu
