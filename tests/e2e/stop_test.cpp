// How the real program stops on SIGTERM: at whatever point of its start-up the signal lands, while a
// synchronisation waits for the card's far end, and while an FPGA update runs; that a SIGHUP or a
// SIGQUIT stops it the same way; and that the signals that tools send by habit leave an update to finish.

#include "service/api/json/writer.hpp"
#include "service/api/stream_models.hpp"
#include "service/app/application.hpp"
#include "service/app/start_pause.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/erase_hold.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::ServiceExit;
using testing::occurrences;
using testing::ServiceProcess;
using testing::ServiceSettings;
using testing::Transport;

constexpr auto bound = std::chrono::seconds(60);

// Holds the program at one step of its start-up through the start-up's test seam: the program stands
// there from the moment `reached` sees it until `release`.
class StartPause {
public:
    explicit StartPause(const std::string& step) : step_(step) {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    StartPause(const StartPause&) = delete;
    StartPause& operator=(const StartPause&) = delete;
    ~StartPause() { release(); }

    std::pair<std::string, std::optional<std::string>> variable() const {
        return {start_pause_variable, step_ + ":" + fifo_.string()};
    }

    // Until the program stands at the step (it has the fifo open for reading); false when it ended first
    // or the time ran out.
    bool reached(ServiceProcess& process) {
        for (const auto deadline = std::chrono::steady_clock::now() + ServiceProcess::start_timeout;
             std::chrono::steady_clock::now() < deadline && process.running();) {
            writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ >= 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void release() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

private:
    std::string step_;
    testing::TemporaryDirectory folder_;
    std::filesystem::path fifo_ = folder_.path() / "pause";
    int writer_ = -1;
};

// Whether a signal sent to the process waits for a thread to take it up.
bool pending(pid_t pid, int signal) {
    std::istringstream status(testing::read_text_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1U) != 0;
        }
    }
    return false;
}

// A SIGTERM that has reached the program's handler, not one still on its way.
void deliver_sigterm(ServiceProcess& process) {
    process.signal(SIGTERM);
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         pending(process.process_id(), SIGTERM) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(pending(process.process_id(), SIGTERM));
}

// Wherever in the start-up a SIGTERM lands, both servers stop (or never start), the program ends with
// 0, says that it had nothing in progress, and no socket file is left: before anything is built, before
// the servers start, between their starts, before the socket is opened to all users, and once it serves.
TEST(ServiceStopTest, ASigtermAtAnyStepOfTheStartStopsBothServers) {
    enum class Serving { nothing, tcp, both };
    const std::pair<const char*, Serving> steps[] = {
        {"cards", Serving::nothing},           {"servers", Serving::nothing}, {"http started", Serving::tcp},
        {"internal started", Serving::both}, {"serving", Serving::both},
    };
    for (const auto& [step, serving] : steps) {
        SCOPED_TRACE(step);
        StartPause pause(step);
        ServiceProcess process(ServiceSettings{.environment = {pause.variable()}});
        ASSERT_TRUE(pause.reached(process)) << process.out() << process.err();
        if (serving == Serving::tcp) {
            ASSERT_TRUE(process.wait_until_tcp_serving()) << process.out();
        } else if (serving == Serving::both) {
            ASSERT_TRUE(process.wait_until_serving()) << process.out();
        }
        deliver_sigterm(process);
        // From the servers' step on, the stop's handler is in place and reports on its own thread at once:
        // it is awaited before the start goes on, which would otherwise read the cards for its start line
        // (a read that the report rightly names) while the report is made.
        if (std::string_view(step) != "cards") {
            ASSERT_TRUE(process.wait_for_output("Stopping: nothing is in progress")) << process.out();
        }
        pause.release();

        const auto exit = process.wait_for(bound);
        ASSERT_TRUE(exit) << "the service kept running: " << process.out();
        EXPECT_EQ(exit->status, 0) << exit->out << exit->err;
        for (const std::string line :
             {"Stopping on signal 15", "Stopping: nothing is in progress", "Server 'http' finished successfully",
              "Server 'internal' finished successfully", "All server threads finished", "Velna service exiting..."}) {
            EXPECT_NE(exit->out.find(line), std::string::npos) << line << "\n" << exit->out;
        }
        EXPECT_EQ(exit->out.find("stopped unexpectedly"), std::string::npos) << exit->out;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(process.socket_path())));
    }
}

// The stop ends a synchronisation that waits for a far end that never answers (no chip description),
// at once rather than after the synchronisation's own wait of minutes.
TEST(ServiceStopTest, ASigtermEndsAWaitingSynchronisation) {
    ServiceProcess process;
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    const auto ask = [&process](http::verb method, const std::string& target, const std::string& body = {}) {
        return testing::ask(process, Transport::unix_socket, method, target, body);
    };
    const std::string serial(
        boost::json::parse(ask(http::verb::get, "/v1/info/").body).at("devices").at(0).at("serial").as_string());
    // The calibration's last step sets the management stream up.
    ASSERT_EQ(ask(http::verb::post, "/v1/calibration/" + serial + "/gt/latency/delay").status, 200);
    // An outgoing stream of this process that is never wired: the card never takes its pages up.
    const RegisterStreamRequest registration{
        ::getpid(),
        {{"out", RegisterStream{StreamDirection::OUTGOING, DmaType::CPU, {{VariableType::INT, 4}},
                                DmaConfig{64, 64, 4096, {{0x40000000, 4096}}, std::nullopt}}}}};
    const std::string streams = "/v1/streams/" + serial;
    ASSERT_EQ(ask(http::verb::post, streams + "/register", json::write_json(registration)).status, 200);

    // Two synchronisations of the card: one waits, the other is refused for it, which shows the wait.
    const auto synchronise = [&] {
        return std::async(std::launch::async, [&] {
            return ask(http::verb::post, streams + "/sync", R"({"pid":)" + std::to_string(::getpid()) + "}");
        });
    };
    std::future<testing::Answer> synchronised[] = {synchronise(), synchronise()};
    const auto refused_one = [&]() -> std::optional<std::size_t> {
        for (std::size_t which = 0; which < 2; ++which) {
            if (synchronised[which].wait_for(0s) == std::future_status::ready) return which;
        }
        return std::nullopt;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         !refused_one() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    const auto refused = refused_one();
    ASSERT_TRUE(refused);
    const testing::Answer refusal = synchronised[*refused].get();
    ASSERT_NE(refusal.body.find("Cannot sync, a different sync is in progress"), std::string::npos) << refusal.body;
    std::future<testing::Answer>& waiting = synchronised[1 - *refused];

    // The stop ends the wait instead of waiting it out: the answer below says so, and the program ends
    // within the bound, far inside the synchronisation's own wait of five minutes. How much sooner is
    // the time the machine gives the answer and the program's end, which the program cannot promise.
    process.signal(SIGTERM);
    const auto exit = process.wait_for(bound);
    ASSERT_TRUE(exit) << "the service kept running: " << process.out();
    EXPECT_EQ(exit->status, 0) << exit->out << exit->err;
    EXPECT_NE(exit->out.find("Velna service exiting..."), std::string::npos) << exit->out;
    // The caller learns why its synchronisation failed: the service sends the answer before it ends.
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    const testing::Answer answer = waiting.get();
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.content_type, "application/json");
    const auto problem = boost::json::parse(answer.body).at("problem");
    EXPECT_EQ(problem.at("status").as_int64(), 500) << answer.body;
    EXPECT_EQ(problem.at("detail").as_string(), "Sync aborted: the service is stopping") << answer.body;
}

// How many times the web log holds `text` now (it is flushed every second).
std::size_t web_log_count(const ServiceProcess& process, const std::string& text) {
    const auto log = process.log_directory() / "velna-crow.log";
    if (!std::filesystem::exists(log)) return 0;
    const std::string lines = testing::read_text_file(log);
    std::size_t count = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++count;
    return count;
}

// A SIGTERM while an FPGA update writes the first of two cards, with more operations queued for that
// card on both servers (two more updates, a datapath reset, an information request, a synchronisation
// waiting for the card's lock): every queued one answers 503 "the service is stopping" with
// Retry-After at once, while the erase still runs, having done nothing; the update finishes the card it
// writes, leaves the second untouched and says so; no erase begins after the stop, and the program
// exits with 0 once the card in progress is written. The stop's log line names that card alone.
TEST(ServiceStopTest, ASigtermRefusesWhatIsQueuedAndFinishesOnlyTheCardInProgress) {
    // The first card's erase goes on until the queued requests are answered: the signal comes while the
    // first card is erased.
    ServiceProcess process(
        ServiceSettings{.card_settings = testing::quick_flash_settings + testing::EraseHold::setting()});
    testing::EraseHold erase_hold(process.emulation_directory());
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    const auto ask = [&process](Transport transport, http::verb method, const std::string& target,
                                const std::string& body = {}) {
        return testing::ask(process, transport, method, target, body);
    };
    const auto info = boost::json::parse(ask(Transport::unix_socket, http::verb::get, "/v1/info/").body);
    const auto& devices = info.at("devices");
    const std::string first(devices.at(0).at("serial").as_string());
    const std::string second(devices.at(1).at("serial").as_string());
    // A stream of this process on the first card, for the synchronisation, with its management stream.
    ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, "/v1/calibration/" + first + "/gt/latency/delay").status,
              200);
    const RegisterStreamRequest registration{
        ::getpid(),
        {{"out", RegisterStream{StreamDirection::OUTGOING, DmaType::CPU, {{VariableType::INT, 4}},
                                DmaConfig{64, 64, 4096, {{0x40000000, 4096}}, std::nullopt}}}}};
    const std::string streams = "/v1/streams/" + first;
    const std::string registered = json::write_json(registration);
    ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, streams + "/register", registered).status, 200);

    const testing::TemporaryDirectory folder;
    const auto image_file = testing::write_image_file(folder.path());
    const auto upload = [&](Transport transport, const std::string& name) {
        return std::async(std::launch::async, [&, transport, name] {
            return testing::upload_fpga_image(process, transport, image_file, folder.path(), name);
        });
    };
    auto running = upload(Transport::tcp, "running");
    ASSERT_TRUE(process.wait_for_output("Erasing flash...")) << process.out();

    std::future<testing::UploadAnswer> queued_updates[] = {upload(Transport::tcp, "tcp"),
                                                           upload(Transport::unix_socket, "unix")};
    const auto raw = [&](Transport transport, http::verb method, const std::string& target, std::string body = {}) {
        return std::async(std::launch::async, [&, transport, method, target, body] {
            web::test::Client client = testing::connect(process, transport);
            return client.request(method, target, body);
        });
    };
    std::future<web::test::HttpResponse> queued[] = {
        raw(Transport::unix_socket, http::verb::post, "/v1/control/" + first + "/sw-clean"),
        raw(Transport::tcp, http::verb::get, "/v1/info/"),
        raw(Transport::unix_socket, http::verb::post, streams + "/sync",
            R"({"pid":)" + std::to_string(::getpid()) + "}"),
    };
    // All of them reached their handlers.
    const std::pair<std::string, std::size_t> arrivals[] = {{"POST /v1/update/fpga", 3},
                                                             {"POST /v1/control/" + first + "/sw-clean", 1},
                                                             {"GET /v1/info/", 2},
                                                             {"POST " + streams + "/sync", 1}};
    for (const auto deadline = std::chrono::steady_clock::now() + bound;;) {
        const bool arrived = std::ranges::all_of(
            arrivals, [&](const auto& arrival) { return web_log_count(process, arrival.first) >= arrival.second; });
        if (arrived) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << testing::read_text_file(process.log_directory() /
                                                                                         "velna-crow.log");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(occurrences(process.out(), "Image written to flash successfully"), 0u) << process.out();
    deliver_sigterm(process);

    // The queued requests are answered while the first card is still being erased.
    const auto stopping_problem = [](const std::string& body) {
        const auto problem = boost::json::parse(body).at("problem");
        EXPECT_EQ(problem.at("type").as_string(), "urn:problem-type:VQ:ServiceStopping") << body;
        EXPECT_EQ(problem.at("status").as_int64(), 503) << body;
        return std::string(problem.at("detail").as_string());
    };
    for (auto& answer : queued) {
        ASSERT_EQ(answer.wait_for(bound), std::future_status::ready);
        const web::test::HttpResponse response = answer.get();
        EXPECT_EQ(response.result_int(), 503u) << response.body();
        EXPECT_FALSE(response[http::field::retry_after].empty());
        EXPECT_EQ(stopping_problem(response.body()), "the service is stopping");
    }
    for (auto& answer : queued_updates) {
        ASSERT_EQ(answer.wait_for(bound), std::future_status::ready);
        const testing::UploadAnswer update = answer.get();
        EXPECT_EQ(update.status, "503") << update.body;
        EXPECT_FALSE(update.retry_after.empty());
        EXPECT_EQ(stopping_problem(update.body),
                  "the service is stopping: FPGA update done on no card; left untouched: " + first + ", " + second);
    }
    EXPECT_EQ(occurrences(process.out(), "Image written to flash successfully"), 0u)
        << "the queued requests waited for the erase";

    erase_hold.release();
    ASSERT_EQ(running.wait_for(bound), std::future_status::ready);
    const testing::UploadAnswer update = running.get();
    EXPECT_EQ(update.status, "503") << update.body;
    EXPECT_EQ(stopping_problem(update.body),
              "the service is stopping: FPGA update done on " + first + "; left untouched: " + second);
    const auto exit = process.wait_for(bound);
    ASSERT_TRUE(exit) << "the service kept running: " << process.out();
    EXPECT_EQ(exit->status, 0) << exit->out << exit->err;
    const auto stopping = exit->out.find("Stopping on signal 15");
    ASSERT_NE(stopping, std::string::npos) << exit->out;
    EXPECT_EQ(occurrences(exit->out, "Stopping: "), 1u) << exit->out;
    EXPECT_NE(exit->out.find("Stopping: finishing the FPGA update of " + first, stopping), std::string::npos)
        << exit->out;
    EXPECT_EQ(occurrences(exit->out, "Erasing flash..."), 1u) << exit->out;
    EXPECT_EQ(occurrences(exit->out, "Erasing flash...", stopping), 0u) << exit->out;
    EXPECT_EQ(occurrences(exit->out, "Image written to flash successfully"), 1u) << exit->out;
    EXPECT_NE(exit->out.find("Velna service exiting..."), std::string::npos) << exit->out;
}

// A SIGHUP, which a program in the foreground gets when its terminal or its session closes, or a SIGQUIT
// (Ctrl-\ in the program's terminal), while an FPGA update with verification erases the first of two
// cards: the program stops as on SIGTERM. The card in progress is written and read back, the second is
// left untouched, the update answers as a stop answers, and the program exits with 0.
TEST(ServiceStopTest, AHangupOrAQuitStopsTheProgramAsASigtermDoes) {
    for (const int stop_signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(stop_signal);
        ServiceProcess process(
            ServiceSettings{.card_settings = testing::quick_flash_settings + testing::EraseHold::setting()});
        testing::EraseHold erase_hold(process.emulation_directory());
        ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
        const auto info =
            boost::json::parse(testing::ask(process, Transport::unix_socket, http::verb::get, "/v1/info/").body);
        const std::string first(info.at("devices").at(0).at("serial").as_string());
        const std::string second(info.at("devices").at(1).at("serial").as_string());

        const testing::TemporaryDirectory folder;
        const auto image_file = testing::write_image_file(folder.path());
        auto running = std::async(std::launch::async, [&] {
            return testing::upload_fpga_image(process, Transport::tcp, image_file, folder.path(), "update", true);
        });
        ASSERT_TRUE(process.wait_for_output("Erasing flash...")) << process.out();
        process.signal(stop_signal);
        // The stop has taken the update up before the first card's erase ends.
        ASSERT_TRUE(process.wait_for_output("Stopping: finishing the FPGA update of " + first))
            << "status " << process.wait_for(bound).value_or(ServiceExit{}).status << "\n" << process.out();
        erase_hold.release();

        ASSERT_EQ(running.wait_for(bound), std::future_status::ready);
        const testing::UploadAnswer update = running.get();
        EXPECT_EQ(update.status, "503") << update.body;
        EXPECT_FALSE(update.retry_after.empty());
        const auto problem = boost::json::parse(update.body).at("problem");
        EXPECT_EQ(problem.at("type").as_string(), "urn:problem-type:VQ:ServiceStopping") << update.body;
        EXPECT_EQ(problem.at("detail").as_string(),
                  "the service is stopping: FPGA update done on " + first + "; left untouched: " + second);
        const auto exit = process.wait_for(bound);
        ASSERT_TRUE(exit) << "the service kept running: " << process.out();
        EXPECT_EQ(exit->status, 0) << exit->out << exit->err;
        EXPECT_NE(exit->out.find("Stopping on signal " + std::to_string(stop_signal)), std::string::npos)
            << exit->out;
        EXPECT_EQ(occurrences(exit->out, "Image written to flash successfully"), 1u) << exit->out;
        EXPECT_EQ(occurrences(exit->out, "Image verified successfully"), 1u) << exit->out;
        EXPECT_NE(exit->out.find("Velna service exiting..."), std::string::npos) << exit->out;
    }
}

// SIGUSR1 (a log rotation's "reopen your logs"), SIGUSR2 and SIGALRM while an FPGA update with
// verification writes the first of two cards: each is ignored with a warning, the update writes and reads
// back both cards and answers 200, and the program serves on until a SIGTERM ends it with 0. The flash's
// page programs keep their typical time, so that the writing lasts a second or more; on a busy machine the
// whole update takes minutes, within curl's own limit.
TEST(ServiceStopTest, SignalsSentByHabitLeaveAnUpdateToFinish) {
    constexpr std::size_t image_size = 128u << 10;
    constexpr auto update_bound = std::chrono::seconds(270);
    ServiceProcess process(ServiceSettings{
        .card_settings = "flash_bulk_erase_us 1000\nflash_sector_erase_us 100\nflash_subsector_erase_us 100\n"});
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();

    const testing::TemporaryDirectory folder;
    const auto image_file = folder.path() / "velna.bit";
    const std::vector<std::byte> image = testing::bitfile(image_size, 9);
    std::ofstream(image_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    auto running = std::async(std::launch::async, [&] {
        return testing::upload_fpga_image(process, Transport::tcp, image_file, folder.path(), "update", true);
    });
    ASSERT_TRUE(process.wait_for_output("Writing image from file to flash")) << process.out();
    constexpr std::array habits{SIGUSR1, SIGUSR2, SIGALRM};
    for (const int signal : habits) process.signal(signal);

    ASSERT_EQ(running.wait_for(update_bound), std::future_status::ready);
    const testing::UploadAnswer update = running.get();
    EXPECT_EQ(update.status, "200") << update.body << process.out();
    ASSERT_TRUE(process.running()) << process.out();
    // The console's lines are counted once the program has ended: its console writer may still hold
    // some of them while it runs.
    const auto exit = process.stop();
    EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
    EXPECT_EQ(occurrences(exit.out, "Image verified successfully"), 2u) << exit.out;
    for (const char* name : {"SIGUSR1", "SIGUSR2", "SIGALRM"}) {
        EXPECT_EQ(occurrences(exit.out, std::string("(") + name + "): the service acts on no such signal"), 1u)
            << exit.out;
    }
    EXPECT_NE(exit.out.find("Stopping on signal " + std::to_string(SIGTERM)), std::string::npos) << exit.out;
}

// Clients that never read a large answer hold a stop until the answer's send time runs out: once the
// requests in progress are answered, the stop says so, with how many answers and how long at most, in the
// service's log between its report on the cards and the servers' end.
TEST(ServiceStopTest, AStopHeldByAnswersNobodyReadsSaysWhatItWaitsFor) {
    constexpr std::size_t silent_clients = 3;
    ServiceProcess process;
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    const std::string serial(boost::json::parse(testing::ask(process, Transport::unix_socket, http::verb::get,
                                                             "/v1/info/")
                                                    .body)
                                 .at("devices")
                                 .at(0)
                                 .at("serial")
                                 .as_string());
    const std::string dump = "/v1/dev/" + serial + "/dump/device";
    // Read whole once, for its size: far more than a socket holds.
    const testing::Answer read = testing::ask(process, Transport::unix_socket, http::verb::get, dump);
    ASSERT_EQ(read.status, 200) << read.body;
    ASSERT_GE(read.body.size(), std::size_t{512} << 10);

    std::vector<web::test::Client> silent;
    for (std::size_t i = 0; i < silent_clients; ++i) {
        silent.push_back(web::test::Client::unix_socket(process.socket_path(), 4096));
        silent.back().send("GET " + dump + " HTTP/1.1\r\nHost: velna\r\n\r\n");
    }
    // Each answer is made (its handler is done) before the web log has its line.
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         web_log_count(process, dump + " 200") < silent_clients + 1;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << testing::read_text_file(process.log_directory() / "velna-crow.log");
        std::this_thread::sleep_for(50ms);
    }
    deliver_sigterm(process);

    const std::string held =
        "Stopping: " + std::to_string(silent_clients) + " answers still being sent on 'internal', for at most ";
    ASSERT_TRUE(process.wait_for_output(held)) << process.out();
    for (auto& client : silent) client.close();
    const auto exit = process.wait_for(bound);
    ASSERT_TRUE(exit) << "the service kept running: " << process.out();
    EXPECT_EQ(exit->status, 0) << exit->out << exit->err;

    // At most the answer's send time and the linger after it, in whole seconds.
    const web::ServerConfig limits = default_server_limits();
    const auto at_rate = std::chrono::seconds(read.body.size() / limits.transfer_rate + 1);
    const auto send_time = std::max(limits.idle_timeout, limits.transfer_timeout + at_rate);
    const auto longest = std::chrono::ceil<std::chrono::seconds>(send_time + limits.linger_time).count();
    const auto line = exit->out.find(held);
    ASSERT_NE(line, std::string::npos) << exit->out;
    const long seconds = std::stol(exit->out.substr(line + held.size()));
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, longest);
    EXPECT_EQ(exit->out.compare(line + held.size() + std::to_string(seconds).size(), 3, " s\n"), 0) << exit->out;
    EXPECT_LT(exit->out.find("Stopping: nothing is in progress"), line) << exit->out;
    EXPECT_GT(exit->out.find("Server 'internal' finished successfully"), line) << exit->out;
    EXPECT_EQ(occurrences(exit->out, "still being sent"), 1u) << exit->out;
}

}  // namespace
}  // namespace vq
