#include "service/app/stop_report.hpp"

#include "service/hal/clock.hpp"
#include "service/hal/flash/flash_work_time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace vq {
namespace {

// Rounded up, so that a bound stays one.
std::string whole_minutes(hal::Clock::duration length) {
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(length).count();
    return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

// How long the card's flash work may still take, as the stop line says it; empty when its flash is not
// being updated or compared.
std::string flash_work_left(const VelnaDevice& device) {
    const std::optional<VelnaHal::FlashWorkInProgress> in_progress = device.get_hal().get_flash_work_in_progress();
    if (!in_progress) return {};
    const hal::Clock::duration expected = hal::flash_work_time(in_progress->work).total();
    const hal::Clock::duration left = expected - (hal::clock().now() - in_progress->started);
    const std::string part = hal::part_size_name(in_progress->work.flash);
    if (left <= hal::Clock::duration::zero()) {
        return fmt::format(", which has taken longer than the {} expected ({} flash)", whole_minutes(expected), part);
    }
    return fmt::format(", which may take up to {} more ({} flash)", whole_minutes(left), part);
}

}  // namespace

std::vector<std::string> stop_report(const DeviceManager& devices) {
    std::vector<std::string> lines;
    for (const DeviceManager::CardInUse& card : devices.cards_in_use()) {
        if (card.activity.empty()) {
            lines.push_back(fmt::format("Stopping: finishing an operation on {}", card.serial));
            continue;
        }
        lines.push_back(fmt::format("Stopping: finishing the {} of {}{}", card.activity, card.serial,
                                    flash_work_left(devices.get_device(card.serial).second)));
    }
    if (lines.empty()) lines.emplace_back("Stopping: nothing is in progress");
    return lines;
}

}  // namespace vq
