#include "service/stream/mgmt_stream.hpp"

#include "emu/pin_responder.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/memory/device_memory.hpp"
#include "service/memory/mgmt_stream_error.hpp"
#include "tests/support/card_memory_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_message.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using emu::DovController;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The card's stream-state-machine triggers, one per direction.
constexpr std::uint64_t incoming_trigger = 0x208;
constexpr std::uint64_t outgoing_trigger = 0x30C;

// A poll longer than any test, so that only a notification ends the wait: a cancellation that never
// notifies hangs its test until ctest's time-out instead of passing at the next poll.
constexpr std::chrono::milliseconds notified_only_poll = std::chrono::hours(10);
constexpr std::uint32_t notified_only_polls = 1000;
// A packet's arrival wakes nobody: a test where one arrives during the wait needs short polls.
constexpr std::chrono::milliseconds packet_poll = 1ms;
constexpr std::uint32_t packet_polls = 100'000;
// A synchronisation without a deadline of its own: only the stream's polls bound its wait.
constexpr SyncDeadline no_deadline = SyncDeadline::max();

std::size_t open_descriptors() {
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Every descriptor of this process that is open on `path`.
std::vector<int> descriptors_on(const std::filesystem::path& path) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && std::filesystem::equivalent(target, path, error) && !error) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

// The message of the MgmtStreamError that `call` throws.
std::string mgmt_error_of(const std::function<void()>& call) { return testing::thrown_message<MgmtStreamError>(call); }

class MgmtStreamTest : public testing::CardMemoryTest {
protected:
    std::unique_ptr<MgmtStream> make_stream(std::chrono::milliseconds poll = notified_only_poll,
                                            std::uint32_t polls = notified_only_polls) {
        return std::make_unique<MgmtStream>(node.string(), *memory, poll, polls);
    }

    std::uint32_t receive(MgmtStream& stream, SyncDeadline deadline = no_deadline) {
        std::unique_lock lock(mutex);
        return stream.receive_signature(lock, deadline);
    }

    // Marks a handshake and waits for the signature on another thread; returns once that thread waits
    // on the condition variable, having let go of the mutex.
    std::future<std::uint32_t> receive_in_background(MgmtStream& stream) {
        started = false;
        auto received = std::async(std::launch::async, [this, &stream] {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(stream.try_mark_handshake_in_progress());
            started = true;
            started.notify_all();
            return stream.receive_signature(lock, no_deadline);
        });
        started.wait(false);
        // The thread holds the mutex from before it started until its wait lets go of it.
        const std::lock_guard waiting(mutex);
        return received;
    }

    DovController& dov() { return card->dov_controller(); }

    std::mutex mutex;
    std::atomic<bool> started{false};
};

TEST_F(MgmtStreamTest, WiresPortZeroForFourBytePacketsAndGivesItBackWhenDropped) {
    const testing::MemorySnapshot before = snapshot();
    const std::size_t descriptors = open_descriptors();
    auto stream = make_stream();

    const auto requests = card->pins().received();
    ASSERT_EQ(requests.back().count, 3u);
    for (const auto& record : requests.back().records) {
        EXPECT_EQ(record.size, 4096u);
        EXPECT_EQ(record.kind, pin_kind_host);
    }
    const auto incoming = card->stream_machines().incoming(0);
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->packet_bytes, 4u);
    ASSERT_EQ(incoming->chunks.size(), 1u);
    EXPECT_EQ(incoming->chunks[0].packets, 64u);
    EXPECT_TRUE(card->pins().is_pinned(incoming->pi_address, 4096));
    const auto outgoing = card->stream_machines().outgoing(0);
    ASSERT_TRUE(outgoing.has_value());
    EXPECT_TRUE(outgoing->inline_packets);
    EXPECT_EQ(outgoing->packet_bytes, 4u);
    EXPECT_EQ(outgoing->allocation, 64u);
    EXPECT_EQ(outgoing->packet_address_slots, 0u);
    ASSERT_EQ(outgoing->chunks.size(), 1u);
    EXPECT_EQ(outgoing->chunks[0].packets, 64u);
    EXPECT_EQ(open_descriptors(), descriptors + 1);

    stream.reset();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(card->stream_machines().incoming(0)->first_slot, 0u);
    EXPECT_EQ(card->stream_machines().outgoing(0)->first_slot, 0u);
}

// The card as the service assembles it holds the node open several times: the hardware object, the
// default memories and the management stream each on their own descriptor. None may pass to a program
// the service starts.
TEST_F(MgmtStreamTest, EveryDescriptorOnTheCardIsClosedOnExec) {
    const std::unique_ptr<IMgmtStream> stream = make_mgmt_stream(node.string(), *memory);
    const std::vector<int> held = descriptors_on(node);
    ASSERT_GE(held.size(), 4u);
    for (const int fd : held) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
}

TEST_F(MgmtStreamTest, TakesOnePacketPerCallInRingOrderAndWraps) {
    auto stream = make_stream();
    // The far end may send before anyone waits: the packet is taken at once.
    for (std::uint32_t packet = 0; packet < 65; ++packet) {
        dov().send_signature(1000 + packet);
        EXPECT_EQ(receive(*stream), 1000 + packet);
    }
}

TEST_F(MgmtStreamTest, APacketThatArrivesDuringTheWaitIsTaken) {
    auto stream = make_stream(packet_poll, packet_polls);
    auto received = receive_in_background(*stream);
    dov().send_signature(0xCAFE);
    EXPECT_EQ(received.get(), 0xCAFEu);
}

TEST_F(MgmtStreamTest, SeveralPacketsAtOnceAreRefusedAndSkipped) {
    auto stream = make_stream();
    dov().send_signature(1);
    EXPECT_EQ(receive(*stream), 1u);

    testing::LogCapture logs;
    dov().send_burst(2, 3);
    EXPECT_EQ(mgmt_error_of([&] { receive(*stream); }), "Multiple concurrent mgmt sync responses");
    EXPECT_THAT(logs.lines(), ElementsAre("warning mgmt got 3 concurrent responses (expected 1)"));

    // The next packet lies behind the skipped ones and is read from there.
    dov().send_signature(5);
    EXPECT_EQ(receive(*stream), 5u);
}

TEST_F(MgmtStreamTest, TimesOutAfterTheGivenNumberOfPolls) {
    auto stream = make_stream(1ms, 3);
    testing::LogCapture logs;
    EXPECT_EQ(mgmt_error_of([&] { receive(*stream); }), "Timed out waiting for the chip signature response");
    EXPECT_THAT(logs.lines(),
                ElementsAre("warning mgmt check_signature timed out after 3 attempts (pi=0 incoming_ci=0)"));
}

// A synchronisation whose request has waited for the card before: the rest of its time, not the
// stream's whole wait.
TEST_F(MgmtStreamTest, TimesOutAtTheSynchronisationsDeadlineBeforeItsOwnLimit) {
    auto stream = make_stream(1s, 5);
    testing::LogCapture logs;
    EXPECT_EQ(mgmt_error_of([&] { receive(*stream, std::chrono::steady_clock::now() + 20ms); }),
              "Timed out waiting for the chip signature response");
    EXPECT_THAT(logs.lines(),
                ElementsAre("warning mgmt check_signature timed out after 1 attempts (pi=0 incoming_ci=0)"));

    // A packet that is there already is taken, however late.
    dov().send_signature(3);
    EXPECT_EQ(receive(*stream, std::chrono::steady_clock::now() - 1s), 3u);
}

TEST_F(MgmtStreamTest, ADeadClientEndsTheWaitOnlyForItsOwnHandshake) {
    auto stream = make_stream();
    auto received = receive_in_background(*stream);
    {
        std::unique_lock lock(mutex);
        stream->cancel_handshake(HandshakeCancellation::CLIENT_EXITED, lock);
    }
    EXPECT_EQ(mgmt_error_of([&] { received.get(); }), "Sync aborted: the client process exited");
    stream->mark_handshake_complete();

    // The next handshake starts clean.
    EXPECT_TRUE(stream->try_mark_handshake_in_progress());
    dov().send_signature(7);
    EXPECT_EQ(receive(*stream), 7u);
    stream->mark_handshake_complete();
}

TEST_F(MgmtStreamTest, AResetWaitsForTheHandshakeToUnwindAndStaysForGood) {
    auto stream = make_stream();
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
    auto handshake = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(stream->try_mark_handshake_in_progress());
        started = true;
        started.notify_all();
        std::string error = mgmt_error_of([&] { stream->receive_signature(lock, no_deadline); });
        unwound = true;
        stream->mark_handshake_complete();
        return error;
    });
    started.wait(false);
    {
        // Taken once the handshake waits. Had the reset not waited for it, the handshake could not
        // have unwound: it needs this mutex back first.
        std::unique_lock lock(mutex);
        stream->cancel_handshake(HandshakeCancellation::DEVICE_RESET, lock);
        EXPECT_TRUE(unwound);
    }
    EXPECT_EQ(handshake.get(), "Sync cancelled by a device reset");

    // Neither a packet, a new handshake nor a client's death lifts it.
    dov().send_signature(9);
    EXPECT_TRUE(stream->try_mark_handshake_in_progress());
    EXPECT_FALSE(stream->try_mark_handshake_in_progress());
    {
        std::unique_lock lock(mutex);
        stream->cancel_handshake(HandshakeCancellation::CLIENT_EXITED, lock);
    }
    EXPECT_EQ(mgmt_error_of([&] { receive(*stream); }), "Sync cancelled by a device reset");
}

TEST_F(MgmtStreamTest, AResetWithNoHandshakeReturnsAtOnce) {
    auto stream = make_stream();
    std::unique_lock lock(mutex);
    stream->cancel_handshake(HandshakeCancellation::DEVICE_RESET, lock);
    EXPECT_EQ(mgmt_error_of([&] { stream->receive_signature(lock, no_deadline); }), "Sync cancelled by a device reset");
}

TEST_F(MgmtStreamTest, EachResponseGoesFourBytesAfterTheLastAndRingsTheDoorbell) {
    auto stream = make_stream();
    for (int response = 0; response < 3; ++response) {
        stream->send_handshake_response();
        EXPECT_EQ(dov().collect_answers(), 1u);
    }
    EXPECT_THAT(dov().answers(), ElementsAre(DovController::Answer{0, 1}, DovController::Answer{4, 1},
                                             DovController::Answer{8, 1}));
    EXPECT_EQ(dov().doorbell_rings(), 3u);
}

// The card keeps running port 0 on the old rings of the direction that could not be unwired: the pages
// must stay pinned and mapped, and so must the node that pinned them.
TEST_F(MgmtStreamTest, AFailedTeardownFreesThePortButKeepsThePagesTheCardStillUses) {
    for (const std::uint64_t failing : {incoming_trigger, outgoing_trigger}) {
        SCOPED_TRACE(failing == incoming_trigger ? "incoming" : "outgoing");
        const testing::MemorySnapshot before = snapshot();
        const std::size_t descriptors = open_descriptors();
        auto stream = make_stream();
        testing::LogCapture logs;
        card->registers().fail_offset(failing);
        stream.reset();
        card->registers().clear_faults();

        EXPECT_THAT(logs.lines(), Contains(StartsWith("error Failed to unwire the mgmt stream on teardown: ")));
        EXPECT_THAT(logs.lines(), Contains(StartsWith("error Stacktrace:\n")));
        EXPECT_THAT(logs.lines(), Contains("error Port 0 may still use the mgmt stream's pages; keeping them pinned "
                                           "and mapped for the life of the service"));
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(open_descriptors(), descriptors + 1);

        // The far end still reaches the old ring, in memory of this process that is still mapped.
        if (failing == incoming_trigger) {
            const auto ring = card->stream_machines().incoming(0);
            ASSERT_TRUE(ring.has_value());
            dov().send_signature(0x5AFE);
            const auto entry = card->pins().to_virtual(ring->chunks.at(0).physical_address, 4);
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(*entry), 0x5AFEu);
        } else {
            EXPECT_EQ(dov().collect_answers(), 0u);
        }
    }
    // Port 0 is free for the next management stream.
    auto next = make_stream();
    dov().send_signature(3);
    EXPECT_EQ(receive(*next), 3u);
}

// Port 0's outgoing side is taken, so construction fails after the incoming side was wired. A first
// run finds the request that unwires that side again (the last incoming trigger); the second fails it.
TEST_F(MgmtStreamTest, AHalfBuiltStreamThatCannotGiveBackPortZeroKeepsItsPages) {
    const testing::PinnedBuffer page = pin(4096);
    Wire taken = memory->wire(page.entries, 0, 0, {StreamDirection::OUTGOING, 4, 64, 4096});
    card->registers().clear_log();
    EXPECT_THROW(make_stream(), PortTakenError);
    std::uint64_t request = 0;
    std::uint64_t unwiring_trigger = 0;
    for (const emu::RegisterEvent& event : card->registers().log()) {
        if (event.kind == emu::RegisterEvent::Kind::Sleep) continue;
        ++request;
        if (event.kind == emu::RegisterEvent::Kind::Write && event.offset == incoming_trigger) unwiring_trigger = request;
    }
    ASSERT_NE(unwiring_trigger, 0u);

    const testing::MemorySnapshot before = snapshot();
    const std::size_t descriptors = open_descriptors();
    testing::LogCapture logs;
    card->registers().fail_request(unwiring_trigger);
    EXPECT_THROW(make_stream(), PortTakenError);
    card->registers().clear_faults();

    EXPECT_THAT(logs.lines(), Contains(StartsWith("error Failed to unwire the mgmt stream on teardown: ")));
    EXPECT_THAT(logs.lines(), Contains("error Port 0 may still use the mgmt stream's pages; keeping them pinned "
                                       "and mapped for the life of the service"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(open_descriptors(), descriptors + 1);
    // The card still runs port 0's incoming side on the half-built stream's ring.
    const auto ring = card->stream_machines().incoming(0);
    ASSERT_TRUE(ring.has_value());
    dov().send_signature(0x5AFE);
    const auto entry = card->pins().to_virtual(ring->chunks.at(0).physical_address, 4);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(*entry), 0x5AFEu);
    memory->unwire(std::move(taken), StreamDirection::OUTGOING);
}

struct ConstructionFailure {
    std::string name;
    std::function<void(emu::EmulatedCard&)> inject;
    std::string message;
};

TEST_F(MgmtStreamTest, AFailedConstructionLeavesNothingBehind) {
    const std::vector<ConstructionFailure> cases{
        {"pinning", [](emu::EmulatedCard& c) { c.pins().inject(emu::PinResponder::Fault::Fail); },
         "PIN_BUFFERS ioctl failed"},
        {"wiring the incoming side", [](emu::EmulatedCard& c) { c.registers().fail_offset(incoming_trigger); }, ""},
        {"wiring the outgoing side", [](emu::EmulatedCard& c) { c.registers().fail_offset(outgoing_trigger); }, ""},
    };
    for (const ConstructionFailure& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::MemorySnapshot before = snapshot();
        const std::size_t descriptors = open_descriptors();
        c.inject(*card);
        try {
            make_stream();
            ADD_FAILURE() << "built";
        } catch (const RegisterError&) {
            EXPECT_TRUE(c.message.empty());
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        card->registers().clear_faults();
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    EXPECT_NO_THROW(make_stream());
    EXPECT_EQ(mgmt_error_of([&] { MgmtStream(folder.path().string() + "/missing", *memory); }),
              "Failed to open " + folder.path().string() + "/missing for the mgmt stream");
}

}  // namespace
}  // namespace vq
