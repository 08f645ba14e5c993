#include "emu/pin_responder.hpp"

#include "emu/card_layout.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

namespace vq::emu {
namespace {

// The driver's request records as they lie in the caller's memory. Read and written field by field
// at their byte offsets, independently of the service's own declarations.
constexpr std::size_t argument_count = 0;
constexpr std::size_t argument_records = 8;
constexpr std::size_t record_size = 48;
constexpr std::size_t record_address = 0;
constexpr std::size_t record_size_field = 8;
constexpr std::size_t record_kind = 16;
constexpr std::size_t record_capacity = 24;
constexpr std::size_t record_entries = 32;
constexpr std::size_t record_filled = 40;
constexpr std::size_t entry_size = 16;

constexpr std::uint64_t page_size = 4096;
// Fake physical memory lies above every user-space address (those stay below 2^47), so that a virtual
// address never passes for a physical one, and below 2^63, so that it passes through signed fields too.
// Each pin gets a window of its own there, never shared with another pin until the windows run out and
// start again from the first.
constexpr std::uint64_t physical_base = std::uint64_t{1} << 48;
constexpr unsigned window_shift = 36;
static_assert(PinResponder::largest_buffer == std::uint64_t{1} << window_shift);
constexpr std::uint64_t window_count = ((std::uint64_t{1} << 63) - physical_base) >> window_shift;

// Header field (shared between processes): the next window to hand out.
constexpr std::size_t header_next_window = 0;

// Pin table entry fields, each a whole 64-bit word. The entry of a window lies in slot window modulo
// the table's size, so a lookup reads one entry; its state word says whether it describes that window.
constexpr std::size_t entry_state = 0;
constexpr std::size_t entry_virtual = 8;
constexpr std::size_t entry_length = 16;
constexpr std::size_t entry_owner = 24;  // kind in the low 32 bits, pid in the high 32 bits

// Slot states: free, claimed (being written or taken back), or describing the pin of a window.
constexpr std::uint64_t slot_free = 0;
constexpr std::uint64_t slot_claimed = 1;
constexpr std::uint64_t describes(std::uint64_t window) { return window + 2; }

template <class T>
T load(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void store(std::byte* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

std::atomic_ref<std::uint64_t> shared_word(std::span<std::byte> area, std::size_t offset) {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(area.data() + offset));
}

// This process by the pid that the driver, and every process outside it, know it by: its pid in the pid
// namespace of /proc, also when it lives in a pid namespace of its own, where getpid() gives its pid
// there (a containerised application is process 1 to itself).
pid_t read_own_pid() {
    std::array<char, 32> link{};
    const ssize_t length = ::readlink("/proc/self", link.data(), link.size() - 1);
    pid_t pid = 0;
    if (length > 0 && std::from_chars(link.data(), link.data() + length, pid).ec == std::errc{} && pid > 0) return pid;
    return ::getpid();
}

// Read once: a process keeps its pid, and a child made by fork forgets its parent's (0: not read yet).
std::atomic<pid_t> known_own_pid{0};

void forget_own_pid() { known_own_pid.store(0, std::memory_order_relaxed); }

pid_t own_pid() {
    if (const pid_t known = known_own_pid.load(std::memory_order_relaxed); known != 0) return known;
    // Registered before the first pid is kept, so that no child made by fork keeps its parent's.
    static const bool forgotten_at_fork = ::pthread_atfork(nullptr, nullptr, &forget_own_pid) == 0;
    const pid_t pid = read_own_pid();
    if (forgotten_at_fork) known_own_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// Whether the process has ended: gone, or a zombie (state Z or X after the command name in
// /proc/<pid>/stat; the name may itself hold parentheses, so the last one counts).
bool has_ended(pid_t pid) {
    if (pid == own_pid()) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
    const char state = line[name_end + 2];
    return state == 'Z' || state == 'X';
}

std::uint64_t lock_offset(std::uint64_t window) { return layout::pin_lock_offset + window; }

std::uint64_t window_of(std::uint64_t physical) { return (physical - physical_base) >> window_shift; }

bool contains(const PinResponder::Pinned& range, std::uint64_t physical, std::uint64_t length) {
    return physical >= range.physical_address && length <= range.length &&
           physical - range.physical_address <= range.length - length;
}

// Ties the pin of `window` to the open file of `fd`: a shared lock that lives exactly as long as that
// open file, wherever its descriptors are.
int tie_to_open_file(int fd, std::uint64_t window) {
    struct flock hold {};
    hold.l_type = F_RDLCK;
    hold.l_whence = SEEK_SET;
    hold.l_start = static_cast<off_t>(lock_offset(window));
    hold.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &hold) == 0 ? 0 : -errno;
}

}  // namespace

PinResponder::PinResponder(std::span<std::byte> header, std::span<std::byte> table, int card_descriptor)
    : header(header), table(table), card_descriptor(card_descriptor) {}

void PinResponder::set_max_entry_length(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    max_entry_length = std::max<std::uint64_t>(page_size, bytes / page_size * page_size);
}

void PinResponder::inject(Fault fault) {
    std::lock_guard lock(mutex);
    next_fault = fault;
}

std::optional<PinResponder::Slot> PinResponder::claim_slot() {
    // A slot is taken over when it is free or its pin has been released; one whose pin is still held is
    // passed by, with its window. Only a table full of held pins ends the search empty.
    for (std::uint64_t attempt = 0; attempt < layout::pin_table_entries; ++attempt) {
        const std::uint64_t window = shared_word(header, header_next_window).fetch_add(1) % window_count;
        const std::uint64_t index = window % layout::pin_table_entries;
        auto state = shared_word(table, index * layout::pin_table_entry_size + entry_state);
        std::uint64_t seen = state.load(std::memory_order_acquire);
        if (seen == slot_claimed) continue;
        if (seen != slot_free) {
            const std::optional<Pinned> range = read_slot(index, seen);
            if (range && is_held(index, seen, *range)) continue;
        }
        if (state.compare_exchange_strong(seen, slot_claimed, std::memory_order_acq_rel)) {
            // Readers that see what is written next also see that the slot changed.
            std::atomic_thread_fence(std::memory_order_release);
            return Slot{window, index};
        }
    }
    return std::nullopt;
}

void PinResponder::publish(const Slot& slot, const Pinned& range) {
    const std::uint64_t entry = slot.index * layout::pin_table_entry_size;
    shared_word(table, entry + entry_virtual).store(range.virtual_address, std::memory_order_relaxed);
    shared_word(table, entry + entry_length).store(range.length, std::memory_order_relaxed);
    const std::uint64_t owner = std::uint64_t{range.kind} | std::uint64_t{static_cast<std::uint32_t>(range.pid)} << 32;
    shared_word(table, entry + entry_owner).store(owner, std::memory_order_relaxed);
    shared_word(table, entry + entry_state).store(describes(slot.window), std::memory_order_release);
}

void PinResponder::release_slot(const Slot& slot) {
    shared_word(table, slot.index * layout::pin_table_entry_size + entry_state).store(slot_free, std::memory_order_release);
}

std::optional<PinResponder::Pinned> PinResponder::read_slot(std::uint64_t index, std::uint64_t state) const {
    if (state < describes(0)) return std::nullopt;
    const std::uint64_t entry = index * layout::pin_table_entry_size;
    const std::uint64_t virtual_address = shared_word(table, entry + entry_virtual).load(std::memory_order_relaxed);
    const std::uint64_t length = shared_word(table, entry + entry_length).load(std::memory_order_relaxed);
    const std::uint64_t owner = shared_word(table, entry + entry_owner).load(std::memory_order_relaxed);
    // What was read belongs to the pin of `state` only if no one took the slot over meanwhile.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared_word(table, entry + entry_state).load(std::memory_order_relaxed) != state) return std::nullopt;
    return Pinned{physical_base + ((state - describes(0)) << window_shift), virtual_address, length,
                  static_cast<std::uint32_t>(owner), static_cast<pid_t>(static_cast<std::uint32_t>(owner >> 32))};
}

std::optional<PinResponder::Entry> PinResponder::entry_for(std::uint64_t physical) const {
    if (physical < physical_base) return std::nullopt;
    const std::uint64_t window = window_of(physical);
    if (window >= window_count) return std::nullopt;
    const std::uint64_t index = window % layout::pin_table_entries;
    const std::uint64_t state =
        shared_word(table, index * layout::pin_table_entry_size + entry_state).load(std::memory_order_acquire);
    if (state != describes(window)) return std::nullopt;
    const std::optional<Pinned> range = read_slot(index, state);
    if (!range) return std::nullopt;
    return Entry{*range, index, state};
}

bool PinResponder::held_through_own_descriptor(std::uint64_t index, std::uint64_t state) const {
    std::lock_guard lock(made_here_mutex);
    const auto found = made_here.find(index);
    if (found == made_here.end() || found->second.state != state) return false;
    // A child made by fork shares the open file but not the pin's process; a closed descriptor may
    // have been the open file's last. Either way the lock has the answer from now on.
    if (found->second.pid == own_pid() && DescriptorCloses::still_open(found->second.descriptor)) return true;
    made_here.erase(found);
    return false;
}

bool PinResponder::is_held(std::uint64_t index, std::uint64_t state, const Pinned& range) const {
    if (held_through_own_descriptor(index, state)) return true;
    // Another open file's lock shows as a conflict to this descriptor, which never holds one.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(lock_offset(window_of(range.physical_address)));
    probe.l_len = 1;
    if (::fcntl(card_descriptor, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return false;
    return !has_ended(range.pid);
}

void PinResponder::forget(std::uint64_t index, std::uint64_t state) const {
    std::uint64_t seen = state;
    shared_word(table, index * layout::pin_table_entry_size + entry_state)
        .compare_exchange_strong(seen, slot_free, std::memory_order_acq_rel);
}

int PinResponder::answer(int fd, void* argument) {
    std::lock_guard lock(mutex);
    auto* raw = static_cast<std::byte*>(argument);
    ReceivedRequest request{load<std::uint32_t>(raw + argument_count), {}};
    auto* records = reinterpret_cast<std::byte*>(load<std::uint64_t>(raw + argument_records));
    for (std::uint32_t i = 0; i < request.count; ++i) {
        const std::byte* record = records + i * record_size;
        request.records.push_back({load<std::uint64_t>(record + record_address),
                                   load<std::uint64_t>(record + record_size_field),
                                   load<std::uint32_t>(record + record_kind),
                                   load<std::uint64_t>(record + record_capacity),
                                   load<std::uint64_t>(record + record_filled)});
    }
    requests.push_back(request);

    const Fault fault = std::exchange(next_fault, Fault::None);
    if (fault == Fault::Fail) return -EFAULT;
    // Taken while the request runs on `fd`, before anything is pinned through it.
    const DescriptorCloses::Stamp descriptor = DescriptorCloses::stamp(fd);

    // Each buffer's page run, and a window for each buffer to pin; nothing is pinned unless all are.
    struct Run {
        std::uint64_t first_page = 0;
        std::uint64_t pages = 0;
        std::optional<Slot> slot;
    };
    std::vector<Run> runs(request.count);
    const auto give_back = [&] {
        for (const Run& run : runs) {
            if (run.slot) release_slot(*run.slot);
        }
    };
    for (std::uint32_t i = 0; i < request.count; ++i) {
        const ReceivedRecord& asked = request.records[i];
        if (fault == Fault::ReportNone || asked.size == 0) continue;
        if (asked.address > std::numeric_limits<std::uint64_t>::max() - 2 * largest_buffer) {
            give_back();
            return -EFAULT;
        }
        runs[i].first_page = asked.address / page_size;
        runs[i].pages = (asked.address + std::min(asked.size, largest_buffer + 1) + page_size - 1) / page_size -
                        runs[i].first_page;
        if (runs[i].pages > largest_buffer / page_size) {
            give_back();
            return -ENOMEM;
        }
        runs[i].slot = claim_slot();
        if (!runs[i].slot) {
            give_back();
            return -ENOMEM;
        }
        if (const int refused = tie_to_open_file(fd, runs[i].slot->window); refused != 0) {
            give_back();
            return refused;
        }
    }

    for (std::uint32_t i = 0; i < request.count; ++i) {
        std::byte* record = records + i * record_size;
        const ReceivedRecord& asked = request.records[i];
        const Run& run = runs[i];
        auto* entries = reinterpret_cast<std::byte*>(load<std::uint64_t>(record + record_entries));
        if (!run.slot) {
            store<std::uint64_t>(record + record_filled, 0);
            continue;
        }
        const std::uint64_t physical_start = physical_base + (run.slot->window << window_shift);
        const std::uint64_t run_start = run.first_page * page_size;
        publish(*run.slot, {physical_start, run_start, run.pages * page_size, asked.kind, own_pid()});
        {
            std::lock_guard made_here_lock(made_here_mutex);
            made_here.insert_or_assign(run.slot->index, MadeHere{describes(run.slot->window), own_pid(), descriptor});
        }

        // Pieces end at multiples of max_entry_length in the buffer's page run.
        const std::uint64_t end = asked.address + asked.size;
        std::uint64_t filled = 0;
        std::uint64_t at = asked.address;
        while (at < end) {
            const std::uint64_t from_run_start = at - run_start;
            const std::uint64_t piece_end = std::min(end, run_start + (from_run_start / max_entry_length + 1) * max_entry_length);
            if (filled < asked.capacity) {
                store(entries + filled * entry_size, physical_start + from_run_start);
                store(entries + filled * entry_size + 8, piece_end - at);
            }
            ++filled;
            at = piece_end;
        }
        if (fault == Fault::Overfill) filled = asked.capacity + 1;
        store(record + record_filled, filled);
    }
    return 0;
}

std::vector<PinResponder::ReceivedRequest> PinResponder::received() const {
    std::lock_guard lock(mutex);
    return requests;
}

std::vector<PinResponder::Pinned> PinResponder::pinned() const {
    std::vector<Pinned> ranges;
    for (std::uint64_t index = 0; index < layout::pin_table_entries; ++index) {
        const std::uint64_t state =
            shared_word(table, index * layout::pin_table_entry_size + entry_state).load(std::memory_order_acquire);
        const std::optional<Pinned> range = read_slot(index, state);
        if (!range) continue;
        if (is_held(index, state, *range)) {
            ranges.push_back(*range);
        } else {
            forget(index, state);
        }
    }
    return ranges;
}

bool PinResponder::is_pinned(std::uint64_t physical, std::uint64_t length) const {
    const std::optional<Entry> found = entry_for(physical);
    if (!found || !contains(found->range, physical, length)) return false;
    if (is_held(found->index, found->state, found->range)) return true;
    forget(found->index, found->state);
    return false;
}

std::optional<std::byte*> PinResponder::to_virtual(std::uint64_t physical, std::uint64_t length) const {
    const std::optional<Entry> found = entry_for(physical);
    if (!found || found->range.pid != own_pid() || !contains(found->range, physical, length) ||
        !is_held(found->index, found->state, found->range)) {
        return std::nullopt;
    }
    return reinterpret_cast<std::byte*>(found->range.virtual_address + (physical - found->range.physical_address));
}

bool PinResponder::is_mapped(const std::byte* address, std::uint64_t length) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t first_page = start / page_size * page_size;
    const std::uintptr_t end = start + std::max<std::uint64_t>(length, 1);
    // msync fails with ENOMEM when part of the range is not mapped; MS_ASYNC does nothing else.
    return ::msync(reinterpret_cast<void*>(first_page), end - first_page, MS_ASYNC) == 0 || errno != ENOMEM;
}

}  // namespace vq::emu
