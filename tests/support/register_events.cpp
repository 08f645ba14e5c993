/*
 * Renders events one by one in their given order, with the kind deciding which fields are read:
 * offset and value for an access, duration for a sleep.
 */
#include "tests/support/register_events.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vq::testing {

std::vector<std::string> describe(const std::vector<emu::RegisterEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) {
        // There is no default case, so an event of another kind would add no text.
        switch (event.kind) {
            case emu::RegisterEvent::Kind::Read:
                texts.push_back(fmt::format("read 0x{:x} = 0x{:x}", event.offset, event.value));
                break;
            case emu::RegisterEvent::Kind::Write:
                texts.push_back(fmt::format("write 0x{:x} = 0x{:x}", event.offset, event.value));
                break;
            case emu::RegisterEvent::Kind::Sleep:
                // The cast drops any fraction of a microsecond.
                texts.push_back(fmt::format(
                    "sleep {}us", std::chrono::duration_cast<std::chrono::microseconds>(event.duration).count()));
                break;
        }
    }
    return texts;
}

}  // namespace vq::testing
