#pragma once
// What the stream benchmarks register: up to 1,023 incoming CPU streams of one card, stream i named
// "s<i>" and wired to port i, each over a page of host memory of its own that this process pinned on
// the card (its producer index in the same page, as a client may place it).

#include "service/api/stream_models.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/host_pages.hpp"

#include <fcntl.h>
#include <fmt/format.h>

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
    explicit PinnedPages(const std::filesystem::path& card_file) : memory_((max_streams + 1) * page_bytes) {
        const int fd = ::open(card_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + card_file.string());
        const auto pieces = hal::pin_buffers(fd, {{memory_.address(), memory_.size(), pin_kind_host}}).at(0);
        hal::driver_calls().close(fd);
        // The pages of one pinned run are contiguous in physical memory.
        first_physical_ = pieces.at(0).physical_address;
    }

    std::uint64_t physical_page(int index) const {
        return first_physical_ + static_cast<std::uint64_t>(index) * page_bytes;
    }

private:
    testing::HostPages memory_;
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
inline std::string wiring_body(int index) {
    return fmt::format(R"({{"streams":{{"{}":{}}}}})", stream_name(index), index);
}

// The stream routes' targets on one card, for the streams of process `pid`.
class StreamTargets {
public:
    StreamTargets(const std::string& serial, int pid) : streams_("/v1/streams/" + serial), pid_(pid) {}

    std::string register_target() const { return streams_ + "/register"; }
    std::string wire_target() const { return streams_ + "/wire"; }
    std::string unwire_target(int index) const { return fmt::format("{}/wire?name={}", streams_, stream_name(index)); }
    std::string unregister_target(int index) const {
        return fmt::format("{}/register?pid={}&name={}", streams_, pid_, stream_name(index));
    }

private:
    std::string streams_;
    int pid_;
};

}  // namespace vq::bench
