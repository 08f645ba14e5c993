#include "service/events/client_manager.hpp"

#include "emu/emulator.hpp"
#include "service/device/discovery.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/memory/mgmt_stream_error.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "tests/support/calls.hpp"
#include "tests/support/card_memory_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/register_events.hpp"
#include "tests/support/thrown_message.hpp"
#include "tests/support/watched_mgmt_stream.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using testing::Calls;
using testing::ChildProcess;
using testing::open_descriptor_count;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Two emulated cards held by a device manager, the event loop and the client manager over them, and
// the clean-up the service objects do: the exit handler forgets the dead client under the service's
// mutex, then its streams leave each card under the card's lock and that mutex, as the card's sweeper
// takes them off (here on the event-loop thread).
class ClientTrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& emulator = emu::Emulator::instance();
        emulator.install();
        emulator.use_virtual_time(true);
        for (std::size_t index = 0; index < 2; ++index) {
            nodes[index] = folder.path() / fmt::format("velna{}", index);
            cards[index] = &emulator.create_card(nodes[index]);
        }
        devices = std::make_unique<DeviceManager>(
            make_velna_hal,
            [this](HalFactory&& hal, MgmtStreamFactory&& mgmt, DefaultMemoriesFactory&& defaults) {
                return device::populate_devices_from_driver(std::move(hal), std::move(mgmt), std::move(defaults),
                                                            folder.path());
            },
            [this](const std::string& path, DeviceMemoryManager& memory) {
                // Only a notification ends a wait for the far end's signature.
                return std::make_unique<testing::WatchedMgmtStream>(
                    std::make_unique<MgmtStream>(path, memory, std::chrono::hours(10), 1000), signature_waits);
            },
            make_default_memories);
        for (VelnaDevice& device : devices->list_devices_unlocked()) {
            serials.at(static_cast<std::size_t>(device.get_device_index())) = std::string(device.get_serial());
        }
        for (std::size_t index = 0; index < 2; ++index) {
            pin_fds[index] = ::open(nodes[index].c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(pin_fds[index], 0);
        }
        loop = std::make_unique<EventLoop>();
        clients = std::make_unique<ClientManager>(*loop, *devices);
    }

    void TearDown() override {
        // The loop first: a late exit handler may still be running on it, and it uses the client manager.
        loop->stop();
        clients.reset();
        loop.reset();
        for (std::size_t index = 0; index < 2; ++index) {
            testing::expect_no_card_faults(*cards[index]);
            cards[index]->registers().clear_faults();
        }
        devices.reset();
        for (std::size_t index = 0; index < 2; ++index) {
            ::close(pin_fds[index]);
            emu::Emulator::instance().remove_card(nodes[index]);
        }
        emu::Emulator::instance().use_virtual_time(false);
    }

    std::function<void()> exit_handler(int pid) {
        return [this, pid] {
            std::vector<std::string> orphaned;
            {
                std::unique_lock lock(service_mutex);
                orphaned = clients->retire_ended(pid);
            }
            sweep(orphaned);
            cleanups.record();
        };
    }

    // Takes the orphans off the cards, the card's lock first.
    void sweep(const std::vector<std::string>& orphaned) {
        for (const std::string& serial : orphaned) {
            auto [card_mutex, device] = devices->get_device(serial);
            std::lock_guard card_lock(card_mutex);
            std::unique_lock lock(service_mutex);
            clients->remove_orphans(device);
        }
    }

    void ensure_registered(int pid) {
        std::unique_lock lock(service_mutex);
        EXPECT_THAT(clients->ensure_registered(pid, exit_handler(pid)), IsEmpty());
    }

    std::vector<std::string> streams_for(int pid, std::size_t card) {
        std::shared_lock lock(service_mutex);
        return clients->streams_for(pid, serials[card]);
    }

    // Registers and wires an incoming stream for the client on the card, over pages pinned there, and
    // records it for the client, as a registration through the service does.
    void give_stream(int pid, std::size_t card, const std::string& name, std::uint16_t port) {
        const auto ring = pin(card);
        const auto pi = pin(card);
        {
            auto [card_mutex, device] = devices->get_device(serials[card]);
            std::lock_guard card_lock(card_mutex);
            StreamRegistry request;
            request.emplace(name, StreamEntry{DmaType::CPU, {{VariableType::INT, 4}}, 64, 64, 4096,
                                              IncomingDma{ring, pi.at(0).physical_address}, std::nullopt});
            ASSERT_TRUE(device.get_stream_manager().register_streams(std::move(request)).has_value());
            ASSERT_TRUE(device.get_stream_manager().wire_streams({{name, port}}).has_value());
            device.update_datapath();
        }
        std::unique_lock lock(service_mutex);
        clients->track_stream(pid, serials[card], name);
    }

    std::vector<PhysicalEntry> pin(std::size_t card) {
        const auto& pages = host_pages.emplace_back(std::make_unique<testing::HostPages>(4096));
        return hal::pin_buffers(pin_fds[card], {{pages->address(), pages->size(), pin_kind_host}}).at(0);
    }

    // The card's first management stream, as its calibration's datapath reset sets it up.
    void start_management_stream(std::size_t card) {
        auto [card_mutex, device] = devices->get_device(serials[card]);
        std::lock_guard card_lock(card_mutex);
        device.reinitialize_after_datapath_reset();
    }

    StreamManager& stream_manager(std::size_t card) { return devices->get_device(serials[card]).second.get_stream_manager(); }

    // A synchronisation of the process on the card whose far end has already answered `signature`:
    // it ends at once, with an acknowledgement, unless it is refused.
    void expect_synchronises(int pid, std::size_t card, std::uint32_t signature) {
        cards[card]->dov_controller().send_signature(signature);
        EXPECT_NO_THROW(stream_manager(card).sync_handshake(signature, serials[card], pid));
        EXPECT_EQ(cards[card]->dov_controller().collect_answers(), 1u);
    }

    // The names in the card's stream registry, read under the card's lock.
    std::vector<std::string> registered(std::size_t card) {
        auto [card_mutex, device] = devices->get_device(serials[card]);
        std::lock_guard card_lock(card_mutex);
        std::vector<std::string> names;
        for (const auto& [name, entry] : device.get_stream_manager().list_streams()) names.push_back(name);
        return names;
    }

    // The card's writes of its two datapath registers, in order.
    std::vector<std::string> datapath_writes(std::size_t card) {
        std::vector<std::string> writes;
        for (const std::string& event : testing::describe(cards[card]->registers().log())) {
            if (event.starts_with("write 0x204 ") || event.starts_with("write 0x304 ")) writes.push_back(event);
        }
        return writes;
    }

    testing::TemporaryDirectory folder;
    std::array<std::filesystem::path, 2> nodes;
    std::array<emu::EmulatedCard*, 2> cards{};
    std::array<std::string, 2> serials;
    std::array<int, 2> pin_fds{-1, -1};
    std::vector<std::unique_ptr<testing::HostPages>> host_pages;
    std::atomic<int> signature_waits{0};
    std::unique_ptr<DeviceManager> devices;
    std::unique_ptr<EventLoop> loop;
    std::shared_mutex service_mutex;
    std::unique_ptr<ClientManager> clients;
    Calls cleanups;
};

TEST_F(ClientTrackingTest, AClientThatDiesLosesItsStreamsOnBothCards) {
    ChildProcess child;
    const int descriptors = open_descriptor_count();
    ensure_registered(child.pid());
    give_stream(child.pid(), 0, "d2h5", 5);
    give_stream(child.pid(), 0, "d2h7", 7);
    give_stream(child.pid(), 1, "d2h5", 5);
    ASSERT_THAT(streams_for(child.pid(), 0), UnorderedElementsAre("d2h5", "d2h7"));
    for (auto* card : cards) card->registers().clear_log();

    child.kill();
    ASSERT_TRUE(cleanups.reach(1));

    for (std::size_t card = 0; card < 2; ++card) {
        SCOPED_TRACE(serials[card]);
        EXPECT_THAT(registered(card), IsEmpty());
        EXPECT_THAT(streams_for(child.pid(), card), IsEmpty());
        // Switched off once the card's last wired stream has gone.
        const auto writes = datapath_writes(card);
        ASSERT_GE(writes.size(), 2u);
        EXPECT_THAT(std::vector(writes.end() - 2, writes.end()), ElementsAre("write 0x204 = 0x0", "write 0x304 = 0x0"));
    }
    // Card 0 went through its two streams one at a time, the datapath updated after each.
    EXPECT_EQ(datapath_writes(0).size(), 4u);
    EXPECT_EQ(open_descriptor_count(), descriptors) << "the process descriptor is still open";
}

TEST_F(ClientTrackingTest, AWaitingSynchronisationEndsBeforeTheStreamsGo) {
    ChildProcess child;
    ensure_registered(child.pid());
    {
        auto [card_mutex, device] = devices->get_device(serials[0]);
        std::lock_guard card_lock(card_mutex);
        device.reinitialize_after_datapath_reset();
    }
    give_stream(child.pid(), 0, "d2h5", 5);
    StreamManager& streams = devices->get_device(serials[0]).second.get_stream_manager();
    auto sync = std::async(std::launch::async, [&] { streams.sync_handshake(1, serials[0], child.pid()); });
    while (signature_waits.load() < 1 && sync.wait_for(1ms) != std::future_status::ready) {
    }

    {
        // With the card held here, the clean-up can abort the synchronisation but not yet remove the
        // stream.
        std::lock_guard card_lock(devices->get_device(serials[0]).first);
        child.kill();
        ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { sync.get(); }),
                  "Sync aborted: the client process exited");
        EXPECT_THAT(registered(0), ElementsAre("d2h5"));
    }
    ASSERT_TRUE(cleanups.reach(1));
    EXPECT_THAT(registered(0), IsEmpty());
}

// The caller unregistered its stream while its synchronisation waited, so it holds none when it dies:
// the wait ends all the same, and the card is free for the next client's synchronisation.
TEST_F(ClientTrackingTest, AWaitingSynchronisationEndsWhenItsCallerDiesHoldingNoStream) {
    ChildProcess caller;
    ChildProcess next;
    ensure_registered(caller.pid());
    ensure_registered(next.pid());
    start_management_stream(0);
    give_stream(caller.pid(), 0, "d2h5", 5);
    give_stream(next.pid(), 0, "d2h6", 6);
    auto sync = std::async(std::launch::async,
                           [&] { stream_manager(0).sync_handshake(1, serials[0], caller.pid()); });
    while (signature_waits.load() < 1 && sync.wait_for(1ms) != std::future_status::ready) {
    }
    {
        auto [card_mutex, device] = devices->get_device(serials[0]);
        std::lock_guard card_lock(card_mutex);
        ASSERT_TRUE(device.get_stream_manager().unregister_streams({"d2h5"}).has_value());
        device.update_datapath();
    }
    {
        std::unique_lock lock(service_mutex);
        clients->untrack_stream(caller.pid(), serials[0], "d2h5");
    }
    ASSERT_THAT(streams_for(caller.pid(), 0), IsEmpty());

    caller.kill();
    ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { sync.get(); }), "Sync aborted: the client process exited");
    ASSERT_TRUE(cleanups.reach(1));
    expect_synchronises(next.pid(), 0, 2);

    next.kill();
    ASSERT_TRUE(cleanups.reach(2));
}

// The child, dead but not yet reaped, keeps its pid: registering that pid again stands for a new
// process that was given the same pid. The abort the clean-up remembered on each card for the dead
// one must not refuse the new one's synchronisation.
TEST_F(ClientTrackingTest, ANewProcessWithADeadOnesPidIsNotRefusedItsSynchronisation) {
    start_management_stream(0);
    start_management_stream(1);
    ChildProcess child;
    ensure_registered(child.pid());
    give_stream(child.pid(), 0, "d2h5", 5);
    child.kill();
    ASSERT_TRUE(cleanups.reach(1));

    {
        // Held, so that the new registration's exit handler waits until the synchronisations are done.
        std::unique_lock lock(service_mutex);
        EXPECT_THAT(clients->ensure_registered(child.pid(), exit_handler(child.pid())), IsEmpty());
        for (std::size_t card = 0; card < 2; ++card) {
            SCOPED_TRACE(serials[card]);
            expect_synchronises(child.pid(), card, 3);
        }
    }
    ASSERT_TRUE(cleanups.reach(2));
}

// Runs `scenario` in the first process of a private pid namespace, where nothing but the scenario takes
// pids, so that it can give a new process the pid of one that ended. Its assertions report as usual;
// the exit status tells whether any failed. None when no such namespace can be made (it needs root).
std::optional<int> run_in_private_pid_namespace(const std::function<void()>& scenario) {
    const pid_t outer = ::fork();
    if (outer < 0) return std::nullopt;
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        const pid_t first = ::fork();
        if (first == 0) {
            scenario();
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first || !WIFEXITED(status)) ::_exit(2);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    if (::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return 2;
    if (WEXITSTATUS(status) == 77) return std::nullopt;
    return WEXITSTATUS(status);
}

// A process of the namespace that gets exactly `pid`; nothing else of the namespace takes pids.
std::unique_ptr<ChildProcess> child_with_pid(pid_t pid) {
    std::ofstream(std::filesystem::path("/proc/sys/kernel/ns_last_pid")) << pid - 1;
    return std::make_unique<ChildProcess>();
}

// Two real processes with one pid, one after the other: the dead one is cleaned up once, whether before
// the new one registered or on its registration, and the new one is free to synchronise and is cleaned
// up at its own end. When the dead one comes back before the event loop took its end, its exit handler
// goes with its watch and never runs; taken already, it runs late and finds a live process to leave
// alone. Either way the handlers that clean something up are the same.
TEST(ClientTrackingInAPidNamespace, ANewProcessWithAReusedPidIsNotRefusedItsSynchronisation) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a process a chosen pid needs root (a private pid namespace)";
    const auto status = run_in_private_pid_namespace([] {
        testing::TemporaryDirectory folder;
        auto& emulator = emu::Emulator::instance();
        emulator.install();
        const auto node = folder.path() / "velna0";
        emu::EmulatedCard& card = emulator.create_card(node);
        const int pin_fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(pin_fd, 0);
        std::vector<std::unique_ptr<testing::HostPages>> host_pages;
        std::shared_mutex service_mutex;
        // Exit handlers that took a process's streams.
        Calls cleanups;
        {
            DeviceManager devices(
                make_velna_hal,
                [&folder](HalFactory&& hal, MgmtStreamFactory&& mgmt, DefaultMemoriesFactory&& defaults) {
                    return device::populate_devices_from_driver(std::move(hal), std::move(mgmt), std::move(defaults),
                                                                folder.path());
                },
                make_mgmt_stream, make_default_memories);
            VelnaDevice& device = *devices.list_devices_unlocked().begin();
            const std::string serial(device.get_serial());
            device.reinitialize_after_datapath_reset();
            EventLoop loop;
            ClientManager clients(loop, devices);
            // The loop stops before the client manager goes, on every way out: a handler may still be
            // running, or waiting for the service's mutex, when the scenario ends.
            struct StopFirst {
                EventLoop& loop;
                ~StopFirst() { loop.stop(); }
            } stop_first{loop};

            // Under the service's mutex: the card's orphans, taken off.
            const auto remove_orphans = [&] {
                auto [card_mutex, found] = devices.get_device(serial);
                std::lock_guard card_lock(card_mutex);
                clients.remove_orphans(found);
            };
            // Under the service's mutex: the cards where an earlier process with the pid left orphans.
            const auto watch = [&](pid_t pid) {
                return clients.ensure_registered(pid, [&, pid] {
                    bool took_streams = false;
                    std::vector<std::string> orphaned;
                    {
                        std::unique_lock lock(service_mutex);
                        const bool held = !clients.streams_for(pid, serial).empty();
                        orphaned = clients.retire_ended(pid);
                        took_streams = held && clients.streams_for(pid, serial).empty();
                    }
                    if (!orphaned.empty()) {
                        auto [card_mutex, found] = devices.get_device(serial);
                        std::lock_guard card_lock(card_mutex);
                        std::unique_lock lock(service_mutex);
                        clients.remove_orphans(found);
                    }
                    if (took_streams) cleanups.record();
                });
            };
            // An incoming stream of the process, registered on the card over pages pinned there.
            const auto give_stream = [&](pid_t pid, const std::string& name) {
                std::array<PhysicalEntry, 2> pinned{};
                for (PhysicalEntry& entry : pinned) {
                    const auto& pages = host_pages.emplace_back(std::make_unique<testing::HostPages>(4096));
                    entry = hal::pin_buffers(pin_fd, {{pages->address(), pages->size(), pin_kind_host}}).at(0).at(0);
                }
                StreamRegistry request;
                request.emplace(name, StreamEntry{DmaType::CPU, {{VariableType::INT, 4}}, 64, 64, 4096,
                                                  IncomingDma{{pinned[0]}, pinned[1].physical_address}, std::nullopt});
                {
                    auto [card_mutex, found] = devices.get_device(serial);
                    std::lock_guard card_lock(card_mutex);
                    ASSERT_TRUE(found.get_stream_manager().register_streams(std::move(request)).has_value());
                }
                clients.track_stream(pid, serial, name);
            };
            const auto registered = [&] {
                auto [card_mutex, found] = devices.get_device(serial);
                std::lock_guard card_lock(card_mutex);
                std::vector<std::string> names;
                for (const auto& [name, entry] : found.get_stream_manager().list_streams()) names.push_back(name);
                return names;
            };
            const auto expect_synchronises = [&](pid_t pid, std::uint32_t signature) {
                card.dov_controller().send_signature(signature);
                EXPECT_NO_THROW(device.get_stream_manager().sync_handshake(signature, serial, pid));
                EXPECT_EQ(card.dov_controller().collect_answers(), 1u);
            };
            constexpr pid_t reused = 100;

            // Cleaned up by its exit handler before the pid comes back.
            auto dead = child_with_pid(reused);
            ASSERT_EQ(dead->pid(), reused);
            {
                std::unique_lock lock(service_mutex);
                EXPECT_THAT(watch(reused), IsEmpty());
                give_stream(reused, "d2h1");
            }
            dead->kill();
            dead->reap();
            ASSERT_TRUE(cleanups.reach(1));
            EXPECT_THAT(registered(), IsEmpty());
            auto next = child_with_pid(reused);
            ASSERT_EQ(next->pid(), reused);
            {
                std::unique_lock lock(service_mutex);
                EXPECT_THAT(watch(reused), IsEmpty());
                give_stream(reused, "d2h2");
            }
            expect_synchronises(reused, 1);

            // Back before the exit handler could run: the new registration retires the dead one, whose
            // stream leaves the card with the card's next sweep.
            std::unique_ptr<ChildProcess> last;
            {
                std::unique_lock lock(service_mutex);
                next->kill();
                next->reap();
                last = child_with_pid(reused);
                ASSERT_EQ(last->pid(), reused);
                EXPECT_THAT(watch(reused), ElementsAre(serial));
                EXPECT_THAT(registered(), ElementsAre("d2h2"));
                remove_orphans();
                EXPECT_THAT(registered(), IsEmpty());
                give_stream(reused, "d2h3");
                expect_synchronises(reused, 2);
            }
            // Its own end takes its stream, which nothing took before.
            last->kill();
            ASSERT_TRUE(cleanups.reach(2));
            EXPECT_THAT(registered(), IsEmpty());
            loop.stop();
            EXPECT_EQ(cleanups.seen(), 2);
        }
        ::close(pin_fd);
        emulator.remove_card(node);
    });
    if (!status) GTEST_SKIP() << "no private pid namespace could be made";
    EXPECT_EQ(*status, 0) << "the scenario in the pid namespace failed (its failures are printed above)";
}

TEST_F(ClientTrackingTest, AProcessIsWatchedThroughOneDescriptorFromItsFirstRegistration) {
    ChildProcess child;
    const int descriptors = open_descriptor_count();
    ensure_registered(child.pid());
    std::atomic<bool> second_handler_ran = false;
    {
        std::unique_lock lock(service_mutex);
        EXPECT_THAT(clients->ensure_registered(child.pid(), [&] { second_handler_ran = true; }), IsEmpty());
    }
    EXPECT_EQ(open_descriptor_count(), descriptors + 1);

    child.kill();
    ASSERT_TRUE(cleanups.reach(1));
    EXPECT_FALSE(second_handler_ran);
    EXPECT_EQ(open_descriptor_count(), descriptors);

    ChildProcess reaped;
    reaped.kill();
    reaped.reap();
    std::unique_lock lock(service_mutex);
    EXPECT_EQ(testing::thrown_message<std::runtime_error>(
                  [&] { static_cast<void>(clients->ensure_registered(reaped.pid(), exit_handler(reaped.pid()))); }),
              "pidfd_open failed");
    clients->track_stream(reaped.pid(), serials[0], "d2h5");
    EXPECT_THAT(clients->streams_for(reaped.pid(), serials[0]), IsEmpty());
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_F(ClientTrackingTest, AStreamWhoseCleanUpFailsIsLoggedAndTheRestStillGoes) {
    testing::LogCapture log;
    ChildProcess child;
    ensure_registered(child.pid());
    give_stream(child.pid(), 0, "d2h5", 5);
    give_stream(child.pid(), 1, "d2h6", 6);
    // Card 0 fails its unwiring (the stream state machine's start port) and its datapath switch.
    cards[0]->registers().fail_offset(0x214);
    cards[0]->registers().fail_offset(0x204);
    cards[1]->registers().clear_log();

    child.kill();
    ASSERT_TRUE(cleanups.reach(1));

    const auto errors = log.lines_at("error");
    EXPECT_THAT(errors, Contains(StartsWith("Failed to unwire stream, clearing its wiring state anyway: ")));
    EXPECT_THAT(errors, Contains(StartsWith(fmt::format("Death cleanup for pid {} stream {}/d2h5 failed: ",
                                                        child.pid(), serials[0]))));
    EXPECT_THAT(errors, Contains(StartsWith("Stacktrace:\n")));
    // Both streams left their registries, the failing one included, and the client is forgotten.
    EXPECT_THAT(registered(0), IsEmpty());
    EXPECT_THAT(registered(1), IsEmpty());
    EXPECT_THAT(datapath_writes(1), ElementsAre("write 0x204 = 0x0", "write 0x304 = 0x0"));
    EXPECT_THAT(streams_for(child.pid(), 1), IsEmpty());
}

TEST_F(ClientTrackingTest, ACleanUpLeavesALiveProcessAlone) {
    ChildProcess child;
    ensure_registered(child.pid());
    give_stream(child.pid(), 0, "d2h5", 5);

    // As an exit handler of an earlier process with the same pid would.
    {
        std::unique_lock lock(service_mutex);
        EXPECT_THAT(clients->retire_ended(child.pid()), IsEmpty());
    }
    EXPECT_THAT(registered(0), ElementsAre("d2h5"));
    EXPECT_THAT(streams_for(child.pid(), 0), ElementsAre("d2h5"));

    child.kill();
    ASSERT_TRUE(cleanups.reach(1));
    EXPECT_THAT(registered(0), IsEmpty());
}

TEST_F(ClientTrackingTest, AnEndedProcessIsCleanedUpBeforeItsPidRegistersAgain) {
    start_management_stream(0);
    ChildProcess child;
    ensure_registered(child.pid());
    give_stream(child.pid(), 0, "d2h5", 5);

    std::vector<std::string> orphaned;
    {
        // The service is busy, so the exit handler waits: the pid registers again before it runs.
        std::unique_lock lock(service_mutex);
        child.kill();
        siginfo_t ended{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOWAIT), 0);

        orphaned = clients->ensure_registered(child.pid(), exit_handler(child.pid()));
        EXPECT_THAT(orphaned, ElementsAre(serials[0]));
        EXPECT_THAT(clients->streams_for(child.pid(), serials[0]), IsEmpty());
        // Watched afresh: what the new registration records is its own.
        clients->track_stream(child.pid(), serials[0], "d2h9");
        EXPECT_THAT(clients->streams_for(child.pid(), serials[0]), ElementsAre("d2h9"));
        // The old process's clean-up aborted nothing of the new one's.
        expect_synchronises(child.pid(), 0, 4);
    }
    // The old process's stream leaves the card with the card's sweep (or with the new one's exit
    // handler's, which may come first: the child has ended too).
    sweep(orphaned);
    EXPECT_THAT(registered(0), IsEmpty());
    ASSERT_TRUE(cleanups.reach(1));
}

}  // namespace
}  // namespace vq
