// How the service objects reach the cards: every card-naming operation looks its card up first and
// answers an unknown serial before touching any card; which operations hold the card's lock; the
// operations that never touch a card; the information and health answers over several cards.

#include "service/api/velna_service_api.hpp"

#include "service/hal/bmc_error.hpp"
#include "tests/api/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/other_thread_lock.hpp"
#include "tests/support/thrown_message.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Long enough for any operation on an emulated card; reached only when an operation waits wrongly.
constexpr auto answer_bound = 30s;
// How long a locked operation is watched waiting for a lock another thread holds.
constexpr auto waiting_watch = 100ms;

// Adds to the service fixture a table of the operations that name a card. Two tests run through
// it, one with an unknown serial and one with a held card, so a new operation is covered by both
// once it has a row here with the right locked value.
class VelnaServiceApiTest : public testing::ServiceTest {
protected:
    struct Operation {
        std::string name;
        // Whether the operation holds the card's lock for the whole call.
        bool locked;
        std::function<void(const std::string& serial)> call;
    };

    // Every operation of the service objects that names one card, with a request that succeeds on a
    // fresh emulated card.
    std::vector<Operation> card_operations() {
        // The lambdas outlive this function. Capturing these references binds to the service
        // objects themselves, not to the local names, so the rows stay usable as long as those
        // objects live. Fetch the table after build().
        VelnaServiceApi& api = *service;
        VelnaServiceInternalApi& dev = *developer;
        // The rows marked "no word" pass a count of 0, yet the unknown-serial test requires them
        // to throw too: the card lookup has to come before any shortcut for an empty transfer.
        return {
            {"get_device_info", true, [&](const std::string& s) { api.get_device_info(s); }},
            {"get_qsfp_status", true, [&](const std::string& s) { api.get_qsfp_status(s); }},
            {"get_status", false, [&](const std::string& s) { api.get_status(s); }},
            {"report_cluster_state", false,
             [&](const std::string& s) { api.report_cluster_state(s, ClusterState::Booting); }},
            {"qsfp_set_tx_enable", true, [&](const std::string& s) { api.qsfp_set_tx_enable(s, {5, true}); }},
            {"gt_set_init", true, [&](const std::string& s) { api.gt_set_init(s, {0x0F, false, false}); }},
            {"gt_set_rx_reset", true, [&](const std::string& s) { api.gt_set_rx_reset(s, {0x01}); }},
            {"gt_set_tx_reset", true, [&](const std::string& s) { api.gt_set_tx_reset(s, {0x01}); }},
            {"gt_set_eyescan", true, [&](const std::string& s) { api.gt_set_eyescan(s, {{1, 2, 3, 4}}); }},
            {"gt_set_preamble", true, [&](const std::string& s) { api.gt_set_preamble(s, {true}); }},
            {"gt_set_calib_test", true, [&](const std::string& s) { api.gt_set_calib_test(s, {true}); }},
            {"gt_enable_latency_delay", true, [&](const std::string& s) { api.gt_enable_latency_delay(s); }},
            {"qsfp_get_rx_indication", true, [&](const std::string& s) { api.qsfp_get_rx_indication(s); }},
            {"gt_get_calib_test", true, [&](const std::string& s) { api.gt_get_calib_test(s); }},
            {"gt_get_lock", true, [&](const std::string& s) { api.gt_get_lock(s); }},
            {"gt_get_stable", true, [&](const std::string& s) { api.gt_get_stable(s); }},
            {"reset_fpga", true, [&](const std::string& s) { api.reset_fpga(s, 100); }},
            {"reset_fpga_failsafe", true, [&](const std::string& s) { api.reset_fpga_failsafe(s, 100); }},
            {"sw_reset", true, [&](const std::string& s) { api.sw_reset(s); }},
            {"read_register, no word", false, [&](const std::string& s) { dev.read_register(s, 0x128, 0); }},
            {"read_register", false, [&](const std::string& s) { dev.read_register(s, 0x128, 2); }},
            {"write_register, no word", false, [&](const std::string& s) { dev.write_register(s, 0x128, 0, 1); }},
            {"write_register", false, [&](const std::string& s) { dev.write_register(s, 0x128, 2, 1); }},
            {"debug_flow_send", true, [&](const std::string& s) { dev.debug_flow_send(s, 3, 0xABCD); }},
            {"debug_flow_recv", true, [&](const std::string& s) { dev.debug_flow_recv(s, 3); }},
            {"dump_registers", false, [&](const std::string& s) { dev.dump_registers(s); }},
            {"dump_registers of a group", false, [&](const std::string& s) { dev.dump_registers(s, "gt"); }},
            {"dump_bar", false, [&](const std::string& s) { dev.dump_bar(s); }},
        };
    }
};

TEST_F(VelnaServiceApiTest, AnUnknownSerialIsAnsweredBeforeAnyCardIsTouched) {
    build(2);
    for (const Operation& operation : card_operations()) {
        SCOPED_TRACE(operation.name);
        const std::uint64_t before = register_requests();
        // Caught by hand because the error's status and serial are checked as well as its type. An
        // exception of another type leaves the loop and fails the test.
        try {
            operation.call(std::string(testing::unknown_serial));
            ADD_FAILURE() << "no error";
        } catch (const UnknownDeviceError& error) {
            EXPECT_EQ(error.get_status(), 404);
            EXPECT_EQ(error.serial, testing::unknown_serial);
        }
        EXPECT_EQ(register_requests(), before);
    }
    // The serial is compared exactly: the same card in capitals is another serial.
    std::string upper = serials().front();
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // The check needs a serial with at least one lower-case letter; otherwise the result would
    // still name the real card and nothing would be thrown.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THROW(service->get_status(upper), UnknownDeviceError);
}

TEST_F(VelnaServiceApiTest, TheOperationsThatTouchNoCardTakeAnySerial) {
    build(2);
    const std::string serial(testing::unknown_serial);
    const std::uint64_t before = register_requests();
    testing::LogCapture log;

    EXPECT_EQ(service->gt_get_latency(serial), (LatencyResult{.latency = 0, .status = false}));
    service->gt_set_latency(serial, {.latency = 10});
    service->gt_calibration_done(serial);
    service->pair_device(serial, {.name = "cluster-7", .gw = {"10.0.0.1", 80}, .cpm = {}});
    service->unpair_device(serial);
    developer->dump_driver(serial);
    // An unknown serial and a real one give the same message, so the answer does not depend on
    // finding a card.
    EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { service->get_stream_status(serial); }),
              "Not implemented");
    EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { service->get_stream_status(serials().front()); }),
              "Not implemented");

    // ElementsAre wants exactly these lines in this order, so a further debug or info line from
    // one of the calls above fails as well.
    EXPECT_THAT(log.lines_at("debug"), ElementsAre("Ignoring set latency", "Ignoring calibration done"));
    EXPECT_THAT(log.lines_at("info"),
                ElementsAre("Got Pairing Request to cluster-7, ignoring...", "Got UnPairing Request, ignoring..."));
    EXPECT_EQ(register_requests(), before);
}

// Another request holds the card's lock (a long hardware sequence, say): the state queries, cluster
// reports, raw register access and dumps answer meanwhile; the locked operations wait for it.
TEST_F(VelnaServiceApiTest, OnlyTheLockedOperationsWaitForACardHeldByAnotherRequest) {
    build(2);
    const std::string held = serials().front();
    for (const Operation& operation : card_operations()) {
        SCOPED_TRACE(operation.name);
        testing::OtherThreadLock holder(manager->get_device(held).first);
        // launch::async forces a thread of its own; a deferred call would not start until get(),
        // and wait_for would report neither timeout nor ready.
        auto call = std::async(std::launch::async, operation.call, held);
        // Watched while the lock is held; the lock is released before anything can end the test, so
        // that a call still waiting for it can finish.
        const std::future_status while_held = call.wait_for(operation.locked ? waiting_watch : answer_bound);
        holder.release();
        // Each of the 19 locked rows costs the full 100 ms, as its call should still be waiting
        // then, so the loop takes about two seconds. The others go on as soon as they are ready
        // and reach the 30 s bound only on failure.
        if (operation.locked) {
            EXPECT_EQ(while_held, std::future_status::timeout) << "ran beside the held lock";
        } else {
            EXPECT_EQ(while_held, std::future_status::ready) << "waited for the held lock";
        }
        // get() rethrows what the call threw, so each operation has to succeed as well as wait
        // correctly. The card's lock must then be free again before the next row takes it.
        call.get();
        EXPECT_TRUE(is_free(held));
    }

    // The walks: the information answer locks every card in turn, the status of all cards none.
    testing::OtherThreadLock holder(manager->get_device(held).first);
    auto all_statuses = std::async(std::launch::async, [&] { return service->get_status(); });
    auto information = std::async(std::launch::async, [&] { return service->get_info(); });
    const std::future_status statuses_while_held = all_statuses.wait_for(answer_bound);
    const std::future_status information_while_held = information.wait_for(waiting_watch);
    // Release comes before the checks and the get() calls: the information walk can finish only
    // once it has been given the held card.
    holder.release();
    EXPECT_EQ(statuses_while_held, std::future_status::ready);
    EXPECT_EQ(information_while_held, std::future_status::timeout);
    EXPECT_EQ(all_statuses.get().size(), 2u);
    EXPECT_EQ(information.get().devices.size(), 2u);
}

TEST_F(VelnaServiceApiTest, TheInformationAnswerCoversEveryCardInMapOrder) {
    build(3);
    const VelnaInformation info = service->get_info();

    const ManagerInfo versions = manager->get_info();
    EXPECT_EQ(info.versions.service, "1.0.1");
    EXPECT_EQ(info.versions.driver, versions.driver);
    EXPECT_FALSE(info.versions.sdk.empty());
    // ASSERT, because the loop below indexes the devices by position and a shorter list would be
    // read past its end.
    ASSERT_EQ(info.devices.size(), 3u);
    const std::vector<std::string> order = serials();
    // Cards and answers are paired by position, so the right contents in the wrong order fail too.
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        const DeviceInformation& device = info.devices[i];
        const VelnaDevice& card_object = manager->get_device(order[i]).second;
        EXPECT_EQ(device.serial, order[i]);
        EXPECT_EQ(device.device_index, card_object.get_device_index());
        EXPECT_EQ(device.versions, card_object.get_info());
        // Read from the emulated BMC, all eight of them.
        for (std::size_t n = 0; n < device.mac_addresses.size(); ++n) {
            const auto mac = card(order[i]).bmc().mac_address(n);
            // Each byte becomes two lower-case hex digits with the leading zero kept: a byte of 10
            // is written 0a, and a whole address has 17 characters.
            EXPECT_EQ(device.mac_addresses[n], fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1],
                                                           mac[2], mac[3], mac[4], mac[5]));
        }
        EXPECT_EQ(service->get_device_info(order[i]), device);
    }
}

TEST_F(VelnaServiceApiTest, ACardWhoseBmcStopsAnsweringFailsTheWholeInformationAnswer) {
    build(3);
    const std::vector<std::string> order = serials();
    // The middle of three cards is silenced, so one card is answered before it and one would come
    // after it.
    card(order[1]).bmc().set_silent(true);
    const std::uint64_t last_card_requests = card(order[2]).registers().request_count();

    EXPECT_THROW(service->get_info(), BMCError);
    // The error leaves the walk as an exception, and the locks taken on the way have to be
    // released with it.
    for (const std::string& serial : order) EXPECT_TRUE(is_free(serial)) << serial;
    // The walk stopped at the silent card: the one after it was never read.
    EXPECT_EQ(card(order[2]).registers().request_count(), last_card_requests);

    // With the BMC answering again the full list comes back, so a failed walk leaves nothing
    // behind that would need a restart.
    card(order[1]).bmc().set_silent(false);
    EXPECT_EQ(service->get_info().devices.size(), 3u);
}

TEST_F(VelnaServiceApiTest, AHostWithoutCardsAnswersItsVersionsAndNoCards) {
    build(0);
    const VelnaInformation info = service->get_info();
    EXPECT_EQ(info.versions.service, "1.0.1");
    EXPECT_THAT(info.devices, IsEmpty());
    EXPECT_THAT(service->get_status(), IsEmpty());
}

TEST_F(VelnaServiceApiTest, AFailureReportIsTheCardsStatusMessageButNotInTheListOfAllCards) {
    build(2);
    const std::vector<std::string> order = serials();
    service->report_cluster_state(order[0], ClusterState::Failed);
    service->report_cluster_state(order[1], ClusterState::Booting);

    // A Failed report becomes the Error state with a message, a Booting report becomes
    // Calibrating. A status written here without .message expects that member's default.
    EXPECT_EQ(service->get_status(order[0]),
              (VelnaStatus{.state = VelnaState::Error, .serial = order[0], .message = "DOV reported failure"}));
    EXPECT_EQ(service->get_status(order[1]), (VelnaStatus{.state = VelnaState::Calibrating, .serial = order[1]}));
    EXPECT_THAT(service->get_status(),
                ElementsAre(VelnaStatus{.state = VelnaState::Error, .serial = order[0]},
                            VelnaStatus{.state = VelnaState::Calibrating, .serial = order[1]}));

    testing::LogCapture log;
    service->report_cluster_state(order[0], ClusterState::Unknown);
    // An Unknown report is logged and dropped: the state is still the one set by the earlier
    // Failed report.
    EXPECT_EQ(service->get_status(order[0]).state, VelnaState::Error);
    EXPECT_THAT(log.lines_at("error"), ElementsAre("[" + order[0] + "]: Got unknown cluster state from gw, ignoring..."));
    service->report_cluster_state(order[0], ClusterState::Operational);
    // An Operational report clears both the Error state and its message.
    EXPECT_EQ(service->get_status(order[0]), (VelnaStatus{.state = VelnaState::Operational, .serial = order[0]}));
}

TEST_F(VelnaServiceApiTest, EachLogRequestGetsAnArchiveOfItsOwn) {
    build(1);
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the line is written out before the first archive is made.
    std::ofstream(log_directory / "velna.log") << "a line of the service's log\n";

    const std::filesystem::path first = service->get_logs();
    const std::filesystem::path second = service->get_logs();
    EXPECT_NE(first, second);
    for (const auto& archive : {first, second}) {
        EXPECT_EQ(archive.filename(), "velna-logs.zip");
        EXPECT_TRUE(std::filesystem::is_regular_file(archive));
        // Removes the archive together with its directory. The first goes before the second is
        // checked, which works because the two share a file name but not a directory.
        std::filesystem::remove_all(archive.parent_path());
    }
}

}  // namespace
}  // namespace vq
