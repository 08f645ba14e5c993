#include "service/stream/stream_manager.hpp"

#include "emu/emulator.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "service/memory/mgmt_stream_error.hpp"
#include "service/stream/signature_mismatch_error.hpp"
#include "tests/stream/stream_manager_fixture.hpp"
#include "tests/support/far_end_signature.hpp"
#include "tests/support/thrown_message.hpp"
#include "tests/support/watched_mgmt_stream.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using emu::DovController;
using testing::far_end_signature;
using testing::WatchedMgmtStream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int client = 4242;
constexpr int other_client = 4343;
const std::string serial = "VELNA-0a0b0c";

// A poll longer than any test, so that only a notification ends the wait: an abort or a reset that
// never notifies hangs its test until ctest's time-out instead of passing at the next poll.
constexpr std::chrono::milliseconds notified_only_poll = std::chrono::hours(10);
constexpr std::uint32_t notified_only_polls = 1000;
// A signature's arrival wakes nobody: a test where one arrives during the wait needs short polls.
constexpr std::chrono::milliseconds packet_poll = 10ms;
constexpr std::uint32_t packet_polls = 3000;

// The canonical text of the streams that wire_three_streams wires.
const std::string three_streams_text = "d2h3__d2h7_b1_f8_h2d2_i4";

// The messages of the test failures that `check` records, which are kept from the test's own.
std::vector<std::string> failures_of(const std::function<void()>& check) {
    ::testing::TestPartResultArray results;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) messages.emplace_back(results.GetTestPartResult(i).message());
    return messages;
}

// The message of the MgmtStreamError that `call` throws.
std::string mgmt_error_of(const std::function<void()>& call) { return testing::thrown_message<MgmtStreamError>(call); }

class StreamSyncTest : public testing::StreamManagerTest {
protected:
    void SetUp() override {
        StreamManagerTest::SetUp();
        use_polling(notified_only_poll, notified_only_polls);
    }

    // The management stream unwires port 0 when it goes, which needs the card still in place.
    void TearDown() override {
        manager.reset();
        StreamManagerTest::TearDown();
    }

    // A fresh manager whose management streams poll as given.
    void use_polling(std::chrono::milliseconds interval, std::uint32_t polls) {
        manager = std::make_unique<StreamManager>(
            *memory, node.string(), [this, interval, polls](const std::string& path, DeviceMemoryManager& memory) {
                ++streams_made;
                return std::make_unique<WatchedMgmtStream>(std::make_unique<MgmtStream>(path, memory, interval, polls),
                                                           waits, &gates);
            });
    }

    // Three streams: incoming on ports 3 and 7, outgoing on port 2.
    void wire_three_streams() {
        StreamRegistry request;
        request.emplace("d2h3", incoming(4096, {}));
        request.emplace("d2h7", incoming(4096, {{VariableType::BOOL, 1}, {VariableType::REAL, 8}}));
        request.emplace("h2d2", outgoing(4096, {{VariableType::INT, 4}}));
        register_streams(std::move(request));
        ASSERT_TRUE(manager->wire_streams({{"d2h3", 3}, {"d2h7", 7}, {"h2d2", 2}}).has_value());
    }

    std::future<void> sync_in_background(std::uint32_t expected, int pid) {
        return std::async(std::launch::async,
                          [this, expected, pid] { manager->sync_handshake(expected, serial, pid); });
    }

    // Returns once the `count`th wait for a signature has begun, or `sync` has ended without it.
    void await_wait(int count, const std::future<void>& sync) {
        while (waits.load() < count && sync.wait_for(1ms) != std::future_status::ready) {
        }
    }

    // The far end sends its signature and the service acknowledges it: one answer where the card takes
    // the next one, and one doorbell ring. The packet goes first, so that no poll is needed to see it.
    void expect_synchronised(std::uint32_t signature, int pid) {
        const std::size_t rings = dov().doorbell_rings();
        dov().send_signature(signature);
        EXPECT_NO_THROW(manager->sync_handshake(signature, serial, pid));
        EXPECT_EQ(dov().collect_answers(), 1u);
        EXPECT_EQ(dov().doorbell_rings(), rings + 1);
        EXPECT_THAT(dov().violations(), IsEmpty());
    }

    DovController& dov() { return card->dov_controller(); }

    // The doorbell word as the card sees it: the test holds a ring back, or loses it.
    void set_doorbell(std::uint32_t value) {
        std::memcpy(card->file().region(0, sizeof value).data(), &value, sizeof value);
    }

    std::atomic<int> waits{0};
    testing::MgmtStreamGates gates;
    int streams_made = 0;
};

TEST_F(StreamSyncTest, TheWholeChainSynchronisesWithExactlyOneAcknowledgement) {
    manager = std::make_unique<StreamManager>(*memory, node.string(), make_mgmt_stream);
    manager->initialize_mgmt();
    wire_three_streams();
    StreamRegistry spare;
    spare.emplace("spare", incoming());
    register_streams(std::move(spare));

    const std::uint32_t expected = far_end_signature(three_streams_text);
    // Unknown names and streams that are not wired are no part of it, and the order does not matter.
    EXPECT_EQ(manager->compute_signature({"h2d2", "spare", "d2h7", "ghost", "d2h3"}), expected);

    // The far end's packet may arrive before the service waits for it.
    dov().send_signature(expected);
    manager->sync_handshake(expected, serial, client);

    EXPECT_EQ(dov().collect_answers(), 1u);
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, DovController::acknowledgement}));
    EXPECT_EQ(dov().doorbell_rings(), 1u);
    EXPECT_EQ(dov().packets_sent(), 1u);
}

TEST_F(StreamSyncTest, WithoutWiredStreamsTheSignatureIsThatOfTheEmptyText) {
    StreamRegistry request;
    request.emplace("unwired", incoming());
    register_streams(std::move(request));
    EXPECT_EQ(manager->compute_signature({"unwired", "ghost"}), far_end_signature(""));
    EXPECT_EQ(manager->compute_signature({}), 0xE3B0C442u);
}

TEST_F(StreamSyncTest, ASignatureThatArrivesDuringTheWaitIsAcknowledged) {
    use_polling(packet_poll, packet_polls);
    manager->initialize_mgmt();
    wire_three_streams();
    const std::uint32_t expected = manager->compute_signature({"d2h3", "d2h7", "h2d2"});
    auto synced = sync_in_background(expected, client);
    await_wait(1, synced);
    // Another client's death leaves the waiting synchronisation alone.
    manager->abort_sync(other_client);
    dov().send_signature(expected);
    EXPECT_NO_THROW(synced.get());
    EXPECT_EQ(dov().collect_answers(), 1u);
    EXPECT_EQ(dov().doorbell_rings(), 1u);
}

TEST_F(StreamSyncTest, ADifferentSignatureIsAMismatchAndIsNotAcknowledged) {
    manager->initialize_mgmt();
    wire_three_streams();
    const std::uint32_t expected = far_end_signature(three_streams_text);
    const std::uint32_t received = far_end_signature("d2h3__d2h7_b1_f8_h2d2_i8");
    dov().send_signature(received);
    try {
        manager->sync_handshake(expected, serial, client);
        ADD_FAILURE() << "synchronised";
    } catch (const SignatureMismatchError& error) {
        EXPECT_EQ(error.what(), fmt::format("Chip signature mismatch [expected: {}, got {}] for pid {} on {}", expected,
                                            received, client, serial));
        EXPECT_EQ(error.get_status(), 409);
        EXPECT_EQ(error.get_error_title(), "Signature mismatch");
    }
    EXPECT_EQ(dov().collect_answers(), 0u);
    EXPECT_THAT(dov().answers(), IsEmpty());
    EXPECT_EQ(dov().doorbell_rings(), 0u);

    // The handshake ended: the card can synchronise again.
    expect_synchronised(expected, client);
}

TEST_F(StreamSyncTest, AClientThatDiesWhileWaitingHasItsSyncAborted) {
    manager->initialize_mgmt();
    auto synced = sync_in_background(1, client);
    await_wait(1, synced);
    manager->abort_sync(client);
    EXPECT_EQ(mgmt_error_of([&] { synced.get(); }), "Sync aborted: the client process exited");
    EXPECT_EQ(dov().collect_answers(), 0u);

    // Another client synchronises on the same management stream.
    expect_synchronised(2, other_client);
    EXPECT_EQ(streams_made, 1);
}

// A stop of the service ends the waiting synchronisation whoever waits, and every later one at once,
// also on a management stream that a reset makes afterwards.
TEST_F(StreamSyncTest, AStopEndsTheWaitingSyncAndRefusesEveryLaterOne) {
    manager->initialize_mgmt();
    auto synced = sync_in_background(1, client);
    await_wait(1, synced);
    manager->abort_every_sync();
    EXPECT_EQ(mgmt_error_of([&] { synced.get(); }), "Sync aborted: the service is stopping");

    dov().send_signature(2);
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(2, serial, other_client); }),
              "Sync aborted: the service is stopping");
    manager->initialize_mgmt();
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(2, serial, other_client); }),
              "Sync aborted: the service is stopping");
    EXPECT_EQ(dov().collect_answers(), 0u);
    EXPECT_EQ(waits.load(), 1);
}

TEST_F(StreamSyncTest, AResetEndsAWaitingSyncAndTheNextRunsOnAFreshStream) {
    manager->initialize_mgmt();
    auto synced = sync_in_background(1, client);
    await_wait(1, synced);
    manager->initialize_mgmt();
    EXPECT_EQ(mgmt_error_of([&] { synced.get(); }), "Sync cancelled by a device reset");
    EXPECT_EQ(streams_made, 2);

    // The far end finds the new ring, whose producer index starts again from 0.
    expect_synchronised(3, client);
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, DovController::acknowledgement}));
}

// The card is reset after the service received the far end's signature and before it answered: the
// gate lets the reset in there. The answer belongs to the stream that received the signature, not to
// the one the reset makes; the reset takes effect once the synchronisation is done.
TEST_F(StreamSyncTest, AResetBetweenTheSignatureAndTheAnswerLeavesTheAnswerOnItsOwnStream) {
    manager->initialize_mgmt();
    std::future<void> reset;
    // One reset only. The future cannot tell: get() below leaves it invalid, and the synchronisation
    // after it would start a second reset that replaces the stream while the test collects its answer.
    bool reset_begun = false;
    gates.after_signature = [&](std::unique_lock<std::mutex>& lock) {
        if (reset_begun) return;
        reset_begun = true;
        lock.unlock();
        reset = std::async(std::launch::async, [&] { manager->initialize_mgmt(); });
        // Until the reset has begun to cancel, or has ended without waiting for this synchronisation.
        while (gates.cancellations.load() == 0 && reset.wait_for(1ms) != std::future_status::ready) {
        }
        lock.lock();
    };
    // The card takes each answer as its doorbell rings, before anything else can change port 0.
    std::size_t taken = 0;
    gates.after_answer = [&] { taken += dov().collect_answers(); };

    dov().send_signature(5);
    EXPECT_NO_THROW(manager->sync_handshake(5, serial, client));
    reset.get();
    EXPECT_EQ(taken, 1u);
    EXPECT_EQ(dov().unowed_acknowledgements(), 0u);
    EXPECT_THAT(dov().violations(), IsEmpty());
    EXPECT_EQ(streams_made, 2);

    // The new stream owes nothing from before and synchronises afresh, with no other thread about.
    gates.after_signature = nullptr;
    gates.after_answer = nullptr;
    expect_synchronised(6, client);
    EXPECT_EQ(streams_made, 2);
    EXPECT_EQ(dov().unowed_acknowledgements(), 0u);
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, DovController::acknowledgement},
                                             DovController::Answer{0, DovController::acknowledgement}));
}

// The service writes its answer and then rings. A ring that reaches the card only after a collection
// still has its answer taken; an answer whose ring never comes is found by the check that the test's
// fixture runs at its end, at once, however soon after the answer the test ends.
TEST_F(StreamSyncTest, AnAnswerWhoseRingNeverComesIsFoundByTheChecksAtTheTestsEnd) {
    manager->initialize_mgmt();
    gates.after_answer = [&] {
        set_doorbell(0);
        EXPECT_EQ(dov().collect_answers(), 0u);
        set_doorbell(DovController::doorbell_ring);
    };
    dov().send_signature(5);
    EXPECT_NO_THROW(manager->sync_handshake(5, serial, client));
    EXPECT_THAT(failures_of([&] { testing::expect_no_card_faults(*card); }), IsEmpty());
    EXPECT_EQ(dov().collect_answers(), 1u);

    gates.after_answer = [&] {
        set_doorbell(0);
        EXPECT_EQ(dov().collect_answers(), 0u);
    };
    dov().send_signature(5);
    EXPECT_NO_THROW(manager->sync_handshake(5, serial, client));
    EXPECT_THAT(failures_of([&] { testing::expect_no_card_faults(*card); }),
                ElementsAre(HasSubstr("answer 0x1 at offset 4 of port 0's outgoing page without a doorbell ring")));
    dov().clear_violations();
}

TEST_F(StreamSyncTest, AResetWhoseFactoryFailsLeavesTheCardWithoutAManagementStream) {
    manager->initialize_mgmt();
    card->pins().inject(emu::PinResponder::Fault::Fail);
    EXPECT_THROW(manager->initialize_mgmt(), std::runtime_error);
    EXPECT_EQ(streams_made, 2);
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(1, serial, client); }),
              "Management stream is not initialized; GT-enable must run first");

    // The old stream gave port 0 back: the next reset builds one that synchronises.
    manager->initialize_mgmt();
    expect_synchronised(2, client);
}

TEST_F(StreamSyncTest, AFarEndThatSendsNothingTimesTheSyncOut) {
    use_polling(1ms, 3);
    manager->initialize_mgmt();
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(1, serial, client); }),
              "Timed out waiting for the chip signature response");
    dov().send_signature(1);
    EXPECT_NO_THROW(manager->sync_handshake(1, serial, client));
}

TEST_F(StreamSyncTest, ACardRunsOneSyncAtATime) {
    use_polling(packet_poll, packet_polls);
    manager->initialize_mgmt();
    auto first = sync_in_background(5, client);
    await_wait(1, first);
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(5, serial, other_client); }),
              "Cannot sync, a different sync is in progress");
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(5, serial, client); }),
              "Cannot sync, a different sync is in progress");
    dov().send_signature(5);
    EXPECT_NO_THROW(first.get());
    EXPECT_EQ(dov().collect_answers(), 1u);
}

TEST_F(StreamSyncTest, BeforeTheFirstResetThereIsNoManagementStream) {
    manager->abort_sync(client);
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(1, serial, other_client); }),
              "Management stream is not initialized; GT-enable must run first");
    EXPECT_EQ(streams_made, 0);
}

TEST_F(StreamSyncTest, ADeadClientsSyncThatStartsAfterTheAbortEndsAtOnce) {
    use_polling(1ms, 3);
    manager->initialize_mgmt();
    manager->abort_sync(client);
    // Had the abort been lost, this would time out instead.
    EXPECT_EQ(mgmt_error_of([&] { manager->sync_handshake(1, serial, client); }),
              "Sync aborted: the client process exited");

    // The abort served its one synchronisation; other clients were never affected.
    dov().send_signature(1);
    EXPECT_NO_THROW(manager->sync_handshake(1, serial, client));
    EXPECT_EQ(dov().collect_answers(), 1u);
    manager->abort_sync(client);
    dov().send_signature(2);
    EXPECT_NO_THROW(manager->sync_handshake(2, serial, other_client));
    EXPECT_EQ(dov().collect_answers(), 1u);
}

TEST_F(StreamSyncTest, AnOldAbortIsForgottenSoThatAReusedPidCanSync) {
    manager->initialize_mgmt();
    manager->abort_sync(client);
    emu::Emulator::instance().advance_time(StreamManager::forgotten_abort_age + 1s);
    dov().send_signature(1);
    EXPECT_NO_THROW(manager->sync_handshake(1, serial, client));
}

}  // namespace
}  // namespace vq
