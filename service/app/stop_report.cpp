#include "service/app/stop_report.hpp"

#include <fmt/format.h>

namespace vq {

std::vector<std::string> stop_report(const DeviceManager& devices) {
    std::vector<std::string> lines;
    for (const DeviceManager::CardInUse& card : devices.cards_in_use()) {
        lines.push_back(card.activity.empty()
                            ? fmt::format("Stopping: finishing an operation on {}", card.serial)
                            : fmt::format("Stopping: finishing the {} of {}", card.activity, card.serial));
    }
    if (lines.empty()) lines.emplace_back("Stopping: nothing is in progress");
    return lines;
}

}  // namespace vq
