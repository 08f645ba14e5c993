/*
 * Drives one device object over an emulated card and compares what it leaves behind: its state and
 * error reason, its log lines, and the register accesses the card recorded. Most checks compare
 * exact ordered lists, so an added, missing or reordered write or log line fails them. The device,
 * the card and the counters of management streams and signature waits come from the base fixture
 * and are shared by the steps of a test. A log capture is therefore opened after the setup steps
 * it should leave out, and the register log is cleared before a second sequence is compared.
 */
#include "service/device/velna_device.hpp"

#include "emu/emulator.hpp"
#include "service/hal/bitfile_error.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/memory/mgmt_stream_error.hpp"
#include "tests/device/device_fixture.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/host_pages.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/register_events.hpp"
#include "tests/support/thrown_message.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The writes of a datapath reset pulse and of the default memories that follow it.
const std::vector<std::string> reset_then_defaults = {
    "write 0x8 = 0x6",   "write 0x8 = 0x0",   "write 0x660 = 0xff", "write 0x28 = 0xff",  "write 0x500 = 0x0",
    "write 0x214 = 0x0", "write 0x218 = 0x3ff", "write 0x208 = 0x1", "write 0x318 = 0x0", "write 0x31c = 0x3ff",
    "write 0x30c = 0x1",
};

// The base class has the same name but lives in the project's own testing namespace, which is also
// why the gmock matchers above are written with a leading ::testing.
class VelnaDeviceTest : public testing::VelnaDeviceTest {
protected:
    // Makes a std::string of the serial, so the tests can join it with + and pass it to the stream
    // manager.
    std::string serial() const { return std::string(device->get_serial()); }

    // Registers and wires one incoming stream of the card on port 5, over buffers pinned on the card.
    void wire_incoming_stream() {
        // Each call pins one buffer, so at(0) below picks its entry. The ring is handed over with
        // its whole entry, the second buffer only by the physical address of its first piece.
        const auto ring = hal::pin_buffers(fd, {{client_ring.address(), client_ring.size(), pin_kind_host}});
        const auto pi = hal::pin_buffers(fd, {{client_pi.address(), client_pi.size(), pin_kind_host}});
        StreamRegistry request;
        request.emplace("d2h5", StreamEntry{DmaType::CPU, {{VariableType::INT, 4}}, 64, 64, client_ring.size(),
                                            IncomingDma{ring.at(0), pi.at(0).at(0).physical_address}, std::nullopt});
        auto& streams = device->get_stream_manager();
        // Registration comes before wiring, because wiring refers to the stream by the name
        // registered here. The ASSERT macros return from the function they stand in, so this
        // helper has to return void.
        ASSERT_TRUE(streams.register_streams(std::move(request)).has_value());
        ASSERT_TRUE(streams.wire_streams({{"d2h5", 5}}).has_value());
    }

    // Members rather than locals of the helper, so the pages stay allocated after wiring returns,
    // while the test resets the device and updates its datapath.
    testing::HostPages client_ring{4096};
    testing::HostPages client_pi{4096};
};

TEST_F(VelnaDeviceTest, ClusterReportsMoveTheStateAndReason) {
    // No enumerator is expected to have this value. Its row shows that such a report changes
    // nothing and logs nothing: after Failed, the state is still Error and the reason is kept.
    constexpr auto outside = static_cast<ClusterState>(9);
    struct Case {
        std::string name;
        std::vector<ClusterState> reports;
        bool reset_after = false;
        VelnaState state;
        // Compared apart from the state because the two do not move together: an Operational,
        // Initializing or Booting report after Failed clears the reason, while an FPGA reset moves
        // the state to NonOperational and keeps it.
        std::optional<std::string> reason;
        std::vector<std::string> lines;  // {} stands for the serial
    };
    // In the second row, Booting logs "Starting Calibration" and Initializing then returns the
    // state to NonOperational without a line, so two reports give one expected line. A repeated
    // Failed is logged again, giving two equal lines.
    const std::vector<Case> cases = {
        {"none", {}, false, VelnaState::NonOperational, std::nullopt, {}},
        {"initializing", {ClusterState::Booting, ClusterState::Initializing}, false, VelnaState::NonOperational,
         std::nullopt, {"info [{}]: Starting Calibration"}},
        {"booting", {ClusterState::Booting}, false, VelnaState::Calibrating, std::nullopt,
         {"info [{}]: Starting Calibration"}},
        {"operational", {ClusterState::Operational}, false, VelnaState::Operational, std::nullopt,
         {"info [{}]: Operational"}},
        {"failed then operational", {ClusterState::Failed, ClusterState::Operational}, false,
         VelnaState::Operational, std::nullopt, {"error [{}]: Got error state from DOV", "info [{}]: Operational"}},
        {"failed then initializing", {ClusterState::Failed, ClusterState::Initializing}, false,
         VelnaState::NonOperational, std::nullopt, {"error [{}]: Got error state from DOV"}},
        {"failed then booting", {ClusterState::Failed, ClusterState::Booting}, false, VelnaState::Calibrating,
         std::nullopt, {"error [{}]: Got error state from DOV", "info [{}]: Starting Calibration"}},
        {"failed twice", {ClusterState::Failed, ClusterState::Failed}, false, VelnaState::Error,
         "DOV reported failure", {"error [{}]: Got error state from DOV", "error [{}]: Got error state from DOV"}},
        {"unknown", {ClusterState::Booting, ClusterState::Unknown}, false, VelnaState::Calibrating, std::nullopt,
         {"info [{}]: Starting Calibration", "error [{}]: Got unknown cluster state from gw, ignoring..."}},
        {"outside the enumeration", {ClusterState::Failed, outside}, false, VelnaState::Error, "DOV reported failure",
         {"error [{}]: Got error state from DOV"}},
        {"failed then an FPGA reset", {ClusterState::Failed}, true, VelnaState::NonOperational,
         "DOV reported failure", {"error [{}]: Got error state from DOV", "info [{}]: Resetting FPGA..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one device, so this report returns it to NonOperational without a reason
        // before each of them. Without it the "unknown" row, for instance, would start from the
        // Error state left by "failed twice". It comes before the capture so that nothing it logs
        // is counted.
        device->report_state_update(ClusterState::Initializing);
        testing::LogCapture log;
        for (const ClusterState reported : c.reports) device->report_state_update(reported);
        if (c.reset_after) device->reset_fpga(false, 0);
        EXPECT_EQ(device->get_state(), c.state);
        EXPECT_EQ(device->get_error_reason(), c.reason);
        std::vector<std::string> expected;
        // The row's text is not a compile-time constant, so fmt needs runtime() to accept it as a
        // format string. For a row without placeholders to fill, such as "none", the list simply
        // stays empty.
        for (const std::string& line : c.lines) expected.push_back(fmt::format(fmt::runtime(line), serial()));
        std::vector<std::string> seen;
        for (const std::string& line : log.lines()) {
            // Lines of other levels are dropped, so a debug message added to the device does not
            // break the table.
            if (line.starts_with("info [") || line.starts_with("error [")) seen.push_back(line);
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(VelnaDeviceTest, AnUpdateSetsNonOperationalOnlyWhenTheHardwareOperationSucceeded) {
    // Starts from a state other than NonOperational; otherwise neither the refused update nor the
    // successful one below could be told apart by the state.
    device->report_state_update(ClusterState::Operational);
    const std::vector<std::byte> not_a_bitfile(64, std::byte{0x5A});
    // These 64 equal bytes do not parse as a bitfile, so the update throws and the state must stay
    // as it was.
    EXPECT_THROW(device->update_fpga("2.0", not_a_bitfile, FlashType::Primary, false), BitfileError);
    EXPECT_EQ(device->get_state(), VelnaState::Operational);

    device->update_pll("0x42", std::vector<std::byte>(16, std::byte{0x42}));
    EXPECT_EQ(device->get_state(), VelnaState::NonOperational);
}

// With two cards at work, their lines interleave in one log: each line names its card (the debug lines
// of the FPGA's flash too; those of the BMC's PLL programming are its own).
TEST_F(VelnaDeviceTest, EveryLineOfAnUpdateAVerificationAndAResetNamesTheCard) {
    const std::string card = "[" + serial() + "]: ";
    const std::vector<std::byte> image = testing::bitfile(4096);
    testing::LogCapture log;
    device->update_fpga("2.0", image, FlashType::Primary, true);
    // Checks the image just written, so it has to match. The update above was already asked to
    // verify, which is why the three verification lines appear twice in the expected list.
    device->verify_fpga(image, FlashType::Primary);
    device->reset_fpga(true, 0);
    // Checked before the PLL update, whose debug lines do not carry the card's prefix and would
    // fail this loop.
    for (const std::string& line : log.lines_at("debug")) EXPECT_THAT(line, StartsWith(card));
    // Read before the update because the expected line quotes the version being replaced.
    const std::string pll_version = device->get_info().pll;
    device->update_pll("0x42", std::vector<std::byte>(16, std::byte{0x42}));

    EXPECT_THAT(log.lines_at("info"),
                ElementsAre(card + "Updating FPGA from \"" + device->get_info().bitfile + "\" to \"2.0\"",
                            card + "Validating FPGA image format...", card + "Erasing flash...",
                            card + "Writing image from file to flash", card + "Image written to flash successfully",
                            card + "Verifying flash", card + "Validating FPGA image format",
                            card + "Image verified successfully",
                            card + "FPGA flash completed, please reset the velna with the command: velna reset-card ",
                            card + "Verifying flash", card + "Validating FPGA image format",
                            card + "Image verified successfully", card + "Resetting FPGA...",
                            card + "Updating pll from \"" + pll_version + "\" to \"0x42\"",
                            card + "Writing PLL image to BMC",
                            card + "PLL flash completed, please power-cycle the computer"));
}

TEST_F(VelnaDeviceTest, ASoftwareResetRebuildsTheDefaultsAndLeavesAWorkingManagementStream) {
    testing::LogCapture log;
    device->sw_reset();

    const auto writes = testing::writes_outside_periph(card->registers().log());
    // Must stop the test when there are too few writes, since the next check forms an iterator
    // eleven elements past the beginning.
    ASSERT_GE(writes.size(), reset_then_defaults.size());
    // Only the first eleven writes are compared; whatever the reset writes after the defaults is
    // left open.
    EXPECT_THAT(std::vector(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(reset_then_defaults.size())),
                ElementsAreArray(reset_then_defaults));
    EXPECT_THAT(log.lines_at("warning"), IsEmpty());
    // One reset has built one management stream; the test below resets twice and expects two.
    EXPECT_EQ(mgmt_streams, 1);

    // The far end's signature arrives on port 0 and is acknowledged there.
    auto& streams = device->get_stream_manager();
    const std::uint32_t signature = streams.compute_signature({});
    // Sent before the handshake is started, because sync_handshake waits for the signature on this
    // same thread. Both sides use the same value, computed from an empty set.
    card->dov_controller().send_signature(signature);
    EXPECT_NO_THROW(streams.sync_handshake(signature, serial(), 4242));
    EXPECT_EQ(card->dov_controller().collect_answers(), 1u);
    EXPECT_THAT(card->dov_controller().violations(), IsEmpty());
}

TEST_F(VelnaDeviceTest, AResetWithWiredStreamsWarnsKeepsThemWiredAndCancelsAWaitingSync) {
    device->sw_reset();
    wire_incoming_stream();
    // This reference is used again after the second reset, so the test also relies on the device
    // keeping the same stream manager.
    auto& streams = device->get_stream_manager();
    // Runs on its own thread because signature 1 is never sent: the call stays blocked until the
    // reset cancels it.
    auto synced = std::async(std::launch::async, [&] { streams.sync_handshake(1, serial(), 4242); });
    // The reset must find the sync already waiting, or there would be nothing to cancel. The 1 ms
    // wait paces the polling, and a sync that ends early leaves the loop instead of hanging the
    // test.
    while (signature_waits.load() < 1 && synced.wait_for(1ms) != std::future_status::ready) {
    }

    testing::LogCapture log;
    device->sw_reset();
    // get() rethrows on this thread the exception that ended the sync.
    EXPECT_EQ(testing::thrown_message<MgmtStreamError>([&] { synced.get(); }), "Sync cancelled by a device reset");
    EXPECT_THAT(log.lines_at("warning"),
                ElementsAre(fmt::format(
                    "[{}]: Datapath reset with wired streams; their descriptors are replaced by the defaults",
                    serial())));
    EXPECT_EQ(mgmt_streams, 2);
    ASSERT_NE(streams.get_stream("d2h5"), nullptr);
    EXPECT_TRUE(streams.get_stream("d2h5")->wire.has_value());

    // Drops the writes of both resets, so the list below holds those of update_datapath alone.
    // With the stream still wired 0x304 gets 0x1; the next test, with none, expects 0x0.
    card->registers().clear_log();
    device->update_datapath();
    EXPECT_THAT(testing::writes_outside_periph(card->registers().log()),
                ElementsAre("write 0x204 = 0x0", "write 0x304 = 0x1"));
}

TEST_F(VelnaDeviceTest, WithoutWiredStreamsTheDatapathGoesOff) {
    device->update_datapath();
    EXPECT_THAT(testing::writes_outside_periph(card->registers().log()),
                ElementsAre("write 0x204 = 0x0", "write 0x304 = 0x0"));
}

TEST_F(VelnaDeviceTest, DebugFlowsWriteTheirSequencesAndRestoreTheLaneMask) {
    // Gives the lane mask a value other than the 0xff the flows write, so that putting it back is
    // visible. The next two values are what the receive flow must read and return.
    card->registers().poke(0x204, 0x0F);
    card->registers().poke(0x514, 0x5050A0A0);
    card->registers().poke(0x518, 0xE0E0F00F);
    const auto start = emu::Emulator::instance().virtual_clock().elapsed();

    EXPECT_EQ(device->debug_flow_recv(7), (FlowReceiveResponse{0x5050A0A0, 0xE0E0F00F}));
    // Measured on the emulator's virtual clock, which has to advance by the 100000 us sleep shown
    // in the sequence below.
    EXPECT_GE(emu::Emulator::instance().virtual_clock().elapsed() - start, 100ms);
    EXPECT_THAT(testing::describe(card->registers().log()),
                ElementsAre("read 0x204 = 0xf", "write 0x204 = 0xff", "write 0x504 = 0x1", "write 0x500 = 0x1",
                            "write 0x50c = 0x7", "write 0x51c = 0x1", "write 0x510 = 0x1", "sleep 100000us",
                            "read 0x514 = 0x5050a0a0", "read 0x518 = 0xe0e0f00f", "write 0x204 = 0xf",
                            "write 0x500 = 0x0", "write 0x50c = 0x0", "write 0x51c = 0x0", "write 0x510 = 0x0"));

    // Only the log is cleared. Register 0x204 still holds the 0xf that the receive flow restored,
    // so the send flow reads 0xf without a new poke.
    card->registers().clear_log();
    // The first argument lands in 0x50c and the second in 0x508. Unlike receiving, sending writes
    // 0x0 to 0x51c and neither sleeps nor reads a result.
    device->debug_flow_send(3, 0xCAFE);
    EXPECT_THAT(testing::describe(card->registers().log()),
                ElementsAre("read 0x204 = 0xf", "write 0x204 = 0xff", "write 0x504 = 0x1", "write 0x508 = 0xcafe",
                            "write 0x500 = 0x1", "write 0x50c = 0x3", "write 0x51c = 0x0", "write 0x510 = 0x1",
                            "write 0x204 = 0xf", "write 0x500 = 0x0", "write 0x50c = 0x0", "write 0x51c = 0x0",
                            "write 0x510 = 0x0"));
}

}  // namespace
}  // namespace vq
