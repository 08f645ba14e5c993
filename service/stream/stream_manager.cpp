/*
 * Admits, removes and checks the entries of one card's stream registry. Requests are read through
 * in full first, gathering problems by stream name, and `streams` is altered only when that map
 * stays empty. A DMA description is checked here on its way in; wire_entry later hands its sizes
 * and addresses to the memory manager with no checks of its own. A set `wire` marks a stream as
 * active, and removal goes through safe_unwire before the entry is erased.
 */
#include "service/stream/stream_manager.hpp"

#include "service/hal/dma_page.hpp"
#include "service/memory/dma_rules.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <variant>

namespace vq {
namespace {

// Both alternatives have a `buffer`, so one generic visitor serves either direction. The lambda's
// explicit return type matters: plain deduction would copy the vector, and the function would
// return a reference to a temporary. The result lives only as long as the entry's DMA description.
const std::vector<PhysicalEntry>& buffer_of(const StreamEntry& entry) {
    return std::visit([](const auto& dma) -> const std::vector<PhysicalEntry>& { return dma.buffer; }, entry.dma);
}

// Lengths are the client's numbers: an honest sum cannot overflow, a bogus one must not wrap round to
// a small value.
std::uint64_t pinned_bytes(const std::vector<PhysicalEntry>& buffer) {
    std::uint64_t sum = 0;
    for (const PhysicalEntry& chunk : buffer) {
        // The room left is compared before adding, since a sum that has wrapped can no longer be
        // told from a small one. With the sum 10 below the maximum and a length of 20, 20 > 10
        // pins the sum at the maximum, where adding would give 9. Once pinned, it stays there.
        sum = chunk.length > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                             : sum + chunk.length;
    }
    return sum;
}

// Every check is made and logs its own failure; true when all passed. Besides the sizes, the card
// needs whole pages where descriptors hold page numbers (an unaligned chunk or producer-index word
// would have the card write before it, into neighbouring memory), and at least one whole allocation
// of the ring in every chunk (a chunk count of zero cannot be described to the card).
bool dma_is_valid(const StreamEntry& entry) {
    bool valid = true;
    const std::uint64_t allocation = entry.allocation_size;
    // Kept for the per-chunk check at the end, which is skipped when the allocation size was
    // refused.
    const bool allocation_valid = is_valid_allocation_size(allocation);
    if (!allocation_valid) {
        SPDLOG_ERROR("Invalid allocation size: {}", allocation);
        valid = false;
    }
    if (!is_valid_packet_size(entry.packet_size, allocation)) {
        SPDLOG_ERROR("Invalid packet size: {}", entry.packet_size);
        valid = false;
    }
    if (entry.buffer_size == 0) {
        SPDLOG_ERROR("Empty buffer size");
        valid = false;
    }
    // A zero allocation must be kept out of the remainder, which is undefined for a zero divisor.
    // A zero buffer size passes here, as its remainder is 0, and is caught by the check before.
    if (allocation != 0 && entry.buffer_size % allocation != 0) {
        SPDLOG_ERROR("Buffer size is not a multiple of allocation size");
        valid = false;
    }
    const std::vector<PhysicalEntry>& buffer = buffer_of(entry);
    const std::uint64_t pinned = pinned_bytes(buffer);
    // More pinned memory than the ring needs is accepted. An empty chunk list sums to 0 and fails
    // here for a non-zero buffer size.
    if (pinned < entry.buffer_size) {
        SPDLOG_ERROR("Not enough pinned bytes, expected =<{} got {}", pinned, entry.buffer_size);
        valid = false;
    }
    // Only the first unaligned chunk is logged; one is enough to refuse the stream.
    if (const auto unaligned = std::ranges::find_if(
            buffer, [](const PhysicalEntry& chunk) { return !is_page_aligned(chunk.physical_address); });
        unaligned != buffer.end()) {
        SPDLOG_ERROR("Buffer chunk address {:#x} is not page-aligned", unaligned->physical_address);
        valid = false;
    }
    // Outgoing streams have no producer-index word: get_if gives null for them and the address is
    // not looked at.
    if (const auto* incoming = std::get_if<IncomingDma>(&entry.dma); incoming && !is_page_aligned(incoming->pi)) {
        SPDLOG_ERROR("Producer index address {:#x} is not page-aligned", incoming->pi);
        valid = false;
    }
    if (allocation_valid && entry.buffer_size != 0) {
        // Deals the ring out over the chunks in order. With an allocation of 4096 and a ring of
        // 8192, chunks of 4096 and 8192 pass: the first covers 4096, the second the remaining
        // 4096. A third chunk would cover 0 and be refused, so surplus memory may lie only at the
        // end of the last chunk.
        std::uint64_t uncovered = entry.buffer_size;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const std::uint64_t covered = std::min(buffer[i].length, uncovered);
            if (covered < allocation) {
                SPDLOG_ERROR("Buffer chunk {} holds less than one allocation", i);
                valid = false;
                break;
            }
            uncovered -= covered;
        }
    }
    return valid;
}

}  // namespace

// `mgmt_stream` stays null until initialize_mgmt runs, and sync_handshake throws until then.
StreamManager::StreamManager(DeviceMemoryManager& memory, std::string device_path, MgmtStreamFactory mgmt_factory)
    : mgmt_factory(std::move(mgmt_factory)), memory(memory), device_path(std::move(device_path)) {}

StreamManager::~StreamManager() = default;

const std::string& StreamManager::get_device_path() const noexcept { return device_path; }

// The map is keyed by std::string, so the view is copied for the lookup. The pointer survives
// later registrations, because map nodes do not move, but dangles once the stream is unregistered.
const StreamEntry* StreamManager::get_stream(std::string_view name) const {
    const auto found = streams.find(std::string(name));
    return found == streams.end() ? nullptr : &found->second;
}

// A live reference, not a snapshot: the caller must keep the card's lock while reading it.
const StreamRegistry& StreamManager::list_streams() const noexcept { return streams; }

bool StreamManager::has_active_streams() const {
    return std::ranges::any_of(streams, [](const auto& stream) { return stream.second.wire.has_value(); });
}

std::vector<std::string> StreamManager::distinct(const std::vector<std::string>& names) {
    std::vector<std::string> unique;
    // The views point into `names`, which does not change here. Views into `unique` could dangle
    // when that vector grows and moves its strings.
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names) {
        if (seen.insert(name).second) unique.push_back(name);
    }
    return unique;
}

StreamResult StreamManager::register_streams(StreamRegistry request) {
    StreamProblems problems;
    for (const auto& [name, entry] : request) {
        SPDLOG_INFO("Registering stream \"{}\" [{} - {}]", name, enum_name(entry.direction()),
                    enum_name(entry.dma_type));
        if (streams.contains(name)) {
            SPDLOG_ERROR("Duplicate stream registration: {}", name);
            record_problem(problems, name, StreamProblem::ALREADY_REGISTERED);
            // A taken name gets no DMA check; its first problem would be the one kept anyway.
            continue;
        }
        if (!dma_is_valid(entry)) {
            SPDLOG_ERROR("Invalid DMA type for stream {}", name);
            record_problem(problems, name, StreamProblem::INVALID_DMA);
        }
    }
    if (!problems.empty()) return std::unexpected(std::move(problems));

    // Taken before the merge, which empties `request`.
    const std::size_t count = request.size();
    // No name of the request is held, so every node moves over.
    streams.merge(request);
    SPDLOG_INFO("Registered {} streams", count);
    return {};
}

StreamResult StreamManager::unregister_streams(const std::vector<std::string>& requested) {
    // A repeated name would pass the check below twice, then be looked up again after its entry
    // was erased, and the end iterator would be dereferenced.
    const std::vector<std::string> names = distinct(requested);
    StreamProblems problems;
    for (const std::string& name : names) {
        if (!streams.contains(name)) {
            SPDLOG_ERROR("Stream \"{}\" is not registered", name);
            record_problem(problems, name, StreamProblem::NOT_REGISTERED);
        }
    }
    if (!problems.empty()) return std::unexpected(std::move(problems));

    for (const std::string& name : names) {
        const auto found = streams.find(name);
        StreamEntry& entry = found->second;
        SPDLOG_INFO("Unregistering stream \"{}\" [{} - {}]", name, enum_name(entry.direction()),
                    enum_name(entry.dma_type));
        // Must come before the erase, which alone would leave the descriptors and the port
        // reservation on the card. safe_unwire logs a failure instead of throwing, so a failing
        // card cannot stop the loop with half the names removed.
        if (entry.wire) safe_unwire(entry);
        streams.erase(found);
    }
    SPDLOG_INFO("Unregistered {} streams", names.size());
    return {};
}

StreamResult StreamManager::validate(const std::unordered_map<std::string, ValidateEntry>& request) const {
    SPDLOG_DEBUG("Validating {} streams", request.size());
    StreamProblems problems;
    for (const auto& [name, expected] : request) {
        SPDLOG_INFO("Validating stream {}", name);
        const auto found = streams.find(name);
        if (found == streams.end()) {
            record_problem(problems, name, StreamProblem::NOT_REGISTERED);
            continue;
        }
        const StreamEntry& registered = found->second;
        if (expected.direction != registered.direction()) {
            SPDLOG_ERROR("Stream {} has signature mismatch, expected direction: {}, got: {}", name,
                         enum_name(registered.direction()), enum_name(expected.direction));
            record_problem(problems, name, StreamProblem::SIGNATURE_MISMATCH);
        }
        if (expected.signature.size() != registered.signature.size()) {
            SPDLOG_ERROR("Stream {} has signature mismatch, expected size: {}, got: {}", name,
                         registered.signature.size(), expected.signature.size());
            record_problem(problems, name, StreamProblem::SIGNATURE_MISMATCH);
        }
        // With sizes 3 and 2, indices 0 and 1 are still compared, so the log also shows the first
        // differing variable. The recorded problem does not change.
        const std::size_t common = std::min(expected.signature.size(), registered.signature.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (expected.signature[i] != registered.signature[i]) {
                SPDLOG_ERROR("Stream {} has signature mismatch, signature[{}] expected: {}, got: {}", name, i,
                             registered.signature[i], expected.signature[i]);
                record_problem(problems, name, StreamProblem::SIGNATURE_MISMATCH);
                break;
            }
        }
    }
    if (!problems.empty()) {
        // Counts refused streams, not mismatches: a stream that differs in direction and size
        // counts once.
        SPDLOG_ERROR("Found {} problems while validating stream signatures", problems.size());
        return std::unexpected(std::move(problems));
    }
    SPDLOG_INFO("All {} streams have valid signatures", request.size());
    return {};
}

}  // namespace vq
