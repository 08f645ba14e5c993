#pragma once
// What the stream benchmarks register: up to 1,023 incoming CPU streams of one card, stream i named
// "s<i>" and wired to port i, each over a page of host memory of its own that this process pinned on
// the card (its producer index in the same page, as a client may place it).

#include "service/api/stream_models.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vq::bench {

// Ports 1 to 1023 (port 0 carries the management stream).
inline constexpr int max_streams = 1023;
inline constexpr std::uint64_t page_bytes = 4096;

inline std::string stream_name(int index) { return fmt::format("s{}", index); }

// One page per stream, pinned in one request on the card's file (the emulator in this process answers
// it; the pinned ranges are kept in the card file, so a service in another process sees them too).
class PinnedPages {
public:
    explicit PinnedPages(const std::filesystem::path& card_file) {
        memory_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory_ == MAP_FAILED) throw std::runtime_error("cannot map the streams' pages");
        const int fd = ::open(card_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + card_file.string());
        const auto pieces = hal::pin_buffers(fd, {{memory_, bytes, pin_kind_host}}).at(0);
        hal::driver_calls().close(fd);
        // The pages of one pinned run are contiguous in physical memory.
        first_physical_ = pieces.at(0).physical_address;
    }
    ~PinnedPages() { ::munmap(memory_, bytes); }
    PinnedPages(const PinnedPages&) = delete;
    PinnedPages& operator=(const PinnedPages&) = delete;

    std::uint64_t physical_page(int index) const {
        return first_physical_ + static_cast<std::uint64_t>(index) * page_bytes;
    }

private:
    static constexpr std::uint64_t bytes = (max_streams + 1) * page_bytes;
    void* memory_ = nullptr;
    std::uint64_t first_physical_ = 0;
};

inline RegisterStream incoming_stream(std::uint64_t physical_page) {
    return RegisterStream{StreamDirection::INCOMING, DmaType::CPU, {{VariableType::INT, 4}},
                          DmaConfig{64, 64, page_bytes, {{physical_page, page_bytes}}, physical_page}};
}

// The registration of the one stream `index`, for process `pid`.
inline RegisterStreamRequest registration(int pid, int index, const PinnedPages& pages) {
    RegisterStreamRequest request{pid, {}};
    request.streams.emplace(stream_name(index), incoming_stream(pages.physical_page(index)));
    return request;
}

// The wiring body of the one stream `index`, to port `index`.
inline std::string wiring_body(int index) { return fmt::format(R"({{"streams":{{"s{}":{}}}}})", index, index); }

// The query that names the one stream `index`, after a route's own query (`pid=...&` or none).
inline std::string name_query(int index) { return fmt::format("name=s{}", index); }

}  // namespace vq::bench
