#include "emu/pin_responder.hpp"

#include "emu/card_layout.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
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
// Fake physical memory starts far above any user address a test is likely to see.
constexpr std::uint64_t first_physical_page = 0x40'0000'0000 / page_size;

// Header fields (shared between processes).
constexpr std::size_t header_next_page = 0;
constexpr std::size_t header_pinned_count = 8;

// Pin table entry fields; `valid` is written last so readers never see a half-written entry.
constexpr std::size_t entry_physical = 0;
constexpr std::size_t entry_virtual = 8;
constexpr std::size_t entry_length = 16;
constexpr std::size_t entry_kind = 24;
constexpr std::size_t entry_pid = 28;
constexpr std::size_t entry_valid = 32;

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
pid_t own_pid() {
    std::array<char, 32> link{};
    const ssize_t length = ::readlink("/proc/self", link.data(), link.size() - 1);
    pid_t pid = 0;
    if (length > 0 && std::from_chars(link.data(), link.data() + length, pid).ec == std::errc{} && pid > 0) return pid;
    return ::getpid();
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

}  // namespace

PinResponder::PinResponder(std::span<std::byte> header, std::span<std::byte> table) : header(header), table(table) {
    std::uint64_t expected = 0;
    shared_word(header, header_next_page).compare_exchange_strong(expected, first_physical_page);
}

void PinResponder::set_max_entry_length(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    max_entry_length = std::max<std::uint64_t>(page_size, bytes / page_size * page_size);
}

void PinResponder::inject(Fault fault) {
    std::lock_guard lock(mutex);
    next_fault = fault;
}

std::uint64_t PinResponder::reserve_pages(std::uint64_t pages) {
    return shared_word(header, header_next_page).fetch_add(pages + 1) * page_size;  // one page gap between buffers
}

void PinResponder::remember(const Pinned& range) {
    const std::uint64_t index = shared_word(header, header_pinned_count).fetch_add(1);
    if (index >= layout::pin_table_entries) return;  // table full: later checks treat the range as unpinned
    std::byte* entry = table.data() + index * layout::pin_table_entry_size;
    store(entry + entry_physical, range.physical_address);
    store(entry + entry_virtual, range.virtual_address);
    store(entry + entry_length, range.length);
    store(entry + entry_kind, range.kind);
    store(entry + entry_pid, static_cast<std::int32_t>(range.pid));
    shared_word(table, index * layout::pin_table_entry_size + entry_valid).store(1, std::memory_order_release);
}

int PinResponder::answer(void* argument) {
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

    for (std::uint32_t i = 0; i < request.count; ++i) {
        std::byte* record = records + i * record_size;
        const ReceivedRecord& asked = request.records[i];
        auto* entries = reinterpret_cast<std::byte*>(load<std::uint64_t>(record + record_entries));
        if (fault == Fault::ReportNone || asked.size == 0) {
            store<std::uint64_t>(record + record_filled, 0);
            continue;
        }
        const std::uint64_t first_page = asked.address / page_size;
        const std::uint64_t end = asked.address + asked.size;
        const std::uint64_t pages = (end + page_size - 1) / page_size - first_page;
        const std::uint64_t physical_base = reserve_pages(pages);
        remember({physical_base, first_page * page_size, pages * page_size, asked.kind, own_pid()});

        // Pieces end at multiples of max_entry_length in the buffer's page run.
        std::uint64_t filled = 0;
        std::uint64_t at = asked.address;
        while (at < end) {
            const std::uint64_t from_run_start = at - first_page * page_size;
            const std::uint64_t piece_end = std::min(end, first_page * page_size + (from_run_start / max_entry_length + 1) * max_entry_length);
            if (filled < asked.capacity) {
                store(entries + filled * entry_size, physical_base + from_run_start);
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
    const std::uint64_t count = std::min(shared_word(header, header_pinned_count).load(), layout::pin_table_entries);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::byte* entry = table.data() + i * layout::pin_table_entry_size;
        if (shared_word(table, i * layout::pin_table_entry_size + entry_valid).load(std::memory_order_acquire) == 0) {
            continue;
        }
        ranges.push_back({load<std::uint64_t>(entry + entry_physical), load<std::uint64_t>(entry + entry_virtual),
                          load<std::uint64_t>(entry + entry_length), load<std::uint32_t>(entry + entry_kind),
                          static_cast<pid_t>(load<std::int32_t>(entry + entry_pid))});
    }
    return ranges;
}

bool PinResponder::is_pinned(std::uint64_t physical, std::uint64_t length) const {
    for (const Pinned& range : pinned()) {
        if (physical >= range.physical_address && length <= range.length &&
            physical - range.physical_address <= range.length - length && !has_ended(range.pid)) {
            return true;
        }
    }
    return false;
}

std::optional<std::byte*> PinResponder::to_virtual(std::uint64_t physical, std::uint64_t length) const {
    const pid_t self = own_pid();
    for (const Pinned& range : pinned()) {
        if (range.pid == self && physical >= range.physical_address && length <= range.length &&
            physical - range.physical_address <= range.length - length) {
            return reinterpret_cast<std::byte*>(range.virtual_address + (physical - range.physical_address));
        }
    }
    return std::nullopt;
}

bool PinResponder::is_mapped(const std::byte* address, std::uint64_t length) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t first_page = start / page_size * page_size;
    const std::uintptr_t end = start + std::max<std::uint64_t>(length, 1);
    // msync fails with ENOMEM when part of the range is not mapped; MS_ASYNC does nothing else.
    return ::msync(reinterpret_cast<void*>(first_page), end - first_page, MS_ASYNC) == 0 || errno != ENOMEM;
}

}  // namespace vq::emu
