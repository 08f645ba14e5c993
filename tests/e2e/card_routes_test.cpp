// The card routes of the real velna-service program on two emulated cards, asked over TCP and over the
// Unix socket: every route with its answer and the order of its checks, then the routes whose effect
// shows on the cards (updates, cluster reports), the log archive, the server under requests that wait
// for a card, and the README's curl examples.

#include "emu/emulated_card.hpp"
#include "service/api/info_models.hpp"
#include "service/api/json/reader.hpp"
#include "tests/e2e/readme_blocks.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/erase_hold.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <filesystem>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Answer;
using testing::ServiceProcess;
using testing::Transport;
using web::test::Client;

constexpr const char* unknown_serial = "VELNA-ffffff";

template <class Model>
Model read_model(const std::string& json_text) {
    Model model{};
    const auto error = json::read_json(model, json_text);
    EXPECT_FALSE(error) << json_text;
    return model;
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// A shell command's exit status and standard output. Every argument the tests pass is a path of their
// own temporary folder or a fixed text.
std::pair<int, std::string> run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, output};
    std::array<char, 4096> chunk{};
    while (const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), count);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A multipart/form-data body made by hand, for the uploads that curl would not send as they are.
struct Form {
    static constexpr const char* boundary = "velna-test-boundary";
    std::string body;

    Form& part(const std::string& name, const std::string& content) {
        body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                content + "\r\n";
        return *this;
    }
    std::string done() const { return body + "--" + boundary + "--\r\n"; }
    static std::vector<std::pair<std::string, std::string>> headers() {
        return {{"Content-Type", std::string("multipart/form-data; boundary=") + boundary}};
    }
};

class CardRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temporary = std::make_unique<testing::TemporaryDirectory>();
        service = std::make_unique<ServiceProcess>(
            testing::ServiceSettings{.environment = {{"TMPDIR", temporary->path().string()}}});
        ASSERT_TRUE(service->wait_until_serving()) << service->out() << service->err();
        const Answer info = ask(*service, Transport::tcp, http::verb::get, "/v1/info/");
        for (const DeviceInformation& device : read_model<VelnaInformation>(info.body).devices) {
            serials.push_back(device.serial);
        }
        ASSERT_EQ(serials.size(), 2u) << info.body;
    }
    static void TearDownTestSuite() {
        if (service) service->stop();
        service.reset();
        temporary.reset();
        serials.clear();
    }

    // The service's temporary directory.
    static std::unique_ptr<testing::TemporaryDirectory> temporary;
    static std::unique_ptr<ServiceProcess> service;
    static std::vector<std::string> serials;
};

std::unique_ptr<testing::TemporaryDirectory> CardRoutesTest::temporary;
std::unique_ptr<ServiceProcess> CardRoutesTest::service;
std::vector<std::string> CardRoutesTest::serials;

struct RouteCase {
    http::verb method;
    std::string target;  // "{serial}" stands for the first card's serial, "{unknown}" for one no card has
    std::string body;
    int status;
    std::string content_type;
    Matcher<const std::string&> body_matches;
    std::string location{};
    bool multipart = false;
};

Matcher<const std::string&> problem(const std::string& type, const std::string& detail_part) {
    return AllOf(StartsWith(R"({"problem":{"type":"urn:problem-type:VQ:)" + type + "\""), HasSubstr(detail_part));
}

Matcher<const std::string&> unknown_device() {
    return problem("UnknownDevice", "Failed to find serial: VELNA-ffffff in known devices");
}

const Matcher<const std::string&> no_body = IsEmpty();
const Matcher<const std::string&> bitmap = ContainsRegex(R"(^\{"bitmap":[0-9]+\}$)");

std::vector<RouteCase> route_cases() {
    using http::verb;
    const std::string json = "application/json";
    const std::string none;
    return {
        // Information.
        {verb::get, "/v1/info/", "", 200, json, AllOf(HasSubstr(R"("versions":)"), HasSubstr("{serial}"))},
        {verb::get, "/v1/info", "", 301, none, no_body, "/v1/info/"},
        {verb::get, "/v1/info/logs", "", 301, none, no_body, "/v1/info/logs/"},
        {verb::get, "/v1/info/logs/", "", 200, "application/zip", StartsWith("PK")},
        {verb::get, "/v1/info/device/{serial}/", "", 200, json, HasSubstr(R"({"serial":"{serial}")")},
        {verb::get, "/v1/info/device/{serial}", "", 301, none, no_body, "/v1/info/device/{serial}/"},
        {verb::get, "/v1/info/device/{unknown}/", "", 404, json, unknown_device()},
        {verb::post, "/v1/info/", "", 405, none, no_body},
        // Health.
        {verb::get, "/v1/health", "", 301, none, no_body, "/v1/health/"},
        {verb::get, "/v1/health/", "", 200, json, AllOf(StartsWith("["), HasSubstr("{serial}"))},
        {verb::get, "/v1/health/{serial}", "", 200, json, HasSubstr(R"("serial":"{serial}")")},
        {verb::get, "/v1/health/{unknown}", "", 404, json, unknown_device()},
        {verb::get, "/v1/health/{serial}/status/qsfp", "", 200, json, StartsWith("[{")},
        {verb::get, "/v1/health/{unknown}/status/qsfp", "", 404, json, unknown_device()},
        {verb::get, "/v1/health/{unknown}/status/stream", "", 500, json, problem("unknown-error", "Not implemented")},
        {verb::put, "/v1/health/{serial}/report-cluster-state", "{}", 200, none, no_body},
        {verb::put, "/v1/health/{unknown}/report-cluster-state", R"({"cluster-state": "Booting"})", 404, json,
         unknown_device()},
        {verb::put, "/v1/health/{unknown}/report-cluster-state", R"({"cluster-state": "booting"})", 400, json,
         problem("JsonError", "unexpected_enum")},
        {verb::put, "/v1/health/{unknown}/report-cluster-state", R"({"cluster-state": 2})", 400, json,
         problem("JsonError", "Error in parsing json: ")},
        {verb::put, "/v1/health/{serial}/report-cluster-state", "", 400, json, problem("JsonError", "no_read_input")},
        {verb::get, "/v1/health/{serial}/report-cluster-state", "", 405, none, no_body},
        // Calibration: the body is read, then the channel checked, then the card looked up.
        {verb::post, "/v1/calibration/{unknown}/qsfp/tx-enable", R"({"qsfp": 8})", 400, json,
         AllOf(problem("InvalidQsfpError", R"("detail":"Invalid qsfp port: '8'")"),
               HasSubstr(R"("title":"Invalid Qsfp Port")"))},
        {verb::post, "/v1/calibration/{unknown}/qsfp/tx-enable", R"({"qsfp": -1})", 400, json,
         problem("JsonError", "parse_number_failure")},
        {verb::post, "/v1/calibration/{unknown}/qsfp/tx-enable", R"({"qsfp": 7, "enable": true})", 404, json,
         unknown_device()},
        {verb::post, "/v1/calibration/{serial}/qsfp/tx-enable", R"({"qsfp": 7, "enable": true})", 200, none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/init", "", 400, json, problem("JsonError", "no_read_input")},
        {verb::post, "/v1/calibration/{serial}/gt/init", R"({"bitmap": 1, "extra": 1})", 400, json,
         problem("JsonError", "unknown_key")},
        {verb::post, "/v1/calibration/{unknown}/gt/init", "{}", 404, json, unknown_device()},
        {verb::post, "/v1/calibration/{serial}/gt/init", R"({"bitmap": 15})", 200, none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/rx-reset", R"({"bitmap": 1})", 200, none, no_body},
        {verb::post, "/v1/calibration/{unknown}/gt/tx-reset", R"({"bitmap": 1})", 404, json, unknown_device()},
        {verb::post, "/v1/calibration/{serial}/gt/eyescan", "{}", 400, json, problem("JsonError", "expected_bracket")},
        {verb::post, "/v1/calibration/{serial}/gt/eyescan", R"([{"tx_port": 1, "diffctl": 3}, {"tx_port": 9}])", 200,
         none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/preamble", R"({"enable": false})", 200, none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/calib-test", R"({"enable": false})", 200, none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/calib", "not json at all", 200, none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/latency", R"({"latency": 3})", 200, none, no_body},
        {verb::post, "/v1/calibration/{unknown}/gt/latency/delay", "", 404, json, unknown_device()},
        {verb::get, "/v1/calibration/{serial}/qsfp/rx-indication", "", 200, json, bitmap},
        {verb::get, "/v1/calibration/{serial}/gt/calib-test", "", 200, json, bitmap},
        {verb::get, "/v1/calibration/{serial}/gt/lock", "", 200, json, bitmap},
        {verb::get, "/v1/calibration/{serial}/gt/stable", "", 200, json, bitmap},
        {verb::get, "/v1/calibration/{serial}/gt/latency", "", 200, json,
         ContainsRegex(R"(^\{"latency":[0-9]+,"status":(true|false)\}$)")},
        {verb::get, "/v1/calibration/{unknown}/gt/lock", "", 404, json, unknown_device()},
        {verb::get, "/v1/calibration/{serial}/gt/init", "", 405, none, no_body},
        {verb::post, "/v1/calibration/{serial}/gt/lock", "{}", 405, none, no_body},
        {verb::post, "/v1/calibration//gt/init", "{}", 404, none, no_body},
        // Cluster: the requests are only logged, for any serial.
        {verb::post, "/v1/cluster/pair/{unknown}", "{}", 200, none, no_body},
        {verb::post, "/v1/cluster/pair/{unknown}",
         R"({"name": "c1", "gw": {"ip": "10.0.0.1", "port": 80}, "cpm": {"ip": "10.0.0.2", "port": 81}})", 200, none,
         no_body},
        {verb::post, "/v1/cluster/pair/{unknown}", "", 400, json, problem("JsonError", "no_read_input")},
        {verb::delete_, "/v1/cluster/pair/{unknown}", "", 200, none, no_body},
        {verb::get, "/v1/cluster/pair/{unknown}", "", 405, none, no_body},
        // Control: the body is read and its delay checked before the card is looked up.
        {verb::post, "/v1/control/{unknown}/reset", R"({"type": "primary"})", 400, json,
         problem("JsonError", "unexpected_enum")},
        {verb::post, "/v1/control/{unknown}/reset", R"({"type": 1})", 400, json, problem("JsonError", "expected_quote")},
        {verb::post, "/v1/control/{unknown}/reset", R"({"delay_ms": -1})", 400, json,
         problem("JsonError", "delay_ms must not be negative, got -1")},
        {verb::post, "/v1/control/{unknown}/reset", R"({"type": "Failsafe", "delay_ms": 100})", 404, json,
         unknown_device()},
        {verb::post, "/v1/control/{unknown}/reset", "{}", 404, json, unknown_device()},
        {verb::post, "/v1/control/{unknown}/sw-clean", "", 404, json, unknown_device()},
        {verb::get, "/v1/control/{serial}/reset", "", 405, none, no_body},
        {verb::delete_, "/v1/control/{serial}/reset", "", 405, none, no_body},
        // Update: the upload is read whole before any card is touched.
        {verb::post, "/v1/update/fpga", "", 400, json,
         problem("InvalidForm", "No Content-Type for a multipart message")},
        {verb::post, "/v1/update/fpga", Form{}.part("file", "image").done(), 400, json,
         problem("JsonError", "no_read_input"), "", true},
        {verb::get, "/v1/update/fpga", Form{}.part("MetaData", R"({"type": "primary"})").done(), 400, json,
         problem("JsonError", "unexpected_enum"), "", true},
        {verb::post, "/v1/update/pll", Form{}.part("metadata", R"({"version": "1", "force": true})").done(), 400, json,
         problem("JsonError", "unknown_key"), "", true},
        {verb::post, "/v1/update/fpga", Form{}.part("metadata", R"({"verify": "yes"})").done(), 400, json,
         // The error is placed in the metadata's text, not in the whole upload.
         AllOf(problem("JsonError", "expected_true_or_false"), Not(HasSubstr("velna-test-boundary"))), "", true},
        {verb::delete_, "/v1/update/fpga", "", 405, none, no_body},
    };
}

TEST_F(CardRoutesTest, EveryRouteAnswersTheSameOnBothServersInTheOrderOfItsChecks) {
    const auto fill = [](const std::string& text) {
        return replaced(replaced(text, "{serial}", serials[0]), "{unknown}", unknown_serial);
    };
    for (const RouteCase& route : route_cases()) {
        const std::string target = fill(route.target);
        SCOPED_TRACE(std::string(http::to_string(route.method)) + " " + target + " " + route.body);
        const auto headers = route.multipart ? Form::headers() : std::vector<std::pair<std::string, std::string>>{};
        const Answer tcp = ask(*service, Transport::tcp, route.method, target, route.body, headers);
        const Answer unix = ask(*service, Transport::unix_socket, route.method, target, route.body, headers);
        EXPECT_EQ(tcp.status, route.status) << tcp.body;
        EXPECT_EQ(tcp.content_type, route.content_type);
        EXPECT_EQ(tcp.location, fill(route.location));
        // The matchers hold the placeholder, the answer the serial.
        EXPECT_THAT(replaced(tcp.body, serials[0], "{serial}"), route.body_matches);
        EXPECT_EQ(unix.status, tcp.status);
        EXPECT_EQ(unix.content_type, tcp.content_type);
        EXPECT_EQ(unix.location, tcp.location);
        // A fresh log archive differs in its timestamps; every other answer is the same byte for byte.
        if (tcp.content_type != "application/zip") {
            EXPECT_EQ(unix.body, tcp.body);
        }
    }
}

TEST_F(CardRoutesTest, InformationListsBothCardsAndEachCardsModules) {
    const auto info = read_model<VelnaInformation>(ask(*service, Transport::unix_socket, http::verb::get, "/v1/info/").body);
    EXPECT_EQ(info.versions.service, "1.0.1");
    ASSERT_EQ(info.devices.size(), 2u);
    EXPECT_NE(info.devices[0].serial, info.devices[1].serial);
    for (const DeviceInformation& device : info.devices) {
        SCOPED_TRACE(device.serial);
        EXPECT_THAT(device.serial, ContainsRegex("^VELNA-[0-9a-f]{6}$"));
        for (const std::string& mac : device.mac_addresses) {
            EXPECT_THAT(mac, ContainsRegex("^([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}$"));
        }
        // One card's own answer is its entry in the list.
        const Answer own = ask(*service, Transport::tcp, http::verb::get, "/v1/info/device/" + device.serial + "/");
        EXPECT_EQ(read_model<DeviceInformation>(own.body), device);

        const Answer qsfp =
            ask(*service, Transport::tcp, http::verb::get, "/v1/health/" + device.serial + "/status/qsfp");
        ASSERT_EQ(qsfp.status, 200) << qsfp.body;
        // The two emulated modules, first cage first.
        const auto modules = read_model<std::array<QsfpStatus, 2>>(qsfp.body);
        EXPECT_THAT(modules[0].module_name, StartsWith("EMU PHOTONICS"));
        EXPECT_THAT(modules[1].module_name, StartsWith("EMU PHOTONICS"));
        EXPECT_NE(modules[0].serial, modules[1].serial);
    }
}

TEST_F(CardRoutesTest, TheLogArchiveHoldsTheServicesLogAndLeavesNothingBehind) {
    testing::TemporaryDirectory folder;
    for (const Transport transport : {Transport::tcp, Transport::unix_socket}) {
        const Answer logs = ask(*service, transport, http::verb::get, "/v1/info/logs/");
        ASSERT_EQ(logs.status, 200);
        const auto archive = folder.path() / "logs.zip";
        write_file(archive, std::as_bytes(std::span(logs.body.data(), logs.body.size())));
        const auto [status, listing] = run_command("unzip -Z1 '" + archive.string() + "'");
        EXPECT_EQ(status, 0) << listing;
        // One entry, the service's log.
        EXPECT_EQ(listing, "logs/service/velna.log\n");
        const auto [log_status, log] = run_command("unzip -p '" + archive.string() + "'");
        EXPECT_EQ(log_status, 0);
        // Flushed to the log just before it was read.
        EXPECT_THAT(log, HasSubstr("Zipping logs to "));
    }
    // Each archive was made in a folder of its own, which went with the answer.
    for (const auto& entry : std::filesystem::directory_iterator(temporary->path())) {
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("velna-logs"))) << entry.path();
    }
}

// A reset boots the image it names, the primary one when it names none.
TEST_F(CardRoutesTest, AResetBootsTheImageItNames) {
    std::vector<std::unique_ptr<emu::EmulatedCard>> cards;
    for (const char* name : {"velna0", "velna1"}) {
        cards.push_back(emu::EmulatedCard::open(service->emulation_directory() / name));
    }
    for (const auto& [body, booted] : {std::pair{R"({"type": "Primary", "delay_ms": 8})", emu::FlashImage::Primary},
                                       std::pair{R"({"type": "Failsafe"})", emu::FlashImage::Failsafe},
                                       std::pair{"{}", emu::FlashImage::Primary}}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(ask(*service, Transport::tcp, http::verb::post, "/v1/control/" + serials[0] + "/reset", body).status,
                  200);
        EXPECT_EQ(
            ask(*service, Transport::unix_socket, http::verb::post, "/v1/control/" + serials[1] + "/reset", body).status,
            200);
        for (const auto& card : cards) EXPECT_EQ(card->bmc().selected_image(), booted);
    }
}

TEST(CardRoutesEffectTest, AClusterFailureShowsInTheCardsHealth) {
    ServiceProcess service;
    ASSERT_TRUE(service.wait_until_serving()) << service.out() << service.err();
    const auto info = read_model<VelnaInformation>(ask(service, Transport::tcp, http::verb::get, "/v1/info/").body);
    ASSERT_EQ(info.devices.size(), 2u);
    const std::string serial = info.devices[1].serial;

    const Answer report = ask(service, Transport::tcp, http::verb::put, "/v1/health/" + serial + "/report-cluster-state",
                              R"({"cluster-state": "Failed"})");
    EXPECT_EQ(report.status, 200) << report.body;
    const Answer health = ask(service, Transport::unix_socket, http::verb::get, "/v1/health/" + serial);
    EXPECT_THAT(health.body, HasSubstr(R"("message":"DOV reported failure")"));
    // The other card is not touched.
    const Answer other = ask(service, Transport::tcp, http::verb::get, "/v1/health/" + info.devices[0].serial);
    EXPECT_THAT(other.body, Not(HasSubstr("DOV reported failure")));

    // The cluster starting again clears the failure.
    EXPECT_EQ(ask(service, Transport::unix_socket, http::verb::put, "/v1/health/" + serial + "/report-cluster-state",
                  R"({"cluster-state": "Initializing"})")
                  .status,
              200);
    EXPECT_EQ(ask(service, Transport::tcp, http::verb::get, "/v1/health/" + serial).body,
              R"({"state":"NonOperational","serial":")" + serial + R"("})");
}

// A request sent whole on a connection of its own, its answer not awaited.
Client sent(const ServiceProcess& service, Transport transport, const std::string& request) {
    Client client = connect(service, transport);
    client.send(request);
    return client;
}

TEST(CardRoutesLoadTest, RequestsWaitingForACardBeingFlashedDoNotStarveTheOthers) {
    // The first card's erase goes on until the test ends, so that card stays locked throughout and the
    // second is never reached.
    testing::TemporaryDirectory cards;
    for (const char* card : {"velna0", "velna1"}) {
        std::ofstream(cards.path() / (std::string(card) + ".settings")) << testing::EraseHold::setting();
    }
    const testing::EraseHold erase_hold(cards.path());
    ServiceProcess service(testing::ServiceSettings{.emulation_directory = cards.path()});
    ASSERT_TRUE(service.wait_until_serving()) << service.out() << service.err();
    // The update takes the cards in the order the information lists them.
    const auto info = read_model<VelnaInformation>(ask(service, Transport::tcp, http::verb::get, "/v1/info/").body);
    ASSERT_EQ(info.devices.size(), 2u);
    const std::string flashed = info.devices[0].serial;
    const std::string other = info.devices[1].serial;

    const std::vector<std::byte> image = testing::bitfile(64u << 10, 3);
    const std::string form = Form{}
                                 .part("metadata", R"({"version": "VQ-3", "type": "Primary"})")
                                 .part("file", std::string(reinterpret_cast<const char*>(image.data()), image.size()))
                                 .done();
    const Client upload = sent(service, Transport::tcp,
                               std::string("POST /v1/update/fpga HTTP/1.1\r\nHost: velna\r\nContent-Type: "
                                           "multipart/form-data; boundary=") +
                                   Form::boundary + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" +
                                   form);
    ASSERT_TRUE(service.wait_for_output("Erasing flash...")) << service.out();

    // A few hundred requests that wait for the card being flashed, half on each server. Each holds a
    // thread of the service once it waits; the answers below are timed from then on.
    const auto threads = [&service] {
        const auto tasks = std::filesystem::path("/proc") / std::to_string(service.process_id()) / "task";
        return std::distance(std::filesystem::directory_iterator(tasks), {});
    };
    const auto idle_threads = threads();
    constexpr int waiting_count = 300;
    std::vector<Client> waiting;
    for (int i = 0; i < waiting_count; ++i) {
        waiting.push_back(sent(service, i % 2 == 0 ? Transport::tcp : Transport::unix_socket,
                               "GET /v1/info/device/" + flashed + "/ HTTP/1.1\r\nHost: velna\r\n\r\n"));
    }
    // A few threads of the service that were ending may go meanwhile.
    const auto taken_up = idle_threads + waiting_count - 10;
    for (const auto deadline = std::chrono::steady_clock::now() + ServiceProcess::start_timeout;
         threads() < taken_up && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(threads(), taken_up) << "the service did not take the waiting requests up";

    // Each is answered while the card is held: one starved by the waiting requests would wait for the
    // card, past the client's read time-out.
    const std::vector<std::string> others{"/v1/info/device/" + other + "/", "/v1/health/" + other + "/status/qsfp",
                                          "/v1/health/", "/v1/health/" + flashed};
    for (int round = 0; round < 20; ++round) {
        for (const Transport transport : {Transport::tcp, Transport::unix_socket}) {
            for (const std::string& target : others) {
                try {
                    const Answer answer = ask(service, transport, http::verb::get, target);
                    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
                } catch (const std::exception& error) {
                    FAIL() << target << " was not answered: " << error.what();
                }
            }
        }
    }
    // The first card was still being erased all along.
    EXPECT_EQ(service.out().find("Writing image from file to flash"), std::string::npos);
}

// curl's own multipart upload; the HTTP status, or "curl failed: " and curl's exit code. The answer's
// body goes to `body`.
std::string curl_upload(const ServiceProcess& service, Transport transport, const std::string& method,
                        const std::string& route, const std::string& metadata, const std::filesystem::path& file,
                        std::string& body) {
    const auto answer = file.parent_path() / "answer";
    const std::string url = transport == Transport::tcp
                                ? "http://127.0.0.1:" + std::to_string(service.port()) + route
                                : "--unix-socket '" + service.socket_path().string() + "' http://localhost" + route;
    const auto [status, code] =
        run_command("curl -sS --max-time 280 -o '" + answer.string() + "' -w '%{http_code}' -X " + method +
                    " -F 'metadata=" + metadata + ";type=application/json' -F 'file=@" + file.string() + "' " + url);
    body = testing::read_text_file(answer);
    return status == 0 ? code : "curl failed: " + code;
}

class CardUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.wait_until_serving()) << service.out() << service.err();
        for (const char* name : {"velna0", "velna1"}) {
            cards.push_back(emu::EmulatedCard::open(service.emulation_directory() / name));
        }
    }

    std::vector<std::byte> primary(std::size_t card, std::size_t length) const {
        return cards[card]->qspi().flash().contents(emu::FlashImage::Primary, 0, length);
    }
    std::vector<std::byte> failsafe(std::size_t card, std::size_t length) const {
        return cards[card]->qspi().flash().contents(emu::FlashImage::Failsafe, 0, length);
    }

    std::string upload(const std::string& method, const std::string& route, const std::string& metadata,
                       const std::filesystem::path& file) {
        return curl_upload(service, Transport::tcp, method, route, metadata, file, last_body);
    }

    // The flash's own times are not what these tests look at.
    ServiceProcess service{testing::ServiceSettings{.card_settings = testing::quick_flash_settings}};
    testing::TemporaryDirectory folder;
    std::vector<std::unique_ptr<emu::EmulatedCard>> cards;
    std::string last_body;
};

TEST_F(CardUpdateTest, AnFpgaImageUploadedWithCurlProgramsBothCardsAndAVerificationMatches) {
    // Pseudo-random bytes, with what a multipart reader could take for a delimiter
    // written into them here and there.
    constexpr std::size_t size = 64u << 10;
    std::vector<std::byte> image = testing::bitfile(size, 7);
    const std::string lookalike = "\r\n--------------------------\r\n--\r\n";
    for (std::size_t at = testing::bitstream_offset() + 4096; at + lookalike.size() < image.size(); at += 8u << 10) {
        std::memcpy(image.data() + at, lookalike.data(), lookalike.size());
    }
    const std::vector<std::byte> bitstream(image.begin() + static_cast<std::ptrdiff_t>(testing::bitstream_offset()),
                                           image.end());
    const auto image_file = folder.path() / "velna.bit";
    write_file(image_file, image);

    const std::string metadata = R"({"version": "VQ-2", "verify": true, "type": "Primary"})";
    EXPECT_EQ(upload("POST", "/v1/update/fpga", metadata, image_file), "200") << last_body;
    EXPECT_EQ(last_body, "");
    for (std::size_t card = 0; card < cards.size(); ++card) {
        EXPECT_TRUE(primary(card, size) == bitstream) << card;
    }
    EXPECT_EQ(upload("GET", "/v1/update/fpga", metadata, image_file), "200") << last_body;

    // A spoiled header is refused before any flash is touched.
    std::vector<std::vector<std::byte>> failsafe_before;
    for (std::size_t card = 0; card < cards.size(); ++card) failsafe_before.push_back(failsafe(card, size));
    testing::BitfileHeader spoiled;
    spoiled.part_key = 'x';
    write_file(image_file, testing::bitfile(size, 8, spoiled));
    EXPECT_EQ(upload("POST", "/v1/update/fpga", metadata, image_file), "500") << last_body;
    EXPECT_THAT(last_body, HasSubstr(R"("type":"urn:problem-type:VQ:Bitfile)"));
    for (std::size_t card = 0; card < cards.size(); ++card) {
        EXPECT_TRUE(primary(card, size) == bitstream) << card;
        EXPECT_TRUE(failsafe(card, size) == failsafe_before[card]) << card;
    }
}

// A compare of every card with an image stops at the first card that differs, and its answer names that
// card and the cards compared before it: the mismatch alone reads the same on any card.
TEST_F(CardUpdateTest, AFailedCompareNamesTheCardThatDiffersAndTheCardsCompared) {
    constexpr std::size_t size = 16u << 10;
    constexpr std::size_t differing_byte = 0x4C;
    const std::vector<std::byte> image = testing::bitfile(size, 5);
    const std::vector<std::byte> bitstream(image.begin() + static_cast<std::ptrdiff_t>(testing::bitstream_offset()),
                                           image.end());
    const auto image_file = folder.path() / "velna.bit";
    write_file(image_file, image);

    // The cards in the order the service walks them, which its information lists them in.
    std::vector<std::string> walk;
    const Answer info = ask(service, Transport::tcp, http::verb::get, "/v1/info/");
    for (const DeviceInformation& device : read_model<VelnaInformation>(info.body).devices) {
        walk.push_back(device.serial);
    }
    ASSERT_EQ(walk.size(), 2u) << info.body;
    for (const auto& card : cards) {
        const auto mac = card->bmc().mac_address(0);
        std::vector<std::byte> contents = bitstream;
        if (fmt::format("VELNA-{:02x}{:02x}{:02x}", mac[3], mac[4], mac[5]) == walk[1]) {
            contents[differing_byte] = ~contents[differing_byte];
        }
        card->qspi().flash().write_contents(emu::FlashImage::Primary, 0, contents);
    }

    EXPECT_EQ(upload("GET", "/v1/update/fpga", R"({"type": "Primary"})", image_file), "500") << last_body;
    const ProblemDetail problem = read_model<Error>(last_body).problem;
    EXPECT_EQ(problem.type, "urn:problem-type:VQ:BitfileError");
    EXPECT_EQ(problem.detail, fmt::format("{}: Verification failed at address 0x{:08X}; FPGA verification done on {}; "
                                          "left untouched: no card",
                                          walk[1], differing_byte, walk[0]));
}

// An update whose read-back fails on the second card of the walk names that card, the card already
// written before it and the cards not touched. The second card's erase is held, through a hold of its
// own, until the test has cleared one byte of its erased flash: programming cannot set a bit again, so
// the written image keeps that byte cleared and the read-back differs there.
TEST(CardUpdateReadBackTest, AFailedReadBackNamesItsCardAndTheCardAlreadyWritten) {
    testing::TemporaryDirectory folder;
    const auto emulation = folder.path() / "cards";
    std::filesystem::create_directories(emulation);
    const std::vector<std::string> names{"velna0", "velna1"};
    for (const std::string& name : names) {
        std::ofstream(emulation / (name + ".settings"))
            << testing::quick_flash_settings << "flash_erase_hold_file " << name << ".hold\n";
    }
    ServiceProcess service(testing::ServiceSettings{.emulation_directory = emulation});
    ASSERT_TRUE(service.wait_until_serving()) << service.out() << service.err();

    // The cards in the order the service walks them, which its information lists them in.
    std::vector<std::string> walk;
    const Answer info = ask(service, Transport::tcp, http::verb::get, "/v1/info/");
    for (const DeviceInformation& device : read_model<VelnaInformation>(info.body).devices) {
        walk.push_back(device.serial);
    }
    ASSERT_EQ(walk.size(), 2u) << info.body;
    std::unique_ptr<emu::EmulatedCard> second;
    std::string second_name;
    for (const std::string& name : names) {
        auto card = emu::EmulatedCard::open(emulation / name);
        const auto mac = card->bmc().mac_address(0);
        if (fmt::format("VELNA-{:02x}{:02x}{:02x}", mac[3], mac[4], mac[5]) == walk[1]) {
            second = std::move(card);
            second_name = name;
        }
    }
    ASSERT_TRUE(second) << walk[1];
    emu::N25qFlash& flash = second->qspi().flash();

    // A byte of the bitstream's leading 0xFF padding, cleared now so that its erase shows.
    constexpr std::uint64_t cleared_byte = 0x20;
    const std::array<std::byte, 1> cleared{std::byte{0x00}};
    flash.write_contents(emu::FlashImage::Primary, cleared_byte, cleared);
    const auto hold = emulation / (second_name + ".hold");
    std::ofstream(hold).close();
    ASSERT_TRUE(std::filesystem::exists(hold));

    constexpr std::size_t size = 16u << 10;
    const auto image_file = folder.path() / "velna.bit";
    const std::vector<std::byte> image = testing::bitfile(size, 6);
    write_file(image_file, image);
    std::string body;
    auto status = std::async(std::launch::async, [&] {
        return curl_upload(service, Transport::tcp, "POST", "/v1/update/fpga",
                           R"({"version": "VQ-6", "verify": true, "type": "Primary"})", image_file, body);
    });
    ASSERT_TRUE(service.wait_for_output("[" + walk[1] + "]: Erasing flash...")) << service.out();
    const auto erased = [&] {
        return flash.contents(emu::FlashImage::Primary, cleared_byte, 1)[0] == std::byte{0xFF};
    };
    for (const auto deadline = std::chrono::steady_clock::now() + ServiceProcess::start_timeout; !erased();) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second card's erase did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    flash.write_contents(emu::FlashImage::Primary, cleared_byte, cleared);
    std::filesystem::remove(hold);

    EXPECT_EQ(status.get(), "500") << body;
    const ProblemDetail problem = read_model<Error>(body).problem;
    EXPECT_EQ(problem.type, "urn:problem-type:VQ:BitfileError");
    EXPECT_EQ(problem.detail, fmt::format("{}: Verification failed at address 0x{:08X}; FPGA update done on {}; left "
                                          "untouched: no card",
                                          walk[1], cleared_byte, walk[0]));
}

// An interrupted download (or a header that claims more than any flash holds) never reaches the flash:
// neither route erases, writes or compares anything, and both images of both cards stay as they were.
// The answer names no card as the one that failed, and says that none was touched.
TEST_F(CardUpdateTest, AnImageWhoseBitstreamIsNotAsLongAsItsHeaderDeclaresIsRefusedOnBothRoutes) {
    constexpr std::size_t kept = 128u << 10;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        for (const auto image : {emu::FlashImage::Primary, emu::FlashImage::Failsafe}) {
            cards[card]->qspi().flash().write_contents(image, 0, testing::bitstream(kept, static_cast<unsigned>(card)));
        }
    }
    std::vector<std::vector<std::byte>> before;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        before.push_back(primary(card, kept));
        before.push_back(failsafe(card, kept));
    }

    struct Case {
        std::uint32_t declared;
        std::size_t present;
    };
    const auto image_file = folder.path() / "top.bit";
    for (const Case c : {Case{100'000, 4096}, Case{0xFFFFFFFF, 4096}}) {
        std::vector<std::byte> image = testing::bitfile_header({}, c.declared);
        const std::vector<std::byte> data = testing::bitstream(c.present, 9);
        image.insert(image.end(), data.begin(), data.end());
        write_file(image_file, image);
        for (const char* method : {"POST", "GET"}) {
            for (const Transport transport : {Transport::tcp, Transport::unix_socket}) {
                SCOPED_TRACE(fmt::format("{} declared, {} present, {} on {}", c.declared, c.present, method,
                                         transport == Transport::tcp ? "tcp" : "the socket"));
                const std::string metadata = R"({"version": "VQ-4", "verify": true, "type": "Primary"})";
                EXPECT_EQ(curl_upload(service, transport, method, "/v1/update/fpga", metadata, image_file, last_body),
                          "500")
                    << last_body;
                const ProblemDetail problem = read_model<Error>(last_body).problem;
                EXPECT_EQ(problem.type, "urn:problem-type:VQ:BitfileError");
                EXPECT_EQ(problem.detail,
                          fmt::format("The bit stream holds {} bytes, but the file's header declares {} bytes; no "
                                      "card was touched",
                                      c.present, c.declared));
            }
        }
    }
    std::vector<std::vector<std::byte>> after;
    for (std::size_t card = 0; card < cards.size(); ++card) {
        after.push_back(primary(card, kept));
        after.push_back(failsafe(card, kept));
    }
    EXPECT_TRUE(after == before);
    EXPECT_THAT(service.out(), Not(HasSubstr("Erasing flash")));
}

TEST_F(CardUpdateTest, APllImageReachesBothCardsBmc) {
    const std::vector<std::byte> image(256, std::byte{0x5a});
    const auto image_file = folder.path() / "pll.bin";
    write_file(image_file, image);
    EXPECT_EQ(upload("POST", "/v1/update/pll", R"({"version": "0x5a"})", image_file), "200") << last_body;
    for (const auto& card : cards) {
        const std::vector<std::byte> pll = card->bmc().pll_image();
        ASSERT_GE(pll.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), pll.begin()));
    }
}

// FPGA images are tens of MiB, far above the body limit of the other routes: one of that size reaches
// the update's and the verification's checks on either server. Programming that much would take minutes
// on an emulated card, so each upload fails at its first check after the body is read: the header of
// the update's image is spoiled, and the verification's image differs from the flash at its start.
TEST(CardUpdateSizeTest, ImagesOfRealSizeReachTheUpdateAndTheVerification) {
    ServiceProcess service;
    ASSERT_TRUE(service.wait_until_serving()) << service.out() << service.err();
    testing::TemporaryDirectory folder;
    constexpr std::size_t size = 24u << 20;
    const auto image_file = folder.path() / "velna.bit";
    const std::string metadata = R"({"version": "VQ-4", "type": "Primary"})";

    for (const Transport transport : {Transport::tcp, Transport::unix_socket}) {
        SCOPED_TRACE(transport == Transport::tcp ? "tcp" : "unix socket");
        std::string body;
        testing::BitfileHeader spoiled;
        spoiled.part_key = 'x';
        write_file(image_file, testing::bitfile(size, 3, spoiled));
        EXPECT_EQ(curl_upload(service, transport, "POST", "/v1/update/fpga", metadata, image_file, body), "500") << body;
        EXPECT_THAT(body, HasSubstr(R"("type":"urn:problem-type:VQ:Bitfile)"));

        write_file(image_file, testing::bitfile(size, 4));
        EXPECT_EQ(curl_upload(service, transport, "GET", "/v1/update/fpga", metadata, image_file, body), "500") << body;
        EXPECT_THAT(body, HasSubstr("Verification failed at address"));
    }
}

// The curl lines of the README's examples, each joined with its continuation lines and without its
// comment.
std::vector<std::string> readme_curl_lines() {
    std::istringstream block(testing::readme_block("curl-examples"));
    std::vector<std::string> lines;
    std::string pending;  // a line that goes on on the next one
    for (std::string line; std::getline(block, line);) {
        line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
        if (pending.empty() && !line.starts_with("curl ")) continue;
        if (const auto comment = line.find(" #"); comment != std::string::npos) line.erase(comment);
        if (line.ends_with("\\")) {
            pending += line.substr(0, line.size() - 1);
        } else {
            lines.push_back(pending + line);
            pending.clear();
        }
    }
    return lines;
}

// The README's curl lines against the service started as scripts/run starts it (on 127.0.0.1, its
// emulated cards, socket and logs in a folder of its own), with the port and socket the test gives and
// quick flashes.
TEST(ReadmeTest, EveryCurlLineAnswersAsShown) {
    const std::vector<std::string> lines = readme_curl_lines();
    ASSERT_GE(lines.size(), 8u);

    ServiceProcess process(testing::ServiceSettings{.card_settings = testing::quick_flash_settings});
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    testing::TemporaryDirectory folder;
    const std::vector<std::byte> image = testing::bitfile(16u << 10, 5);
    write_file(folder.path() / "top.bit", image);

    const std::regex serial("VELNA-[0-9a-f]{6}");
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::string command = replaced(line, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(process.port()));
        const auto script = folder.path() / "example.sh";
        std::ofstream(script) << "cd '" << folder.path().string() << "'\nsocket='" << process.socket_path().string()
                              << "'\n" << command << " -sS -w '\\n%{http_code}'\n";
        const auto [status, output] = run_command("bash '" + script.string() + "' 2>&1");
        EXPECT_EQ(status, 0) << output;
        EXPECT_TRUE(output.ends_with("\n200")) << output;
        // The serials shown are those of the emulated cards.
        for (std::sregex_iterator match(line.begin(), line.end(), serial), none; match != none; ++match) {
            EXPECT_NE(process.out().find("Found velna device [" + match->str() + "]"), std::string::npos)
                << match->str() << " is not an emulated card's serial";
        }
    }
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "logs.zip"));
}

}  // namespace
}  // namespace vq
