// A card that the emulator forgets while a driver request is being answered, or while a window of it is
// mapped, stays alive until that request or window lets it go: nothing reads a freed card.

#include "emu/card_layout.hpp"
#include "emu/register_block.hpp"
#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/driver_calls.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace vq {
namespace {

using namespace std::chrono_literals;

// Holds a read of one register until the test lets it go, so that the card can be removed while the
// request is inside it.
class HeldRead final : public emu::RegisterModel {
public:
    static constexpr std::uint64_t offset = 0x7F0;
    static constexpr std::uint32_t word = 0x5A5A5A5A;

    std::optional<std::uint32_t> on_read(std::uint64_t at) override {
        if (at != offset) return std::nullopt;
        entered.set_value();
        // Bounded, so that a test gone wrong fails instead of hanging.
        let_go.wait_for(30s);
        return word;
    }
    void on_write(std::uint64_t, std::uint32_t) override {}

    std::promise<void> entered;
    std::shared_future<void> let_go;
};

class CardOwnershipTest : public testing::EmulatedCardTest {};

TEST_F(CardOwnershipTest, ARequestInFlightKeepsItsCardWhenAnotherThreadRemovesIt) {
    HeldRead held;
    std::promise<void> let_go;
    held.let_go = let_go.get_future().share();
    card->registers().add_model(held);
    const std::future<void> inside = held.entered.get_future();

    hal::RegisterIoctlArgs argument{hal::register_block_base + HeldRead::offset, 0};
    std::future<int> answered = std::async(std::launch::async, [&] {
        return hal::driver_calls().ioctl(fd, hal::READ_REGISTER, &argument);
    });
    ASSERT_EQ(inside.wait_for(30s), std::future_status::ready);
    emu::Emulator::instance().remove_card(node);
    card = nullptr;
    let_go.set_value();

    // The rest of the request (its log entry, its time) lands on the card it started on.
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answered.get(), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(argument.value), HeldRead::word);
    // The descriptor names no card now: the next request gets the system's answer.
    EXPECT_EQ(hal::driver_calls().ioctl(fd, hal::READ_REGISTER, &argument), -1);
}

TEST_F(CardOwnershipTest, AMappedWindowHoldsItsCardUntilItIsLetGo) {
    std::weak_ptr<emu::EmulatedCard> watched = emu::Emulator::instance().find(fd);
    ASSERT_FALSE(watched.expired());
    std::shared_ptr<hal::ActiveWindow> window = hal::driver_calls().active_window(
        fd, static_cast<std::int64_t>(emu::layout::iic_window_offsets[0]), 0x1000);
    ASSERT_NE(window, nullptr);

    emu::Emulator::instance().remove_card(node);
    card = nullptr;
    EXPECT_FALSE(watched.expired());
    window.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vq
