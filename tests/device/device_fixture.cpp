/*
 * Builds one device over an emulated card for each test and takes it down again, and reduces a
 * card's access log to the writes a test spells out. SetUp gives the device a stream factory that
 * captures the fixture and counts into its members, so TearDown destroys the device while those
 * still exist.
 */
#include "tests/device/device_fixture.hpp"

#include "service/stream/mgmt_stream.hpp"
#include "tests/support/card_memory_fixture.hpp"
#include "tests/support/register_events.hpp"
#include "tests/support/watched_mgmt_stream.hpp"

#include <gmock/gmock.h>

namespace vq::testing {

std::vector<std::string> writes_outside_periph(const std::vector<emu::RegisterEvent>& events) {
    std::vector<emu::RegisterEvent> kept;
    for (const auto& event : events) {
        // The upper bound is exclusive: a write at 0x124 is dropped, one at 0x128 is kept.
        const bool periph = event.offset >= 0x100 && event.offset < 0x128;
        if (event.kind == emu::RegisterEvent::Kind::Write && !periph) kept.push_back(event);
    }
    return describe(kept);
}

void VelnaDeviceTest::SetUp() {
    EmulatedCardTest::SetUp();
    MgmtStreamFactory mgmt_factory = [this](const std::string& path, DeviceMemoryManager& memory) {
        ++mgmt_streams;
        return std::make_unique<WatchedMgmtStream>(std::make_unique<MgmtStream>(path, memory, mgmt_poll, 1000),
                                                   signature_waits);
    };
    device = std::make_unique<VelnaDevice>(make_velna_hal(open_node()), node.string(), 0, std::move(mgmt_factory),
                                           make_default_memories);
    // Drops what the construction logged, so that a test's log starts with its own accesses.
    card->registers().clear_log();
}

void VelnaDeviceTest::TearDown() {
    // The device's own teardown included: it must not leave the card aimed at pages it has released.
    device.reset();
    expect_no_card_faults(*card);
    EmulatedCardTest::TearDown();
}

}  // namespace vq::testing
