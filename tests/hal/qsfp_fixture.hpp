#pragma once
// A test on an emulated card whose QSFP cages are reached through a driver accessor, as the card's
// hardware object reaches them.

#include "emu/axi_iic_core.hpp"
#include "emu/sff8636_module.hpp"
#include "service/hal/accessors/driver_accessor.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <chrono>
#include <memory>

namespace vq::testing {

class QsfpCardTest : public EmulatedCardTest {
protected:
    void SetUp() override;
    // Fails the test when a core saw a misuse, unless the test drove the bus into one on purpose.
    void TearDown() override;

    emu::AxiIicCore& core(unsigned cage) { return card->iic_core(cage); }
    emu::Sff8636Module& module(unsigned cage) { return card->qsfp_module(cage); }
    // Virtual time since the test began.
    std::chrono::nanoseconds elapsed() const;

    std::unique_ptr<hal::DriverAccessor> accessor;
    bool expect_clean_bus = true;

private:
    std::chrono::nanoseconds began{};
};

}  // namespace vq::testing
