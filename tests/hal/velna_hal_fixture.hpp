#pragma once
// A test on an emulated card with the card's hardware object built as the service builds it, by the
// service's HAL factory on its own descriptor of the card's node.

#include "emu/gt_model.hpp"
#include "service/hal/velna_hal.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/register_events.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vq::testing {

class VelnaHalTest : public EmulatedCardTest {
protected:
    void SetUp() override;
    // Fails the test when the transceivers or an IIC core saw a misuse.
    void TearDown() override;

    // A new hardware object for the card (the previous one goes first), with the access log cleared
    // after its construction.
    VelnaHal& rebuild();

    emu::GtModel& gt() { return card->gt(); }
    std::vector<emu::RegisterEvent> events() const { return card->registers().log(); }
    static std::vector<std::string> describe(const std::vector<emu::RegisterEvent>& events) {
        return testing::describe(events);
    }
    std::chrono::nanoseconds virtual_now() const;

    std::unique_ptr<VelnaHal> hal;
};

}  // namespace vq::testing
