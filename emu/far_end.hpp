#pragma once
// The far end of an emulated card's port 0 while a service runs on the card: its DOV controller
// announces the signature of the program in the card's chip description whenever there is something
// to announce (the description was written or changed, the management ring was taken up anew, or the
// service acknowledged the previous announcement, so that the next synchronisation finds one), and
// takes the service's answers. Without a chip description it sends nothing.
//
// The far end holds its card until its thread has stopped: the card outlives the emulator's knowing it.
// When it stops, an answer that still waits for its doorbell ring is a violation (DovController).

#include "emu/emulated_card.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace vq::emu {

class FarEnd {
public:
    static constexpr std::chrono::milliseconds poll_interval{20};

    explicit FarEnd(std::shared_ptr<EmulatedCard> card);
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;
    ~FarEnd();

private:
    void run(const std::stop_token& stop);
    void poll();
    void load_description();

    std::shared_ptr<EmulatedCard> card;
    std::filesystem::path description_path;
    std::optional<std::filesystem::file_time_type> loaded_at;
    std::optional<std::uint32_t> signature;
    std::uint64_t ring_address = 0;
    bool announce = false;
    std::jthread thread;  // last: it uses everything above
};

}  // namespace vq::emu
