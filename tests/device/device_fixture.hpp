#pragma once
// Cards as the service holds them, on emulated cards: the hardware factory the tests hand to
// discovery, and a test with one device object built over the card's real factories.

#include "service/device/device_map.hpp"
#include "service/device/velna_device.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vq::testing {

// "write 0x204 = 0x0" entries of a card's access log, in order, without those of the BMC link and the
// QSPI window (0x100 to 0x127), whose command traffic the test does not spell out.
std::vector<std::string> writes_outside_periph(const std::vector<emu::RegisterEvent>& events);

class VelnaDeviceTest : public EmulatedCardTest {
protected:
    // Signature waits end only when notified: a cancellation that never notifies hangs the test.
    static constexpr std::chrono::milliseconds mgmt_poll = std::chrono::hours(10);

    void SetUp() override;
    // Fails the test when the card saw a fault (expect_no_card_faults), until the device was destroyed.
    void TearDown() override;

    std::unique_ptr<VelnaDevice> device;
    // Management streams made for the device, and waits for a signature begun on them.
    std::atomic<int> mgmt_streams{0};
    std::atomic<int> signature_waits{0};
};

}  // namespace vq::testing
