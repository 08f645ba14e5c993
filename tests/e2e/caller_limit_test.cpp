// libvelna's whole-request limit against the real velna-service program: a call turned away at the
// service's connection cap goes again later, with less of its limit left than the service's own wait.
// Each attempt says how much is left, and the service waits no longer than that, so every call of an
// application with far more threads than the cap ends with the service's answer, none with the
// library's limit or a connection the service kept closing.

#include "emu/sync_speedup.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/service_process.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

namespace vq {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;
using testing::ClientProcess;
using testing::ServiceProcess;
using testing::Transport;

const std::filesystem::path layout = VELNA_INSTALL_LAYOUT;

// The service's wait is 300 s divided by the speed-up, 15 s; the library waits that and its 30 s margin.
// 600 calls behind a card held all along come to the service in three turns of at most 256
// connections: the first waits 15 s, the second until 30 s (the callers' 45 s less the service's 15 s
// for its answers), and the third, let in as the second is answered, is answered at once. Without the
// time left, the third turn waits its whole 15 s past the library's 45 s.
constexpr const char* speedup = "20";
// What has to fit in the service's 15 s, which is not sped up, is answering the second turn and letting
// the third in through the connection cap, at a pace set by how much of the machine the service gets:
// beside two busy loops a core, a thousand calls' third and fourth turns (488 calls) took up to 8 s of
// it, and on a machine that ran the whole suite beside them, more than all of it. A third turn of 88
// calls still shows every late call answered, with room for a machine several times slower.
constexpr const char* calls = "600";

class CallerLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ClientProcess::can_run_clients()) {
            GTEST_SKIP() << "the client programs need a mount namespace of their own (CAP_SYS_ADMIN)";
        }
        // The first card's whole-flash erase holds it for ten minutes, far longer than the test.
        service = std::make_unique<ServiceProcess>(testing::ServiceSettings{
            .socket_path = run / "velna" / "velna.sock",
            .emulation_directory = cards,
            .environment = {{"LD_LIBRARY_PATH", (layout / "lib").string()}, {emu::sync_speedup_variable, speedup}},
            .card_settings = "flash_bulk_erase_us 600000000\n"});
        ASSERT_TRUE(service->wait_until_serving()) << service->out() << service->err();
    }

    void TearDown() override {
        // A stop would finish the erase first.
        if (service) service->signal(SIGKILL);
    }

    std::unique_ptr<ClientProcess> concurrent_calls() {
        return std::make_unique<ClientProcess>(testing::ClientSettings{
            .program = layout / "bin" / "velna-stream-client",
            .arguments = {"", "1", std::string("--concurrent-info=") + calls},
            .run_directory = run,
            .environment = {{"VELNA_EMULATION_DIR", cards.string()},
                            {"LD_LIBRARY_PATH", (layout / "lib").string()},
                            {emu::sync_speedup_variable, speedup}}});
    }

    testing::TemporaryDirectory home;
    std::filesystem::path cards = home.path() / "cards";
    std::filesystem::path run = home.path() / "run";
    std::unique_ptr<ServiceProcess> service;
};

TEST_F(CallerLimitTest, ThreeTurnsOfCallsBehindABusyCardAllEndWithTheServicesAnswer) {
    const web::test::Client update = testing::send_fpga_update(*service, Transport::tcp, "VQ-3");
    ASSERT_TRUE(service->wait_for_output("Erasing flash...")) << service->out() << service->err();

    const auto callers = concurrent_calls();
    ASSERT_TRUE(callers->wait()) << "the calls outlasted the hang guard";
    EXPECT_EQ(callers->out(),
              std::string("results 0\ncard busy ") + calls +
                  "\nother answers 0\nwhole-request limit 0\nkept closing 0\nother failures 0\n")
        << callers->err();
    EXPECT_THAT(callers->err(), HasSubstr("is busy: FPGA update in progress"));
}

}  // namespace
}  // namespace vq
