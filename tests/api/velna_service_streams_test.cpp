// The road of a client application's streams through the service object, with real client processes
// on an emulated card: registration, ownership of wiring and unregistration per process, the datapath
// following the wiring, the clean-up when a process dies, and the synchronisation with the DOV
// controller at the far end of port 0.

#include "service/api/velna_service_api.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "service/memory/mgmt_stream_error.hpp"
#include "service/stream/signature_mismatch_error.hpp"
#include "tests/api/service_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/far_end_signature.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_thread_lock.hpp"
#include "tests/support/thrown_message.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::far_end_signature;
using testing::four_ints;
using testing::open_descriptor_count;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;


// The problems of a refused operation; empty for a success.
template <class Result>
StreamProblems problems_of(const Result& result) {
    return result ? StreamProblems{} : result.error();
}

// Waits (bounded) until this process holds `count` descriptors: a registration has watched its process
// once the process descriptor is open, and the exit handler of a killed client has run once it is closed.
bool await_descriptors(int count) {
    for (int attempt = 0; attempt < 10000 && open_descriptor_count() != count; ++attempt) {
        std::this_thread::sleep_for(1ms);
    }
    return open_descriptor_count() == count;
}

// Waits (bounded) until `done` holds.
bool await(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 10000 && !done(); ++attempt) std::this_thread::sleep_for(1ms);
    return done();
}

// One emulated card, its management stream in place (as after the first datapath reset), and client
// buffers pinned through the card's node.
class StreamServiceTest : public testing::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        build(1);
        serial = serials().at(0);
        service->sw_reset(serial);
        open_pin_node();
        card(serial).registers().clear_log();
    }

    void TearDown() override {
        EXPECT_THAT(dov().violations(), IsEmpty());
        ServiceTest::TearDown();
    }

    StreamResult register_incoming(int pid, const std::vector<std::string>& names) {
        RegisterStreamRequest request{pid, {}};
        for (const std::string& name : names) request.streams.emplace(name, stream(StreamDirection::INCOMING));
        return service->register_streams(serial, std::move(request));
    }

    std::vector<std::string> registered() {
        std::vector<std::string> names;
        for (const auto& [name, info] : service->list_streams(serial, std::nullopt)) names.push_back(name);
        return names;
    }

    std::optional<std::uint16_t> port_of(const std::string& name) {
        return service->get_stream(serial, name, StreamView::wiring).value().port;
    }

    std::size_t datapath_switches() {
        std::size_t switches = 0;
        for (const auto& event : card(serial).registers().log()) {
            switches += event.kind == emu::RegisterEvent::Kind::Write && event.offset == 0x304 ? 1 : 0;
        }
        return switches;
    }

    // A synchronisation whose request arrives now.
    void sync_now(const std::string& where, int pid) { service->sync(where, pid, std::chrono::steady_clock::now()); }

    std::future<void> sync_in_background(int pid) {
        return std::async(std::launch::async, [this, pid] { sync_now(serial, pid); });
    }

    // Returns once the `count`th wait for the far end's signature has begun, or `sync` ended before.
    void await_wait(int count, const std::future<void>& sync) {
        while (signature_waits.load() < count && sync.wait_for(1ms) != std::future_status::ready) {
        }
    }

    emu::DovController& dov() { return card(serial).dov_controller(); }

    std::string serial;
};

TEST_F(StreamServiceTest, ARefusedRegistrationChangesNothing) {
    ChildProcess client;
    ASSERT_TRUE(register_incoming(client.pid(), {"taken"}).has_value());

    struct Case {
        std::string name;
        std::function<void(RegisterStreamRequest&)> shape;
        StreamProblems expected;
    };
    const std::vector<Case> cases = {
        // The service's own refusals come alone: the name already taken is not reported with them.
        {"an empty buffer beside a name already taken",
         [&](RegisterStreamRequest& request) {
             request.streams.emplace("empty", stream(StreamDirection::OUTGOING)).first->second.dma.buffer.clear();
             request.streams.emplace("taken", stream(StreamDirection::INCOMING));
         },
         {{"empty", StreamProblem::INVALID_DMA}}},
        {"an incoming stream without a producer index",
         [&](RegisterStreamRequest& request) {
             request.streams.emplace("no_pi", stream(StreamDirection::INCOMING)).first->second.dma.pi.reset();
             request.streams.emplace("fine", stream(StreamDirection::OUTGOING));
         },
         {{"no_pi", StreamProblem::INVALID_DMA}}},
        {"an incoming stream with its producer index at address 0",
         [&](RegisterStreamRequest& request) {
             request.streams.emplace("pi_0", stream(StreamDirection::INCOMING)).first->second.dma.pi = 0;
         },
         {{"pi_0", StreamProblem::INVALID_DMA}}},
        {"a name already taken",
         [&](RegisterStreamRequest& request) {
             request.streams.emplace("taken", stream(StreamDirection::INCOMING));
             request.streams.emplace("fine", stream(StreamDirection::OUTGOING));
         },
         {{"taken", StreamProblem::ALREADY_REGISTERED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterStreamRequest request{client.pid(), {}};
        c.shape(request);
        EXPECT_EQ(problems_of(service->register_streams(serial, std::move(request))), c.expected);
        EXPECT_THAT(registered(), ElementsAre("taken"));
    }
}

TEST_F(StreamServiceTest, AProcessIsWatchedFromItsFirstRegistrationEvenOneThatFails) {
    ChildProcess empty_handed;
    ChildProcess lost;
    ChildProcess reaped;
    reaped.kill();
    reaped.reap();
    const int descriptors = open_descriptor_count();

    EXPECT_TRUE(service->register_streams(serial, {empty_handed.pid(), {}}).has_value());
    EXPECT_EQ(open_descriptor_count(), descriptors + 1);

    RegisterStreamRequest elsewhere{lost.pid(), {}};
    elsewhere.streams.emplace("d2h", stream(StreamDirection::INCOMING));
    EXPECT_THROW(service->register_streams(std::string(testing::unknown_serial), std::move(elsewhere)),
                 UnknownDeviceError);
    EXPECT_EQ(open_descriptor_count(), descriptors + 2);

    // No process to watch, and a body without a pid: refused before the card is looked up.
    for (const int pid : {reaped.pid(), 0}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { register_incoming(pid, {"d2h"}); }),
                  "pidfd_open failed");
    }
    EXPECT_THAT(registered(), IsEmpty());
    EXPECT_EQ(open_descriptor_count(), descriptors + 2);

    // Each watch ends with its process.
    empty_handed.kill();
    lost.kill();
    EXPECT_TRUE(await_descriptors(descriptors));
}

TEST_F(StreamServiceTest, OnlyTheRegisteringProcessWiresUnwiresAndUnregistersItsStreams) {
    ChildProcess p;
    ChildProcess q;
    ASSERT_TRUE(register_incoming(p.pid(), {"a", "b"}).has_value());
    ASSERT_TRUE(register_incoming(q.pid(), {"q"}).has_value());
    const StreamProblems a_not_registered{{"a", StreamProblem::NOT_REGISTERED}};

    // Q is refused everything on P's stream, even beside a stream of its own.
    EXPECT_EQ(problems_of(service->wire_streams(serial, {{{"a", 5}, {"q", 6}}}, q.pid())), a_not_registered);
    EXPECT_EQ(problems_of(service->auto_wire_streams(serial, {{"q", "a"}}, q.pid())), a_not_registered);
    EXPECT_EQ(port_of("a"), std::nullopt);
    EXPECT_EQ(port_of("q"), std::nullopt);
    EXPECT_FALSE(datapath_on(serial));

    ASSERT_TRUE(service->wire_streams(serial, {{{"a", 5}}}, p.pid()).has_value());
    EXPECT_TRUE(datapath_on(serial));
    EXPECT_EQ(problems_of(service->unwire_streams(serial, {"a"}, q.pid())), a_not_registered);
    EXPECT_EQ(problems_of(service->unregister_streams(serial, {"a", "q"}, q.pid())), a_not_registered);
    EXPECT_EQ(port_of("a"), 5);
    EXPECT_THAT(registered(), UnorderedElementsAre("a", "b", "q"));

    ASSERT_TRUE(service->unwire_streams(serial, {"a"}, p.pid()).has_value());
    EXPECT_FALSE(datapath_on(serial));
    const AutoWireResult ports = service->auto_wire_streams(serial, {{"b"}}, p.pid());
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(port_of("b"), ports->at("b"));
    EXPECT_TRUE(datapath_on(serial));
    // A name given twice counts once.
    ASSERT_TRUE(service->unregister_streams(serial, {"a", "a"}, p.pid()).has_value());
    EXPECT_TRUE(service->unregister_streams(serial, {}, p.pid()).has_value());

    // Q takes the name over; P's death takes only what P still holds.
    ASSERT_TRUE(register_incoming(q.pid(), {"a"}).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"a", 9}}}, q.pid()).has_value());
    const int descriptors = open_descriptor_count();
    p.kill();
    ASSERT_TRUE(await_descriptors(descriptors - 1));
    // Forgotten at once, its stream leaves the card with the card's sweep right after.
    ASSERT_TRUE(await([&] { return registered().size() == 2; }));
    EXPECT_THAT(registered(), UnorderedElementsAre("a", "q"));
    EXPECT_EQ(port_of("a"), 9);
    EXPECT_TRUE(datapath_on(serial));

    q.kill();
    ASSERT_TRUE(await_descriptors(descriptors - 2));
    ASSERT_TRUE(await([&] { return registered().empty(); }));
    EXPECT_FALSE(datapath_on(serial));
}

TEST_F(StreamServiceTest, AnUnregistrationWhoseDatapathSwitchFailsStillGivesTheNamesUp) {
    ChildProcess p;
    ChildProcess q;
    ASSERT_TRUE(register_incoming(p.pid(), {"a"}).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"a", 5}}}, p.pid()).has_value());

    card(serial).registers().fail_offset(0x204);
    EXPECT_THROW(service->unregister_streams(serial, {"a"}, p.pid()), RegisterError);
    card(serial).registers().clear_faults();
    EXPECT_THAT(registered(), IsEmpty());

    // Had P kept the name, its death would take Q's stream of that name.
    ASSERT_TRUE(register_incoming(q.pid(), {"a"}).has_value());
    const int descriptors = open_descriptor_count();
    p.kill();
    ASSERT_TRUE(await_descriptors(descriptors - 1));
    EXPECT_THAT(registered(), ElementsAre("a"));
}

TEST_F(StreamServiceTest, AWiringConflictWiresNothingAndTheDatapathIsStillSwitched) {
    ChildProcess p;
    ASSERT_TRUE(register_incoming(p.pid(), {"a", "b", "c"}).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"a", 5}}}, p.pid()).has_value());

    // Port 0 is the management stream's and port 1024 is past the card's tables.
    for (const std::uint16_t port : {std::uint16_t{5}, std::uint16_t{0}, std::uint16_t{1024}}) {
        SCOPED_TRACE(port);
        card(serial).registers().clear_log();
        EXPECT_EQ(problems_of(service->wire_streams(serial, {{{"b", port}, {"c", 6}}}, p.pid())),
                  (StreamProblems{{"b", StreamProblem::PORT_TAKEN}}));
        EXPECT_EQ(port_of("b"), std::nullopt);
        EXPECT_EQ(port_of("c"), std::nullopt);
        EXPECT_EQ(port_of("a"), 5);
        EXPECT_EQ(datapath_switches(), 1u);
        EXPECT_TRUE(datapath_on(serial));
    }
}

TEST_F(StreamServiceTest, ListingsShowWhatTheirViewAsksFor) {
    ChildProcess p;
    RegisterStreamRequest request{p.pid(), {}};
    request.streams.emplace("in", stream(StreamDirection::INCOMING));
    // An outgoing stream's producer-index address is dropped, not refused.
    RegisterStream& out = request.streams.emplace("out", stream(StreamDirection::OUTGOING)).first->second;
    out.dma.pi = 4096;
    out.dma_type = DmaType::GPU;
    const std::vector<Variable> bool_and_real = {{VariableType::BOOL, 1}, {VariableType::REAL, 8}};
    out.signature = bool_and_real;
    ASSERT_TRUE(service->register_streams(serial, std::move(request)).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"in", 7}}}, p.pid()).has_value());
    {
        auto [card_mutex, device] = manager->get_device(serial);
        std::lock_guard card_lock(card_mutex);
        EXPECT_TRUE(std::holds_alternative<OutgoingDma>(device.get_stream_manager().get_stream("out")->dma));
    }

    const StreamInfo in_registered{StreamDirection::INCOMING, DmaType::CPU, four_ints, 64, 64, std::nullopt};
    const StreamInfo out_registered{StreamDirection::OUTGOING, DmaType::GPU, bool_and_real, 64, 64, std::nullopt};
    StreamInfo in_everything = in_registered;
    in_everything.port = 7;
    EXPECT_EQ(service->list_streams(serial, std::nullopt),
              (StreamInfoMap{{"in", in_everything}, {"out", out_registered}}));
    EXPECT_EQ(service->list_streams(serial, StreamView::registration),
              (StreamInfoMap{{"in", in_registered}, {"out", out_registered}}));
    EXPECT_EQ(service->list_streams(serial, StreamView::wiring), (StreamInfoMap{{"in", StreamInfo{.port = 7}}}));

    EXPECT_EQ(service->get_stream(serial, "in", std::nullopt), in_everything);
    EXPECT_EQ(service->get_stream(serial, "in", StreamView::registration), in_registered);
    EXPECT_EQ(service->get_stream(serial, "out", StreamView::wiring), StreamInfo{});
    EXPECT_EQ(service->get_stream(serial, "ghost", std::nullopt), std::nullopt);
}

TEST_F(StreamServiceTest, AValidationComparesDirectionAndSignatureAndChangesNothing) {
    ChildProcess p;
    ASSERT_TRUE(register_incoming(p.pid(), {"a"}).has_value());
    struct Case {
        std::string name;
        ValidateRequest request;
        StreamProblems expected;
    };
    const std::vector<Case> cases = {
        {"as registered", {{{"a", {StreamDirection::INCOMING, four_ints}}}}, {}},
        {"other direction",
         {{{"a", {StreamDirection::OUTGOING, four_ints}}}},
         {{"a", StreamProblem::SIGNATURE_MISMATCH}}},
        {"other signature",
         {{{"a", {StreamDirection::INCOMING, {{VariableType::INT, 8}}}}}},
         {{"a", StreamProblem::SIGNATURE_MISMATCH}}},
        {"unknown name", {{{"b", {StreamDirection::INCOMING, {}}}}}, {{"b", StreamProblem::NOT_REGISTERED}}},
    };
    card(serial).registers().clear_log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(problems_of(service->validate_streams(serial, c.request)), c.expected);
    }
    EXPECT_EQ(port_of("a"), std::nullopt);
    EXPECT_EQ(card(serial).registers().log().size(), 0u);
}

TEST_F(StreamServiceTest, EveryStreamOperationOnAnUnknownSerialIsAnUnknownDevice) {
    const std::string unknown(testing::unknown_serial);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"unregister", [&] { service->unregister_streams(unknown, {"a"}, 1); }},
        {"list", [&] { service->list_streams(unknown, std::nullopt); }},
        {"get", [&] { service->get_stream(unknown, "a", std::nullopt); }},
        {"wire", [&] { service->wire_streams(unknown, {{{"a", 5}}}, 1); }},
        {"unwire", [&] { service->unwire_streams(unknown, {"a"}, 1); }},
        {"auto-wire", [&] { service->auto_wire_streams(unknown, {{"a"}}, 1); }},
        {"validate", [&] { service->validate_streams(unknown, {}); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), UnknownDeviceError);
    }
}

TEST_F(StreamServiceTest, TheFarEndsSignatureIsAcknowledgedOnceAndADifferentOneIsAConflict) {
    ChildProcess p;
    ChildProcess q;
    ASSERT_TRUE(register_incoming(p.pid(), {"a", "unwired"}).has_value());
    ASSERT_TRUE(register_incoming(q.pid(), {"q"}).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"a", 3}}}, p.pid()).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"q", 4}}}, q.pid()).has_value());

    // Only P's wired stream counts: neither P's unwired one nor Q's.
    const std::uint32_t expected = far_end_signature("d2h3_i4");
    dov().send_signature(expected);
    EXPECT_NO_THROW(sync_now(serial, p.pid()));
    EXPECT_EQ(dov().collect_answers(), 1u);

    const std::uint32_t received = far_end_signature("d2h3_i8");
    dov().send_signature(received);
    try {
        sync_now(serial, p.pid());
        ADD_FAILURE() << "synchronised";
    } catch (const SignatureMismatchError& error) {
        EXPECT_EQ(error.get_status(), 409);
        EXPECT_EQ(std::string(error.what()), fmt::format("Chip signature mismatch [expected: {}, got {}] for pid {} on {}",
                                                         expected, received, p.pid(), serial));
    }
    EXPECT_EQ(dov().collect_answers(), 0u);
    EXPECT_EQ(dov().acknowledgements(), 1u);
}

TEST_F(StreamServiceTest, AWaitingSyncHoldsNoLockAndEndsWithItsProcess) {
    ChildProcess p;
    ChildProcess q;
    ASSERT_TRUE(register_incoming(p.pid(), {"a"}).has_value());
    ASSERT_TRUE(register_incoming(q.pid(), {"q"}).has_value());
    auto waiting = sync_in_background(p.pid());
    await_wait(1, waiting);

    EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { sync_now(serial, q.pid()); }),
              "Cannot sync, a different sync is in progress");
    auto listing = std::async(std::launch::async, [&] { return service->list_streams(serial, std::nullopt); });
    ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listing.get().size(), 2u);
    ASSERT_TRUE(service->wire_streams(serial, {{{"q", 4}}}, q.pid()).has_value());

    p.kill();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { waiting.get(); }),
              "Sync aborted: the client process exited");
    EXPECT_EQ(dov().collect_answers(), 0u);
}

// A synchronisation reads the card's streams under the card's lock, while other requests wire and
// unwire streams of that card and a dead client's streams are cleaned up from it. The synchronisations
// here end at once, since another process's synchronisation is waiting; ThreadSanitizer shows a read
// outside the lock as a race.
TEST_F(StreamServiceTest, ASyncReadsTheStreamsWhileTheyAreWiredUnwiredAndCleanedUp) {
    ChildProcess p;
    ChildProcess waiting_client;
    ASSERT_TRUE(register_incoming(p.pid(), {"a", "b"}).has_value());
    ASSERT_TRUE(service->wire_streams(serial, {{{"b", 5}}}, p.pid()).has_value());
    ASSERT_TRUE(register_incoming(waiting_client.pid(), {"w"}).has_value());
    auto waiting = sync_in_background(waiting_client.pid());
    await_wait(1, waiting);

    std::atomic<bool> changing = true;
    auto cleanups = std::async(std::launch::async, [&] {
        struct Done {
            std::atomic<bool>& changing;
            ~Done() { changing = false; }
        } done{changing};
        for (int round = 0; round < 8; ++round) {
            ChildProcess dead;
            const std::string name = "dead" + std::to_string(round);
            EXPECT_TRUE(register_incoming(dead.pid(), {name}).has_value());
            EXPECT_TRUE(service->wire_streams(serial, {{{name, 7}}}, dead.pid()).has_value());
            dead.kill();
            const auto gone = [&] { return service->get_stream(serial, name, std::nullopt) == std::nullopt; };
            for (int attempt = 0; attempt < 10000 && !gone(); ++attempt) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(gone()) << name;
        }
    });
    auto rewiring = std::async(std::launch::async, [&] {
        while (changing) {
            EXPECT_TRUE(service->wire_streams(serial, {{{"a", 3}}}, p.pid()).has_value());
            EXPECT_TRUE(service->unwire_streams(serial, {"a"}, p.pid()).has_value());
        }
    });
    int syncs = 0;
    while (changing) {
        EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { sync_now(serial, p.pid()); }),
                  "Cannot sync, a different sync is in progress");
        ++syncs;
    }
    cleanups.get();
    rewiring.get();
    EXPECT_GT(syncs, 0);
    EXPECT_THAT(registered(), UnorderedElementsAre("a", "b", "w"));
    EXPECT_EQ(port_of("b"), 5);

    waiting_client.kill();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { waiting.get(); }),
              "Sync aborted: the client process exited");
}

TEST_F(StreamServiceTest, AResetDuringTheWaitCancelsTheSync) {
    ChildProcess p;
    ASSERT_TRUE(register_incoming(p.pid(), {"a"}).has_value());
    auto waiting = sync_in_background(p.pid());
    await_wait(1, waiting);
    service->sw_reset(serial);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { waiting.get(); }), "Sync cancelled by a device reset");
}

// A service object that lets a synchronisation wait a moment only.
class ShortSyncWaitTest : public StreamServiceTest {
protected:
    ShortSyncWaitTest() { sync_wait = 200ms; }
};

// Behind a request that holds the card for longer than a synchronisation may wait in all (a flash
// update), alone or with a registration waiting for the card too: the synchronisation's own wait ends,
// counted from its arrival, while the card is still held, and the caller hears what holds it, without
// any wait for the far end.
TEST_F(ShortSyncWaitTest, ASyncBehindABusyCardHearsWhatHoldsItWhileTheCardIsHeld) {
    ChildProcess p;
    ChildProcess q;
    ASSERT_TRUE(register_incoming(p.pid(), {"a"}).has_value());
    testing::LogCapture logs;
    testing::OtherThreadLock update(manager->get_device(serial).first, "FPGA update");

    const auto sync_behind_the_update = [&]() -> std::string {
        auto waiting = std::async(std::launch::async, [&] { sync_now(serial, p.pid()); });
        if (waiting.wait_for(10s) != std::future_status::ready) {
            // Lets it end: it gets the card, and then a signature to compare.
            update.release();
            dov().send_signature(0);
            ADD_FAILURE() << "the synchronisation waited for the card";
            return {};
        }
        try {
            waiting.get();
        } catch (const CardBusyError& error) {
            EXPECT_EQ(error.get_status(), 503);
            return error.what();
        }
        ADD_FAILURE() << "no busy card";
        return {};
    };
    const auto logged = [&](const std::string& line) {
        return std::ranges::count(logs.lines_at("warning"), line) != 0;
    };

    EXPECT_EQ(sync_behind_the_update(), fmt::format("card {} is busy: FPGA update in progress", serial));
    EXPECT_TRUE(logged(fmt::format("Sync for pid {} on {} timed out waiting for the card's lock", p.pid(), serial)));

    // A registration that waits for the card holds none of the stream records meanwhile: the next
    // synchronisation too is told what holds the card.
    const int descriptors = open_descriptor_count();
    auto registration = std::async(std::launch::async, [&] { return register_incoming(q.pid(), {"q"}); });
    EXPECT_TRUE(await_descriptors(descriptors + 1)) << "the registration did not watch its process";
    EXPECT_EQ(sync_behind_the_update(), fmt::format("card {} is busy: FPGA update in progress", serial));
    EXPECT_EQ(signature_waits.load(), 0);

    update.release();
    EXPECT_TRUE(registration.get().has_value());
}

TEST_F(StreamServiceTest, ASyncWithoutStreamsOfTheProcessIsNotFoundWhateverTheSerial) {
    ChildProcess p;
    ChildProcess q;
    ASSERT_TRUE(register_incoming(p.pid(), {"a"}).has_value());
    ASSERT_TRUE(service->register_streams(serial, {q.pid(), {}}).has_value());
    for (const auto& [pid, where] : {std::pair{q.pid(), serial}, std::pair{p.pid(), std::string("VELNA-nowhere")}}) {
        SCOPED_TRACE(where);
        try {
            sync_now(where, pid);
            ADD_FAILURE() << "synchronised";
        } catch (const StreamNotFoundError& error) {
            EXPECT_EQ(error.get_status(), 404);
            EXPECT_EQ(std::string(error.what()), fmt::format("No streams registered for pid {} on {}", pid, where));
        }
    }
    EXPECT_EQ(signature_waits.load(), 0);
}

// Two emulated cards: one that the test holds as a long operation (a flash update) would, and one that
// stays free. Client buffers are pinned through the busy card's node; the free card's streams are
// registered only, never wired, so it reaches none of them.
class TwoCardStreamTest : public testing::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        build(2);
        busy = serials().at(0);
        free_card = serials().at(1);
        for (const std::string& each : serials()) service->sw_reset(each);
        open_pin_node();
    }

    // Made on the test's thread: the fixture pins its pages there.
    RegisterStreamRequest incoming(int pid, const std::vector<std::string>& names) {
        RegisterStreamRequest request{pid, {}};
        for (const std::string& name : names) request.streams.emplace(name, stream(StreamDirection::INCOMING));
        return request;
    }

    StreamResult register_incoming(const std::string& where, int pid, const std::vector<std::string>& names) {
        return service->register_streams(where, incoming(pid, names));
    }

    std::future<StreamResult> register_in_background(const std::string& where, RegisterStreamRequest request) {
        return std::async(std::launch::async, [this, where, request = std::move(request)]() mutable {
            return service->register_streams(where, std::move(request));
        });
    }

    std::vector<std::string> registered(const std::string& where) {
        std::vector<std::string> names;
        for (const auto& [name, info] : service->list_streams(where, std::nullopt)) names.push_back(name);
        return names;
    }

    // Only a hang guard: what the tests below wait for needs nothing the held card has.
    static constexpr auto hang_guard = 30s;

    std::string busy;
    std::string free_card;
};

// Registrations that wait for a busy card hold nothing that a registration on another card needs: it is
// answered while the busy card is still held, and every stream ends up recorded for its own process.
TEST_F(TwoCardStreamTest, ARegistrationOnAFreeCardIsAnsweredWhileOthersWaitForABusyCard) {
    ChildProcess p;
    ChildProcess q;
    ChildProcess r;
    const int descriptors = open_descriptor_count();
    // Before the card is held: a way out of the test releases the card before it waits for these.
    std::future<StreamResult> first;
    std::future<StreamResult> second;
    std::future<StreamResult> on_free_card;
    std::optional<testing::OtherThreadLock> update;
    update.emplace(manager->get_device(busy).first, "FPGA update");

    first = register_in_background(busy, incoming(p.pid(), {"p"}));
    second = register_in_background(busy, incoming(q.pid(), {"q"}));
    // Each has watched its process, the step before its wait for the card.
    EXPECT_TRUE(await_descriptors(descriptors + 2)) << "the registrations on the busy card queued for each other";
    on_free_card = register_in_background(free_card, incoming(r.pid(), {"r"}));
    const bool answered_while_held = on_free_card.wait_for(hang_guard) == std::future_status::ready;
    EXPECT_NE(first.wait_for(0s), std::future_status::ready);
    update.reset();

    ASSERT_TRUE(answered_while_held) << "the registration on the free card waited for the busy card";
    EXPECT_TRUE(on_free_card.get().has_value());
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_THAT(registered(busy), UnorderedElementsAre("p", "q"));
    EXPECT_THAT(registered(free_card), ElementsAre("r"));
    // Each process holds its own streams, and only those.
    EXPECT_EQ(problems_of(service->unregister_streams(busy, {"p"}, q.pid())),
              (StreamProblems{{"p", StreamProblem::NOT_REGISTERED}}));
    EXPECT_TRUE(service->wire_streams(busy, {{{"q", 4}}}, q.pid()).has_value());
    p.kill();
    EXPECT_TRUE(await([&] { return registered(busy) == std::vector<std::string>{"q"}; }));
    r.kill();
    EXPECT_TRUE(await([&] { return registered(free_card).empty(); }));
    EXPECT_THAT(registered(busy), ElementsAre("q"));
}

// A client that dies while one of its cards is busy: it is forgotten at once, its stream leaves the
// free card at once, requests on the free card go on meanwhile, and its stream on the busy card goes
// as soon as the card is free, before a new registration of that name there.
TEST_F(TwoCardStreamTest, AClientThatDiesWhileACardIsBusyHoldsBackOnlyThatCard) {
    ChildProcess p;
    ChildProcess q;
    ChildProcess r;
    ASSERT_TRUE(register_incoming(busy, p.pid(), {"a"}).has_value());
    ASSERT_TRUE(service->wire_streams(busy, {{{"a", 5}}}, p.pid()).has_value());
    ASSERT_TRUE(register_incoming(free_card, p.pid(), {"b"}).has_value());
    ASSERT_TRUE(service->register_streams(free_card, {q.pid(), {}}).has_value());
    ASSERT_TRUE(service->register_streams(busy, {r.pid(), {}}).has_value());
    ASSERT_TRUE(datapath_on(busy));
    const int descriptors = open_descriptor_count();
    std::future<StreamResult> on_free_card;
    std::future<StreamResult> taking_over;
    std::optional<testing::OtherThreadLock> update;
    update.emplace(manager->get_device(busy).first, "FPGA update");

    p.kill();
    EXPECT_TRUE(await_descriptors(descriptors - 1)) << "the exit handler did not forget the process";
    EXPECT_TRUE(await([&] { return registered(free_card).empty(); })) << "the free card kept the dead stream";
    on_free_card = register_in_background(free_card, incoming(q.pid(), {"b"}));
    const bool answered_while_held = on_free_card.wait_for(hang_guard) == std::future_status::ready;
    taking_over = register_in_background(busy, incoming(r.pid(), {"a"}));
    update.reset();

    ASSERT_TRUE(answered_while_held) << "the registration on the free card waited for the busy card";
    EXPECT_TRUE(on_free_card.get().has_value());
    EXPECT_TRUE(taking_over.get().has_value());
    EXPECT_THAT(registered(busy), ElementsAre("a"));
    EXPECT_EQ(service->get_stream(busy, "a", StreamView::wiring).value().port, std::nullopt);
    EXPECT_FALSE(datapath_on(busy));
    EXPECT_TRUE(service->wire_streams(busy, {{{"a", 6}}}, r.pid()).has_value());
    EXPECT_THAT(registered(free_card), ElementsAre("b"));
    EXPECT_TRUE(service->unregister_streams(free_card, {"b"}, q.pid()).has_value());
}

// Keeps the event loop's thread in a handler of its own until it goes, so that no process's end is taken
// meanwhile: what happens to an ended process is then up to the requests alone.
class EventLoopHold {
public:
    explicit EventLoopHold(EventLoop& loop) : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake < 0) throw std::runtime_error("eventfd failed");
        subscription = loop.subscribe(wake, EPOLLIN, [state = state, wake = wake] {
            eventfd_t taken = 0;
            static_cast<void>(::eventfd_read(wake, &taken));
            std::unique_lock lock(state->mutex);
            state->holding = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        ::eventfd_write(wake, 1);
        std::unique_lock lock(state->mutex);
        if (!state->changed.wait_for(lock, hang_guard, [this] { return state->holding; })) {
            throw std::runtime_error("the event loop never ran the hold's handler");
        }
    }
    EventLoopHold(const EventLoopHold&) = delete;
    EventLoopHold& operator=(const EventLoopHold&) = delete;
    ~EventLoopHold() {
        {
            const std::lock_guard lock(state->mutex);
            state->released = true;
        }
        state->changed.notify_all();
        subscription = {};
        ::close(wake);
    }

private:
    // Only a hang guard: an idle loop runs the handler at once.
    static constexpr auto hang_guard = 30s;
    // Shared with the handler, which may still be on its way out when the hold goes.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    int wake;
    Subscription subscription;
};

// A process ends and, before its end is taken, a new process with its pid registers: the registration
// retires the ended one, whose streams then leave every card, the card registered on with the
// registration and each other card through its sweeper. The ended child, not yet reaped, keeps its pid
// and stands for the new process. Neither card is held here.
TEST_F(TwoCardStreamTest, ARegistrationThatRetiresAnEndedProcessWithItsPidTakesItsStreamsOffEveryCard) {
    ChildProcess p;
    ASSERT_TRUE(register_incoming(busy, p.pid(), {"a"}).has_value());
    ASSERT_TRUE(register_incoming(free_card, p.pid(), {"b"}).has_value());
    const EventLoopHold hold(*event_loop);
    p.kill();
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p.pid()), &ended, WEXITED | WNOWAIT), 0);

    ASSERT_TRUE(service->register_streams(busy, {p.pid(), {}}).has_value());
    EXPECT_THAT(registered(busy), IsEmpty());
    EXPECT_TRUE(await([&] { return registered(free_card).empty(); }))
        << "the other card kept the ended process's stream";
}

}  // namespace
}  // namespace vq
