#include "emu/dov_controller.hpp"

#include "service/hal/pin_buffers.hpp"
#include "tests/support/card_memory_fixture.hpp"

#include <sys/mman.h>

#include <gmock/gmock.h>

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace vq {
namespace {

using ::testing::HasSubstr;

constexpr std::uint64_t page = 4096;

// The message of the std::runtime_error that `call` throws.
template <class Call>
std::string failure_of(Call call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    ADD_FAILURE() << "no std::runtime_error";
    return {};
}

// Port 0 wired by hand, both directions, over three pages that the test owns and can unmap one by one
// while the card still runs on them: the incoming ring, its producer-index page and the outgoing page.
class DovControllerTest : public testing::CardMemoryTest {
protected:
    enum Page { incoming_ring, producer_index, outgoing_page };

    void SetUp() override {
        CardMemoryTest::SetUp();
        for (void*& at : pages) {
            at = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(at, MAP_FAILED);
        }
        const auto pinned = hal::pin_buffers(fd, {{pages[incoming_ring], page, pin_kind_host},
                                                  {pages[producer_index], page, pin_kind_host},
                                                  {pages[outgoing_page], page, pin_kind_host}});
        incoming = memory->wire(pinned.at(incoming_ring), pinned.at(producer_index).at(0).physical_address, 0,
                                {StreamDirection::INCOMING, 4, 64, page});
        outgoing = memory->wire(pinned.at(outgoing_page), 0, 0, {StreamDirection::OUTGOING, 4, 64, page});
    }

    void TearDown() override {
        memory->unwire(std::move(incoming), StreamDirection::INCOMING);
        memory->unwire(std::move(outgoing), StreamDirection::OUTGOING);
        for (void*& at : pages) unmap(at);
        CardMemoryTest::TearDown();
    }

    // Gives the page back to the system; port 0 keeps running on it.
    static void unmap(void*& at) {
        if (at != nullptr) ::munmap(at, page);
        at = nullptr;
    }

    emu::DovController& dov() { return card->dov_controller(); }

    std::array<void*, 3> pages{};
    Wire incoming;
    Wire outgoing;
};

// Each page is checked right after it goes: a later mapping at the same address would hide it.
TEST_F(DovControllerTest, NeverReachesPinnedPagesThatTheirOwnerUnmapped) {
    dov().send_signature(7);
    EXPECT_EQ(dov().collect_answers(), 0u);

    unmap(pages[producer_index]);
    EXPECT_THAT(failure_of([&] { dov().send_signature(8); }),
                HasSubstr("port 0's producer index is pinned memory that this process unmapped"));
    unmap(pages[incoming_ring]);
    EXPECT_THAT(failure_of([&] { dov().send_signature(8); }),
                HasSubstr("port 0's incoming ring is pinned memory that this process unmapped"));
    unmap(pages[outgoing_page]);
    EXPECT_THAT(failure_of([&] { dov().collect_answers(); }),
                HasSubstr("port 0's outgoing page is pinned memory that this process unmapped"));
    EXPECT_EQ(dov().packets_sent(), 1u);
}

}  // namespace
}  // namespace vq
