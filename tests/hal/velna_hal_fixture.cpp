#include "tests/hal/velna_hal_fixture.hpp"

#include "service/hal/card_factory.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace vq::testing {

void VelnaHalTest::SetUp() {
    EmulatedCardTest::SetUp();
    rebuild();
}

void VelnaHalTest::TearDown() {
    EXPECT_THAT(gt().faults(), ::testing::IsEmpty());
    EXPECT_THAT(card->iic_core(0).protocol_faults(), ::testing::IsEmpty());
    EXPECT_THAT(card->iic_core(1).protocol_faults(), ::testing::IsEmpty());
    hal.reset();
    EmulatedCardTest::TearDown();
}

VelnaHal& VelnaHalTest::rebuild() {
    hal.reset();
    hal = make_velna_hal(open_node());
    card->registers().clear_log();
    return *hal;
}

std::vector<std::string> VelnaHalTest::describe(const std::vector<emu::RegisterEvent>& events) {
    std::vector<std::string> texts;
    for (const auto& event : events) {
        switch (event.kind) {
            case emu::RegisterEvent::Kind::Read:
                texts.push_back(fmt::format("read 0x{:x} = 0x{:x}", event.offset, event.value));
                break;
            case emu::RegisterEvent::Kind::Write:
                texts.push_back(fmt::format("write 0x{:x} = 0x{:x}", event.offset, event.value));
                break;
            case emu::RegisterEvent::Kind::Sleep:
                texts.push_back(fmt::format(
                    "sleep {}us", std::chrono::duration_cast<std::chrono::microseconds>(event.duration).count()));
                break;
        }
    }
    return texts;
}

std::chrono::nanoseconds VelnaHalTest::virtual_now() const {
    return emu::Emulator::instance().virtual_clock().elapsed();
}

}  // namespace vq::testing
