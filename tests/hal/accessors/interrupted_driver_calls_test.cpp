// A driver that sleeps interruptibly fails a request with EINTR when a signal reaches the calling
// thread first. Here every request's first attempt is cut short that way, in front of the emulated
// card: each request the service makes must still reach the card, once, and succeed.

#include "service/hal/accessors/driver_accessor.hpp"
#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"
#include "service/hal/accessors/mmap_region.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace vq {
namespace {

using emu::RegisterEvent;
using registers::internal::IOCTLAccessor;
using ::testing::ElementsAre;

// The emulator's table, which answers once the interruption has been given.
hal::DriverCalls card_calls{};
int interruptions = 0;
bool interrupt_next = true;

// True when this attempt is the one a signal cuts short: every other attempt, the first of each request.
bool interrupted() {
    if (!std::exchange(interrupt_next, false)) {
        interrupt_next = true;
        return false;
    }
    ++interruptions;
    errno = EINTR;
    return true;
}

int interrupted_ioctl(int fd, unsigned long request, void* argument) {
    return interrupted() ? -1 : card_calls.ioctl(fd, request, argument);
}

void* interrupted_map(std::uint64_t length, int protection, int fd, std::int64_t offset) {
    return interrupted() ? MAP_FAILED : card_calls.map(length, protection, fd, offset);
}

class InterruptedDriverCallsTest : public testing::EmulatedCardTest {
protected:
    void SetUp() override {
        EmulatedCardTest::SetUp();
        card_calls = hal::driver_calls();
        hal::DriverCalls calls = card_calls;
        calls.ioctl = &interrupted_ioctl;
        calls.map = &interrupted_map;
        hal::install_driver_calls(calls);
        interruptions = 0;
        interrupt_next = true;
    }
    void TearDown() override {
        hal::install_driver_calls(card_calls);
        EmulatedCardTest::TearDown();
    }
};

struct Request {
    std::string name;
    // Makes the request on the card; throws when it fails.
    std::function<void()> make;
};

TEST_F(InterruptedDriverCallsTest, EachRequestCutShortBySignalIsMadeAgainAndSucceeds) {
    const std::array<Request, 5> requests{{
        {"register writes",
         [this] {
             IOCTLAccessor(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER, fd).write(0x100, {7, 8});
             EXPECT_THAT(card->registers().log(),
                         ElementsAre(RegisterEvent::write(0x100, 7), RegisterEvent::write(0x104, 8)));
         }},
        {"register reads",
         [this] {
             card->registers().poke(0x200, 0xC0FFEE);
             EXPECT_EQ(IOCTLAccessor(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER, fd)
                           .read(0x200, 2),
                       (std::vector<std::uint32_t>{0xC0FFEE, 0}));
         }},
        {"pin",
         [this] {
             void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             ASSERT_NE(page, MAP_FAILED);
             const auto pinned = hal::pin_buffers(fd, {{page, 4096, pin_kind_host}});
             ASSERT_EQ(pinned.size(), 1u);
             ASSERT_EQ(pinned[0].size(), 1u);
             EXPECT_TRUE(card->pins().is_pinned(pinned[0][0].physical_address, 4096));
             EXPECT_EQ(card->pins().received().size(), 1u);
             ::munmap(page, 4096);
         }},
        {"BAR window map",
         [this] {
             auto device = hal::make_driver_accessor(open_node());
             auto window = device->map_region(0x1000, PROT_READ | PROT_WRITE, 0xC40000);
             const std::array<std::byte, 4> word{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
             window.write(0, word);
             std::array<std::byte, 4> back{};
             window.read(0, back);
             EXPECT_EQ(back, word);
         }},
        {"doorbell map",
         [this] {
             const MmapRegion doorbell(fd, 4096, 0);
             EXPECT_NE(doorbell.get_address(), nullptr);
         }},
    }};
    for (const Request& request : requests) {
        SCOPED_TRACE(request.name);
        card->registers().clear_log();
        interruptions = 0;
        interrupt_next = true;
        EXPECT_NO_THROW(request.make());
        // The request met the signal on its way: it went through the driver's table.
        EXPECT_GE(interruptions, 1);
    }
}

}  // namespace
}  // namespace vq
