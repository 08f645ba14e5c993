#include "emu/far_end.hpp"

#include "emu/chip_description.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vq::emu {

FarEnd::FarEnd(std::shared_ptr<EmulatedCard> card)
    : card(std::move(card)),
      description_path(chip_description_path(this->card->path())),
      thread([this](std::stop_token stop) { run(stop); }) {}

FarEnd::~FarEnd() {
    thread.request_stop();
    thread.join();
    // The far end's last look: an answer still waiting for its ring will never be taken.
    card->dov_controller().check_unrung_answer();
}

void FarEnd::run(const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
        poll();
        wake.wait_for(lock, stop, poll_interval, [] { return false; });
    }
}

void FarEnd::load_description() {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(description_path, error);
    if (error) {
        loaded_at.reset();
        signature.reset();
        return;
    }
    if (loaded_at == written) return;
    loaded_at = written;
    try {
        signature = ChipDescription::read(description_path).signature();
        announce = true;
        SPDLOG_INFO("Emulated DOV controller of {}: program loaded from {}, signature {}", card->path().string(),
                    description_path.string(), *signature);
    } catch (const std::exception& failure) {
        signature.reset();
        SPDLOG_WARN("Emulated DOV controller of {}: {}", card->path().string(), failure.what());
    }
}

void FarEnd::poll() {
    load_description();

    const auto ring = card->stream_machines().incoming(DovController::management_port);
    const std::uint64_t address =
        ring && !ring->chunks.empty() ? ring->chunks.front().physical_address : std::uint64_t{0};
    if (address != ring_address) {
        // A new management stream starts counting afresh and waits for an announcement.
        ring_address = address;
        announce = address != 0;
    }

    DovController& controller = card->dov_controller();
    try {
        if (controller.collect_answers() > 0) announce = true;
    } catch (const std::runtime_error&) {
        // No outgoing ring on port 0 yet: nothing to collect.
    }
    if (announce && signature && ring_address != 0) {
        try {
            controller.send_signature(*signature);
            announce = false;
        } catch (const std::runtime_error&) {
            // The ring is not usable yet; the next poll tries again.
        }
    }
}

}  // namespace vq::emu
