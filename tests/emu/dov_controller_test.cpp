#include "emu/dov_controller.hpp"

#include "emu/far_end.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/card_memory_fixture.hpp"

#include <sys/mman.h>

#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

using emu::DovController;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
        outgoing_entries = pinned.at(outgoing_page);
        wire_outgoing();
    }

    void wire_outgoing() { outgoing = memory->wire(outgoing_entries, 0, 0, {StreamDirection::OUTGOING, 4, 64, page}); }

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

    // What the service does to answer: a word in the outgoing page, then maybe the doorbell.
    void write_answer(std::uint64_t offset, std::uint32_t value) {
        *reinterpret_cast<std::uint32_t*>(static_cast<std::byte*>(pages[outgoing_page]) + offset) = value;
    }
    void ring_doorbell(std::uint32_t value = emu::DovController::doorbell_ring) {
        std::memcpy(card->file().region(0, sizeof value).data(), &value, sizeof value);
    }

    std::array<void*, 3> pages{};
    std::vector<PhysicalEntry> outgoing_entries;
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

TEST_F(DovControllerTest, TakesEachAnswerOnItsRingFourBytesAfterTheLastAndWraps) {
    for (std::uint32_t answer = 0; answer < 65; ++answer) {
        write_answer(4 * (answer % 64), DovController::acknowledgement);
        ring_doorbell();
        EXPECT_EQ(dov().collect_answers(), 1u);
    }
    const auto answers = dov().answers();
    ASSERT_EQ(answers.size(), 65u);
    EXPECT_EQ(answers[1], (DovController::Answer{4, 1}));
    EXPECT_EQ(answers[63], (DovController::Answer{252, 1}));
    EXPECT_EQ(answers[64], (DovController::Answer{0, 1}));
    EXPECT_EQ(dov().doorbell_rings(), 65u);
    EXPECT_THAT(dov().violations(), IsEmpty());
}

struct StrayAnswer {
    std::string name;
    std::uint64_t offset;
    std::uint32_t doorbell;  // 0: not rung
    std::vector<std::string> violations;
};

// The service writes its answer, then rings: a collection between the two leaves the answer for the
// ring, however strict the grace and however many collections come before the ring within it.
TEST_F(DovControllerTest, AnAnswerWhoseRingComesAfterACollectionIsTakenOnTheRing) {
    dov().set_ring_grace(std::chrono::steady_clock::duration::zero());
    write_answer(0, DovController::acknowledgement);
    EXPECT_EQ(dov().collect_answers(), 0u);
    ring_doorbell();
    EXPECT_EQ(dov().collect_answers(), 1u);

    dov().set_ring_grace(std::chrono::hours(1));
    write_answer(4, DovController::acknowledgement);
    for (int collection = 0; collection < 10; ++collection) EXPECT_EQ(dov().collect_answers(), 0u);
    ring_doorbell();
    // Asked for before the collection that takes it, the rung answer is no violation.
    EXPECT_THAT(dov().violations(), IsEmpty());
    EXPECT_EQ(dov().collect_answers(), 1u);

    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, 1}, DovController::Answer{4, 1}));
    EXPECT_THAT(dov().violations(), IsEmpty());
}

// An answer that no ring follows is found once its grace is over, at the next collection.
TEST_F(DovControllerTest, AnAnswerThatNoRingFollowsIsAViolationOnceItsGraceIsOver) {
    dov().set_ring_grace(std::chrono::milliseconds(1));
    write_answer(0, DovController::acknowledgement);
    EXPECT_EQ(dov().collect_answers(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dov().collect_answers(), 0u);
    EXPECT_THAT(dov().violations(),
                ElementsAre("answer 0x1 at offset 0 of port 0's outgoing page without a doorbell ring"));
    dov().clear_violations();
    // Cleared: a late ring finds nothing to take.
    ring_doorbell();
    EXPECT_EQ(dov().collect_answers(), 0u);
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, 0}));
}

// The grace is for a running service's collections: at the end an answer that still waits for its
// ring will never be taken, however short the wait. Each end flags it at once, whatever the clock says,
// and hands it to the reporter (the service's log) too. The end looks where the consumer stands, here
// past the ring's first place after one answer taken.
TEST_F(DovControllerTest, AnAnswerStillWaitingForItsRingAtTheEndIsAViolation) {
    dov().set_ring_grace(std::chrono::hours(1));
    write_answer(0, DovController::acknowledgement);
    ring_doorbell();
    ASSERT_EQ(dov().collect_answers(), 1u);
    std::vector<std::string> reported;
    dov().report_violations_to([&](const std::string& violation) { reported.push_back(violation); });
    struct End {
        const char* name;
        std::function<void()> comes;
    };
    const std::vector<End> ends{
        {"the violations are asked for", [&] { dov().violations(); }},
        {"the far end stops", [&] { const emu::FarEnd far_end(card->shared_from_this()); }},
        // Last: a ring taken up anew may count its answers from its first place again.
        {"port 0's outgoing ring is taken up anew",
         [&] {
             memory->unwire(std::move(outgoing), StreamDirection::OUTGOING);
             wire_outgoing();
         }},
    };
    const std::string unrung = "answer 0x1 at offset 4 of port 0's outgoing page without a doorbell ring";
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        reported.clear();
        write_answer(4, DovController::acknowledgement);
        EXPECT_EQ(dov().collect_answers(), 0u);
        end.comes();
        EXPECT_THAT(reported, ElementsAre(unrung));
        // Found once: the word is cleared.
        EXPECT_THAT(dov().violations(), ElementsAre(unrung));
        dov().clear_violations();
    }
    dov().report_violations_to(nullptr);
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, 1}));
}

TEST_F(DovControllerTest, AnAnswerTheCardWouldNotTakeIsAViolation) {
    // Each case is collected twice, so that an un-rung answer is past its (zero) grace at the second.
    dov().set_ring_grace(std::chrono::steady_clock::duration::zero());
    // In order on one ring: the second case's ring moves the consumer on to offset 4.
    const std::vector<StrayAnswer> cases{
        {"no ring", 0, 0, {"answer 0x1 at offset 0 of port 0's outgoing page without a doorbell ring"}},
        {"one entry on instead of four bytes", 64, DovController::doorbell_ring,
         {"word 0x1 at offset 64 of port 0's outgoing page, where the card takes no answer (the next is at "
          "offset 4)"}},
        {"another doorbell value", 4, 1,
         {"port 0's doorbell written with 0x1",
          "answer 0x1 at offset 4 of port 0's outgoing page without a doorbell ring"}},
    };
    for (const StrayAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        write_answer(c.offset, DovController::acknowledgement);
        if (c.doorbell != 0) ring_doorbell(c.doorbell);
        EXPECT_EQ(dov().collect_answers(), 0u);
        EXPECT_EQ(dov().collect_answers(), 0u);
        EXPECT_EQ(dov().violations(), c.violations);
        dov().clear_violations();
    }
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, 0}));
    EXPECT_EQ(dov().acknowledgements(), 0u);
}

}  // namespace
}  // namespace vq
