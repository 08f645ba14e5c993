// libvelna against the real velna-service program on an emulated card: client programs built against
// the installed library (velna-stream-client and the README's example) set streams up, synchronise them
// with the emulated DOV controller and tear them down, each in a process of its own; the test checks
// through the service's routes and the card file what that leaves on the card.

#include "emu/descriptor_tables.hpp"
#include "emu/emulated_card.hpp"
#include "emu/register_block.hpp"
#include "emu/stream_machines.hpp"
#include "emu/sync_speedup.hpp"
#include "tests/e2e/readme_blocks.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/erase_hold.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/support/temporary_group.hpp"
#include "tests/web/client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Answer;
using testing::ClientProcess;
using testing::ServiceProcess;
using testing::Transport;
using testing::UserCredentials;
using web::test::Client;

const std::filesystem::path layout = VELNA_INSTALL_LAYOUT;
constexpr std::chrono::seconds hang_guard = ClientProcess::hang_guard;

// What the DOV controller's program expects: the streams velna-stream-client and the example set up on
// port 1, an incoming and an outgoing one of 16 ints each.
constexpr const char* matching_program = "d2h 1 int:16\nh2d 1 int:16\n";
// The same, but the card sends 8 ints.
constexpr const char* differing_program = "d2h 1 int:8\nh2d 1 int:16\n";

// velna-stream-client's exit statuses.
constexpr int refused_by_the_service = 5;
constexpr int signature_mismatch = 4;
constexpr int other_error_answer = 6;
constexpr int killed = 128 + SIGKILL;

// The emulator's line in the service's log for a descriptor that would take the card where it must not go.
constexpr const char* card_fault = "found a fault in its descriptors";

boost::json::object object_of(const std::string& body) { return boost::json::parse(body).as_object(); }

// What the card would reach if it took up every port's descriptors as the tables hold them now,
// decoded by the emulator's own stream machines (over command registers of their own, so the card's
// are not touched): any DMA slot or producer index outside memory that a running process has pinned.
std::vector<std::string> what_every_port_would_reach(emu::EmulatedCard& card) {
    std::vector<std::byte> command_registers(0x1000);
    emu::RegisterBlock commands(command_registers);
    using Machines = emu::StreamMachines;
    commands.poke(Machines::incoming_last_port, emu::card_ports - 1);
    commands.poke(Machines::outgoing_last_port, emu::card_ports - 1);
    Machines machines(card.file(), commands, card.pins());
    machines.on_write(Machines::incoming_trigger, 1);
    machines.on_write(Machines::outgoing_trigger, 1);
    return machines.violations();
}

// How a client runs beside the service: as root unless a user is given, in the host's pid namespace
// unless it has one of its own.
struct Isolation {
    std::optional<UserCredentials> user{};
    bool own_pid_namespace = false;
};

// The serial of the card that the service makes as velna0 (the same in every run).
constexpr const char* velna0_serial = "VELNA-f44200";

// The two cards scripts/run gives, run by the real service whose Unix socket lies where the client
// library looks for it in the clients' view of /run, and which finds the installed libvelna on its
// library path. The clients work on velna0.
class StreamClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        start_service();
        if (IsSkipped() || HasFatalFailure()) return;
        // The calibration's last step enables the transceivers and sets the management stream up.
        ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, "/v1/calibration/" + serial + "/gt/latency/delay").status,
                  200);
    }

    void start_service() {
        if (!ClientProcess::can_run_clients()) {
            GTEST_SKIP() << "the client programs need a mount namespace of their own (CAP_SYS_ADMIN)";
        }
        service = std::make_unique<ServiceProcess>(testing::ServiceSettings{
            .socket_path = run / "velna" / "velna.sock",
            .emulation_directory = cards,
            .extra_arguments = service_arguments,
            .environment = {{"LD_LIBRARY_PATH", (layout / "lib").string()},
                            {emu::sync_speedup_variable, sync_speedup}},
            .card_settings = card_settings});
        ASSERT_TRUE(service->wait_until_serving()) << service->out() << service->err();
        const auto info = ask(Transport::unix_socket, http::verb::get, "/v1/info/").body;
        ASSERT_EQ(object_of(info).at("devices").as_array().size(), 2u) << info;
        ASSERT_THAT(info, HasSubstr(velna0_serial));
        serial = velna0_serial;
        streams = "/v1/streams/" + serial;
        card = emu::EmulatedCard::open(cards / "velna0");
    }

    void TearDown() override {
        if (!service) return;
        const std::string log = service->out() + service->err();
        EXPECT_THAT(log, Not(HasSubstr(card_fault))) << log;
    }

    // Written whole and then put in place, so that the controller never reads half a description (and
    // announces twice). On the card velna<index>.
    void load_program(const char* description, std::int64_t index = 0) {
        const auto chip = cards / ("velna" + std::to_string(index) + ".chip");
        const auto written = cards / ("velna" + std::to_string(index) + ".chip.new");
        std::ofstream(written) << description;
        std::filesystem::rename(written, chip);
    }

    std::unique_ptr<ClientProcess> client(std::filesystem::path program, std::vector<std::string> arguments,
                                          Isolation isolation = {}) {
        std::vector<std::pair<std::string, std::string>> environment{
            {"VELNA_EMULATION_DIR", cards.string()}, {"LD_LIBRARY_PATH", (layout / "lib").string()}};
        if (sync_speedup) environment.emplace_back(emu::sync_speedup_variable, *sync_speedup);
        return std::make_unique<ClientProcess>(testing::ClientSettings{
            .program = std::move(program),
            .arguments = std::move(arguments),
            .run_directory = run,
            .environment = std::move(environment),
            .user = std::move(isolation.user),
            .own_pid_namespace = isolation.own_pid_namespace});
    }

    // velna-stream-client on port 1 of the card.
    std::unique_ptr<ClientProcess> stream_client(std::vector<std::string> mode = {}, Isolation isolation = {}) {
        std::vector<std::string> arguments{serial, "1"};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        return client(layout / "bin" / "velna-stream-client", std::move(arguments), std::move(isolation));
    }

    // A client holding its synchronised streams.
    std::unique_ptr<ClientProcess> holder(Isolation isolation = {}) {
        auto held = stream_client({"--hold"}, std::move(isolation));
        EXPECT_TRUE(held->wait_for_output("synced")) << held->err();
        return held;
    }

    Answer ask(Transport transport, http::verb method, const std::string& target, const std::string& body = {}) {
        return testing::ask(*service, transport, method, target, body);
    }

    std::string listing(const std::string& view = "registration") {
        return ask(Transport::unix_socket, http::verb::get, streams + "?view=" + view).body;
    }

    // Until the card holds no stream; false when the guard ran out first.
    bool streams_gone() {
        for (const auto deadline = std::chrono::steady_clock::now() + hang_guard; listing() != "{}";) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The card's gpu2dov datapath switch.
    bool datapath_on() { return card->registers().peek(0x304) != 0; }

    // The ranges the client pinned on the card.
    std::vector<emu::PinResponder::Pinned> memory_of(const ClientProcess& client) {
        std::vector<emu::PinResponder::Pinned> ranges;
        for (const auto& range : card->pins().pinned()) {
            if (range.pid == client.pid()) ranges.push_back(range);
        }
        return ranges;
    }

    // Set before SetUp: more arguments for the service, and the settings of both its cards.
    std::vector<std::string> service_arguments;
    std::optional<std::string> card_settings;

    // Until the service's log holds `text`; false when the guard ran out first.
    bool service_logged(const std::string& text) {
        for (const auto deadline = std::chrono::steady_clock::now() + hang_guard;
             (service->out() + service->err()).find(text) == std::string::npos;) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Until the web layer's log (written out every second) holds `text`; false when the guard ran out first.
    bool web_log_holds(const std::string& text) {
        const auto log = service->log_directory() / "velna-crow.log";
        for (const auto deadline = std::chrono::steady_clock::now() + hang_guard;
             !std::filesystem::exists(log) || testing::read_text_file(log).find(text) == std::string::npos;) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Until the card's only streams are the two of a client on port 1, both wired.
    bool client_streams_wired() {
        for (const auto deadline = std::chrono::steady_clock::now() + hang_guard;
             listing("wiring") != R"({"d2h1":{"port":1},"h2d1":{"port":1}})";) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // For the service and every client: how many times faster synchronisations run (none when unset).
    std::optional<std::string> sync_speedup;

    testing::TemporaryDirectory home;
    std::filesystem::path cards = home.path() / "cards";
    std::filesystem::path run = home.path() / "run";
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<emu::EmulatedCard> card;
    std::string serial;
    std::string streams;
};

TEST_F(StreamClientTest, AClientSetsUpSynchronisesAndTearsDownItsStreams) {
    load_program(matching_program);
    const auto held = holder();

    const auto registered = object_of(listing());
    ASSERT_EQ(registered.size(), 2u) << listing();
    EXPECT_EQ(registered.at("d2h1").at("direction").as_string(), "Incoming");
    EXPECT_EQ(registered.at("h2d1").at("direction").as_string(), "Outgoing");
    for (const char* name : {"d2h1", "h2d1"}) {
        EXPECT_EQ(registered.at(name).at("dma_type").as_string(), "CPU");
        EXPECT_EQ(registered.at(name).at("packet_size").as_int64(), 64);
    }
    EXPECT_EQ(listing("wiring"), R"({"d2h1":{"port":1},"h2d1":{"port":1}})");
    EXPECT_TRUE(datapath_on());

    held->close_input();
    EXPECT_EQ(held->wait(), 0) << held->err();
    EXPECT_EQ(listing(), "{}");
    EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());
}

// A program on the chip that expects other streams: the client learns it as a signature mismatch,
// leaves nothing behind, and once the program matches the next client synchronises.
TEST_F(StreamClientTest, AProgramThatExpectsOtherStreamsIsASignatureMismatch) {
    load_program(differing_program);
    const auto refused = stream_client();
    EXPECT_EQ(refused->wait(), signature_mismatch) << refused->err();
    EXPECT_TRUE(streams_gone()) << listing();

    load_program(matching_program);
    const auto matched = stream_client();
    EXPECT_EQ(matched->wait(), 0) << matched->err();
    EXPECT_EQ(listing(), "{}");
}

// Streams belong to the process that set them up: another process cannot tear them down or take
// their names, a request naming the holder's pid is forbidden on the Unix socket, and over TCP (where
// the caller is unknown) nothing that changes streams is served. The holder's streams stay as they were.
TEST_F(StreamClientTest, AnotherProcessCannotTouchTheStreams) {
    load_program(matching_program);
    const auto held = holder();
    const std::string registered = listing();
    const std::string wired = listing("wiring");
    ASSERT_EQ(object_of(registered).size(), 2u) << registered;

    const auto tears_down = stream_client({"--teardown-only"});
    EXPECT_EQ(tears_down->wait(), refused_by_the_service) << tears_down->err();
    const auto sets_up = stream_client();
    EXPECT_EQ(sets_up->wait(), refused_by_the_service) << sets_up->err();

    const std::string pid = std::to_string(held->pid());
    const std::string as_holder = R"({"pid":)" + pid + "}";
    const std::string registration = R"({"pid":)" + pid + R"(,"streams":{}})";
    for (const auto& [transport, method, target, body] :
         {std::tuple{Transport::unix_socket, http::verb::delete_, streams + "/register?pid=" + pid + "&name=d2h1",
                     std::string()},
          std::tuple{Transport::unix_socket, http::verb::post, streams + "/register", registration},
          std::tuple{Transport::unix_socket, http::verb::post, streams + "/sync", as_holder},
          std::tuple{Transport::tcp, http::verb::delete_, streams + "/register?pid=" + pid + "&name=d2h1", std::string()},
          std::tuple{Transport::tcp, http::verb::post, streams + "/register", registration},
          std::tuple{Transport::tcp, http::verb::post, streams + "/wire", std::string(R"({"streams":{"d2h1":2}})")},
          std::tuple{Transport::tcp, http::verb::delete_, streams + "/wire?name=d2h1&name=h2d1", std::string()},
          std::tuple{Transport::tcp, http::verb::post, streams + "/wire/auto", std::string(R"({"streams":["d2h1"]})")},
          std::tuple{Transport::tcp, http::verb::post, streams + "/sync", as_holder}}) {
        SCOPED_TRACE((transport == Transport::tcp ? "TCP " : "Unix socket ") + target);
        const Answer answer = ask(transport, method, target, body);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(object_of(answer.body).at("problem").at("status").as_int64(), 403);
    }
    EXPECT_EQ(listing(), registered);
    EXPECT_EQ(listing("wiring"), wired);
    EXPECT_TRUE(datapath_on());

    held->close_input();
    EXPECT_EQ(held->wait(), 0) << held->err();
    EXPECT_EQ(listing(), "{}");
}

// A client that dies without tearing down: the service removes its streams and switches the datapath
// off, and no descriptor is left that takes the card into the memory the client had pinned, which the
// driver gave back when the client ended.
TEST_F(StreamClientTest, AKilledClientLeavesNoStreamsAndNoDmaBehind) {
    load_program(matching_program);
    const auto held = holder();
    ASSERT_EQ(object_of(listing()).size(), 2u) << listing();
    EXPECT_TRUE(datapath_on());
    const auto its_memory = memory_of(*held);
    ASSERT_THAT(its_memory, Not(IsEmpty()));
    EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());

    EXPECT_EQ(held->kill(), killed);
    EXPECT_TRUE(streams_gone()) << listing();
    EXPECT_FALSE(datapath_on());
    for (const auto& range : its_memory) EXPECT_FALSE(card->pins().is_pinned(range.physical_address, range.length));
    EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());
}

// A client in a pid namespace of its own, as in a container, knows itself as process 1 there and names
// that pid; the service knows it by its pid here. It sets up, synchronises and tears down its streams,
// and when it is killed the service cleans up after it.
TEST_F(StreamClientTest, AClientInAPidNamespaceOfItsOwnIsServedAndCleanedUpAfter) {
    load_program(matching_program);
    const Isolation in_a_container{.own_pid_namespace = true};
    const auto done = stream_client({}, in_a_container);
    EXPECT_EQ(done->wait(), 0) << done->err();
    EXPECT_EQ(listing(), "{}");

    const auto held = holder(in_a_container);
    EXPECT_EQ(listing("wiring"), R"({"d2h1":{"port":1},"h2d1":{"port":1}})");
    EXPECT_TRUE(datapath_on());
    const auto its_memory = memory_of(*held);
    ASSERT_THAT(its_memory, Not(IsEmpty()));

    EXPECT_EQ(held->kill(), killed);
    EXPECT_TRUE(streams_gone()) << listing();
    EXPECT_FALSE(datapath_on());
    for (const auto& range : its_memory) EXPECT_FALSE(card->pins().is_pinned(range.physical_address, range.length));
    EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());
}

// Inside its pid namespace a process is still only itself: as process 1 there, curl may name pid 1 but
// not pid 2.
TEST_F(StreamClientTest, InAPidNamespaceOnlyTheCallersOwnPidIsAccepted) {
    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> body;
        std::string status;
    };
    const std::vector<Case> cases{
        {"POST", streams + "/register", R"({"pid":2,"streams":{}})", "403"},
        {"DELETE", streams + "/register?pid=2", std::nullopt, "403"},
        {"POST", streams + "/sync", R"({"pid":2})", "403"},
        {"POST", streams + "/register", R"({"pid":1,"streams":{}})", "200"},
        {"DELETE", streams + "/register?pid=1", std::nullopt, "204"},
        // Past the check of the caller: it holds no streams.
        {"POST", streams + "/sync", R"({"pid":1})", "404"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                                           "/run/velna/velna.sock", "-X", c.method};
        if (c.body) arguments.insert(arguments.end(), {"-d", *c.body});
        arguments.push_back("http://localhost" + c.target);
        const auto curl = client("/usr/bin/curl", std::move(arguments), {.own_pid_namespace = true});
        EXPECT_EQ(curl->wait(), 0) << curl->err();
        EXPECT_EQ(curl->out(), c.status) << c.method << " " << c.target << " " << c.body.value_or("");
    }
    EXPECT_EQ(listing(), "{}");
}

// A user who is a member of the socket's group, not root, runs its client as root would. The card's
// device node belongs to the same group, as a udev rule would give it.
class StreamClientGroupTest : public StreamClientTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user, and making a group, needs root";
        group = std::make_unique<testing::TemporaryGroup>();
        service_arguments = {"--socket-group", group->name()};
        StreamClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
        ASSERT_EQ(::chown((cards / "velna0").c_str(), static_cast<uid_t>(-1), group->gid()), 0);
        ASSERT_EQ(::chmod((cards / "velna0").c_str(), 0660), 0);
    }

    UserCredentials member() const {
        return {.uid = testing::unprivileged_uid, .gid = testing::unprivileged_gid, .groups = {group->gid()}};
    }

    std::unique_ptr<testing::TemporaryGroup> group;
};

TEST_F(StreamClientGroupTest, AMemberOfTheSocketsGroupSetsUpSynchronisesAndTearsDownItsStreams) {
    load_program(matching_program);
    const auto held = holder({.user = member()});
    EXPECT_EQ(object_of(listing()).size(), 2u) << listing();
    EXPECT_EQ(listing("wiring"), R"({"d2h1":{"port":1},"h2d1":{"port":1}})");

    held->close_input();
    EXPECT_EQ(held->wait(), 0) << held->err();
    EXPECT_EQ(listing(), "{}");
    EXPECT_FALSE(datapath_on());
}

// A user outside the socket's group is told so, and what to do.
TEST_F(StreamClientGroupTest, AUserOutsideTheSocketsGroupIsToldToJoinIt) {
    const auto outsider =
        stream_client({}, {.user = UserCredentials{.uid = testing::unprivileged_uid, .gid = testing::unprivileged_gid}});
    EXPECT_EQ(outsider->wait(), 3) << outsider->err();
    EXPECT_EQ(outsider->err(),
              "cannot reach the velna service at /run/velna/velna.sock: permission denied (the user must be in the "
              "socket's group; the service takes the group when it starts, so restart it after creating the group, "
              "and log in again after being added to it)\n");
}

// A member whose card node was not given to the group learns which node and why, and the library
// writes nothing of its own.
TEST_F(StreamClientGroupTest, AMemberWhoMayNotOpenTheCardsNodeIsToldWhichAndWhy) {
    ASSERT_EQ(::chmod((cards / "velna0").c_str(), 0600), 0);
    const auto member_client = stream_client({}, {.user = member()});
    EXPECT_EQ(member_client->wait(), 7) << member_client->err();
    EXPECT_EQ(member_client->err(), "Cannot open " + (cards / "velna0").string() + ": Permission denied\n");
}

// The service closes connections over its cap at once; the library sends those requests again, so
// every call of an application with more threads than that is answered.
TEST_F(StreamClientTest, AThousandConcurrentCallsOfOneApplicationAreAllAnswered) {
    const auto callers = stream_client({"--concurrent-info"});
    EXPECT_EQ(callers->wait(), 0) << callers->out() << callers->err();
    EXPECT_EQ(callers->out(),
              "results 1000\ncard busy 0\nother answers 0\nwhole-request limit 0\nkept closing 0\nother failures 0\n")
        << callers->err();
}

// A client that ends while its synchronisation waits for the far end, after tearing its streams down or
// holding them: the wait ends with it, well before its 300 s, and the next client synchronises.
class ACallerThatEndsWhileItsSynchronisationWaits : public StreamClientTest,
                                                    public ::testing::WithParamInterface<const char*> {};

TEST_P(ACallerThatEndsWhileItsSynchronisationWaits, FreesTheCardForTheNextClient) {
    const auto leaving = stream_client({GetParam()});
    EXPECT_EQ(leaving->wait(), 0) << leaving->err();
    EXPECT_TRUE(service_logged("Sync aborted: the client process exited")) << service->out() << service->err();
    EXPECT_TRUE(streams_gone()) << listing();

    load_program(matching_program);
    const auto next = stream_client();
    EXPECT_EQ(next->wait(), 0) << next->err();
    EXPECT_EQ(listing(), "{}");
}

INSTANTIATE_TEST_SUITE_P(StreamClientTest, ACallerThatEndsWhileItsSynchronisationWaits,
                         ::testing::Values("--leave-while-syncing", "--exit-while-syncing"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("AfterTearingDown") : std::string("HoldingItsStreams");
                         });

// A stop of the service while an application's synchronisation waits for a far end that never answers
// (no program on the chip): the service ends the wait and sends its answer before it exits, so the
// application learns why its synchronisation failed, not that the service was unreachable. The answer
// shows that the stop ended the wait; the end within the hang guard, far inside the synchronisation's
// own wait of five minutes, that the stop did not wait it out. How much sooner is the time the machine
// gives the answer (the run's first error names its stack for the log) and the program's end, which
// the program cannot promise.
TEST_F(StreamClientTest, AStopWhileASynchronisationWaitsReachesTheApplicationAsTheServicesAnswer) {
    const auto waiting = stream_client();
    // The HTTP layer logs each request as its handler starts, and its log reaches the file within a
    // second.
    const auto crow_log = service->log_directory() / "velna-crow.log";
    const std::string synchronisation = "POST " + streams + "/sync";
    bool synchronising = false;
    for (const auto deadline = std::chrono::steady_clock::now() + hang_guard;
         !(synchronising = testing::read_text_file(crow_log).find(synchronisation) != std::string::npos) &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(synchronising) << testing::read_text_file(crow_log) << waiting->err();

    service->signal(SIGTERM);
    const auto exit = service->wait_for(hang_guard);
    ASSERT_TRUE(exit) << "the service kept running: " << service->out();
    EXPECT_EQ(exit->status, 0) << exit->out << exit->err;
    EXPECT_EQ(waiting->wait(), other_error_answer) << waiting->err();
    EXPECT_THAT(waiting->err(), HasSubstr("(status 500): Sync aborted: the service is stopping")) << waiting->err();
}

// The service and the library, both on emulated cards' faster synchronisations: the service waits
// 300 s / `speedup` (3 s unless given) for the far end, the library that wait and its 30 s margin for
// the service.
class FasterSynchronisationTest : public StreamClientTest {
protected:
    explicit FasterSynchronisationTest(std::uint32_t speedup = 100)
        : service_wait(std::chrono::milliseconds(300'000) / speedup) {
        sync_speedup = std::to_string(speedup);
    }

    const std::chrono::milliseconds service_wait;
};

// A wait of 15 s: a far end that answers half-way still leaves its answer the other half to reach the
// service, however busy the machine.
class LongSynchronisationTest : public FasterSynchronisationTest {
protected:
    LongSynchronisationTest() : FasterSynchronisationTest(20) {}
};

// A far end that never answers: the service gives up and says why, and the application hears that,
// not that the service is unreachable.
TEST_F(FasterSynchronisationTest, TheServicesTimeOutReachesTheApplication) {
    const auto waiting = stream_client();
    EXPECT_EQ(waiting->wait(), other_error_answer) << waiting->err() << service->out() << service->err();
    EXPECT_THAT(waiting->err(), HasSubstr("velna service request failed with Management stream error (status 500): "
                                          "Timed out waiting for the chip signature response"));
    EXPECT_TRUE(streams_gone()) << listing();
}

// A far end that answers after half the service's wait, far longer than a read limit of a tenth of it
// would let the library wait: the synchronisation succeeds.
TEST_F(LongSynchronisationTest, ALongSynchronisationSucceeds) {
    const auto held = stream_client({"--hold"});
    ASSERT_TRUE(client_streams_wired()) << listing("wiring") << held->err();
    // The client synchronises as soon as its streams are wired; the far end's program comes late on
    // purpose.
    std::this_thread::sleep_for(service_wait / 2);
    load_program(matching_program);
    EXPECT_TRUE(held->wait_for_output("synced")) << held->err();
    held->close_input();
    EXPECT_EQ(held->wait(), 0) << held->err();
    EXPECT_EQ(listing(), "{}");
}

// A synchronisation queued behind an FPGA update that holds the card for longer than the library waits
// for any answer (the first card's erase goes on until the test ends; the library waits the service's
// 300 ms and its 30 s margin): the service counts its wait from the request's arrival, the wait for the
// card included, so the application hears from the service that the card is busy, and with what, while
// the update still runs, not that the service is unreachable.
class SynchronisationBehindAnUpdateTest : public StreamClientTest {
protected:
    SynchronisationBehindAnUpdateTest() {
        sync_speedup = "1000";
        card_settings = testing::EraseHold::setting();
    }

    // Its answer not awaited: the update holds the first card for the whole erase.
    Client start_fpga_update() { return testing::send_fpga_update(*service, Transport::tcp, "VQ-3"); }
};

TEST_F(SynchronisationBehindAnUpdateTest, TheBusyCardReachesTheApplication) {
    // The client works on the card that the update locks first.
    const auto info = object_of(ask(Transport::unix_socket, http::verb::get, "/v1/info/").body);
    serial = std::string(info.at("devices").as_array().at(0).at("serial").as_string());
    ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, "/v1/calibration/" + serial + "/gt/latency/delay").status,
              200);
    const auto syncing = stream_client({"--sync-when-told"});
    ASSERT_TRUE(syncing->wait_for_output("set up")) << syncing->err();

    const testing::EraseHold erase_hold(cards);
    const Client update = start_fpga_update();
    ASSERT_TRUE(service->wait_for_output("Erasing flash...")) << service->out() << service->err();
    syncing->close_input();
    ASSERT_TRUE(syncing->wait_for_output("sync failed")) << syncing->err() << service->out() << service->err();
    EXPECT_THAT(syncing->out(),
                HasSubstr("sync failed, card busy: card " + serial + " is busy: FPGA update in progress"));
    // The answer came while the update still held the card.
    EXPECT_THAT(service->out() + service->err(), Not(HasSubstr("Image written to flash")));
}

// An application on the card that the update has not reached yet starts, sets its streams up,
// synchronises and tears them down while the update holds the other card: it reads only its own card.
TEST_F(SynchronisationBehindAnUpdateTest, AnApplicationOnAnotherCardRunsWhileTheUpdateHoldsItsCard) {
    const auto second = object_of(ask(Transport::unix_socket, http::verb::get, "/v1/info/").body)
                            .at("devices")
                            .as_array()
                            .at(1)
                            .as_object();
    serial = std::string(second.at("serial").as_string());
    streams = "/v1/streams/" + serial;
    ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, "/v1/calibration/" + serial + "/gt/latency/delay").status,
              200);
    load_program(matching_program, second.at("device_index").as_int64());

    const Client update = start_fpga_update();
    ASSERT_TRUE(service->wait_for_output("Erasing flash...")) << service->out() << service->err();
    const auto application = stream_client();
    EXPECT_EQ(application->wait(), 0) << application->out() << application->err();
    EXPECT_EQ(listing(), "{}");
    // It ran while the update still held the other card.
    EXPECT_THAT(service->out() + service->err(), Not(HasSubstr("Image written to flash")));
}

// An application that execs another program without tearing its streams down: the program keeps the
// card's node, and with it the pins, so no descriptor takes the card into released memory while it runs;
// when it ends the service cleans up. A node opened close-on-exec closes at the exec instead, and the
// streams, which the service keeps for the process, would go on taking the card into released pages.
TEST_F(StreamClientTest, StreamsKeepTheirPinsWhileTheApplicationExecsAnotherProgram) {
    load_program(matching_program);
    for (const auto& [mode, pins_released] : {std::pair{"--exec", false}, std::pair{"--exec-close-on-exec", true}}) {
        SCOPED_TRACE(mode);
        const auto execs = stream_client({mode});
        ASSERT_TRUE(execs->wait_for_output("running")) << execs->err();
        EXPECT_EQ(object_of(listing()).size(), 2u) << listing();
        EXPECT_TRUE(datapath_on());
        if (pins_released) {
            EXPECT_THAT(what_every_port_would_reach(*card), Contains(HasSubstr("is not pinned memory")));
        } else {
            EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());
        }

        execs->close_input();
        EXPECT_EQ(execs->wait(), 0) << execs->err();
        EXPECT_TRUE(streams_gone()) << listing();
        EXPECT_FALSE(datapath_on());
        EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());
    }
}

// An application that drops its device handlers without tearing its streams down: the library
// unregisters them before the node closes, so nothing is left wired to the released pins while the
// application lives on.
TEST_F(StreamClientTest, DroppedHandlersLeaveNoStreamsOnReleasedPins) {
    load_program(matching_program);
    const auto drops = stream_client({"--drop-handlers"});
    ASSERT_TRUE(drops->wait_for_output("dropped")) << drops->err();
    EXPECT_EQ(listing(), "{}");
    EXPECT_FALSE(datapath_on());
    EXPECT_THAT(what_every_port_would_reach(*card), IsEmpty());

    drops->close_input();
    EXPECT_EQ(drops->wait(), 0) << drops->err();
    EXPECT_EQ(listing(), "{}");
}

// An application that keeps its device handlers in a static and returns from main without tearing its
// stream down: the handlers go at exit, after the library's per-thread state, and still unregister the
// stream themselves (the service answers the program's own request) before the program ends cleanly.
// The service's clean-up after a dead process would also empty the card; its request shows it was not that.
TEST_F(StreamClientTest, HandlersKeptUntilExitUnregisterTheirStreamAtExit) {
    const auto keeps = stream_client({"--keep-handlers-until-exit"});
    EXPECT_EQ(keeps->wait(), 0) << keeps->err();
    EXPECT_EQ(keeps->err(), "");
    const std::string unregistration =
        streams + "/register?pid=" + std::to_string(keeps->pid()) + "&name=d2h1 204";
    EXPECT_TRUE(web_log_holds(unregistration)) << unregistration;
    EXPECT_EQ(listing(), "{}");
    EXPECT_FALSE(datapath_on());
}

// The README's example, built as the README builds it against the installed library, runs against the
// service; the README shows that very program.
TEST_F(StreamClientTest, TheReadmeExampleRunsAgainstTheService) {
    load_program(matching_program);
    const auto example = client(layout / "bin" / "setup-streams", {serial});
    EXPECT_EQ(example->wait(), 0) << example->err();
    EXPECT_EQ(example->out(), "libvelna 1.0.1\n");
    EXPECT_EQ(listing(), "{}");

    const std::string readme = testing::read_text_file(std::filesystem::path(VELNA_SOURCE_DIR) / "README.md");
    const std::string program = testing::read_text_file(std::filesystem::path(VELNA_SOURCE_DIR) / "client/example/setup_streams.cpp");
    EXPECT_THAT(readme, HasSubstr("```cpp\n" + program + "```\n"));
}

// The README's road from scripts/run to the example's run (the lines after the build, which the build
// tree's install-layout did with the same commands), on a service started as scripts/run starts it:
// nothing enabled, no chip description.
class ReadmeRoadTest : public StreamClientTest {
protected:
    void SetUp() override { start_service(); }
};

std::vector<std::string> readme_road_lines() {
    std::istringstream block(testing::readme_block("client-road"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(block, line);) {
        line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
        if (line.empty() || line.starts_with('#') || line.starts_with("<!--")) continue;
        // The build: install-layout was made with the same commands, and the test leaves the host's
        // loader cache alone.
        if (line.starts_with("cmake ") || line.starts_with("c++ ") || line == "ldconfig") continue;
        lines.push_back(line);
    }
    return lines;
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

TEST_F(ReadmeRoadTest, TheStepsAfterTheBuildRunTheExampleOnACardOfScriptsRun) {
    const std::vector<std::string> lines = readme_road_lines();
    ASSERT_GE(lines.size(), 3u);
    const auto script = home.path() / "road.sh";
    {
        std::ofstream out(script);
        out << "set -euo pipefail\n";
        for (std::string line : lines) {
            line = replaced(line, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(service->port()));
            line = replaced(line, "build/release/emulated-cards", cards.string());
            line = replaced(line, "./setup-streams", (layout / "bin" / "setup-streams").string());
            // Every request must succeed, and the script stops at the first that does not.
            if (line.starts_with("curl ")) line += " -sS --fail-with-body";
            out << line << "\n";
        }
    }
    const auto road = client("/bin/bash", {script.string()});
    EXPECT_EQ(road->wait(), 0) << road->out() << road->err();
    EXPECT_THAT(road->out(), HasSubstr("libvelna 1.0.1\n"));
    EXPECT_EQ(listing(), "{}");
}

// The service's version probe loads libvelna from the library path it was given.
TEST_F(StreamClientTest, TheServiceReportsTheInstalledLibrarysVersion) {
    const auto information = object_of(ask(Transport::tcp, http::verb::get, "/v1/info/").body);
    EXPECT_EQ(information.at("versions").at("sdk").as_string(), "1.0.1");
}

}  // namespace
}  // namespace vq
