// What a stream costs to set up and tear down as the card fills: 1, 64 and 1,023 streams of one
// emulated card registered, wired, unwired and unregistered one request each (as a client sets up its
// streams one by one), first through the service's stream operations, then through the routes (HTTP on
// the Unix socket, this process being the client whose pid the requests name). Each phase reports its
// time per stream (`register_us`, `wire_us`, `unwire_us`, `unregister_us`); linear work keeps them flat
// from 1 to 1,023 streams.
//
// The service is the program's own assembly (service objects and every route) over the program's
// emulation (two emulated cards in a temporary folder; the streams go on card 0), on the system clock as
// the program runs.

#include "bench/stream_load.hpp"
#include "emu/service_emulation.hpp"
#include "service/api/json/writer.hpp"
#include "service/app/application.hpp"
#include "service/app/service_assembly.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/web/client.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using vq::bench::stream_name;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The service over its emulated cards, the streams' pages pinned on card 0, its servers running.
struct BenchService {
    BenchService() {
        spdlog::set_level(spdlog::level::warn);
        emulation = vq::emu::start_service_emulation(folder.path() / "cards");
        std::filesystem::create_directories(folder.path() / "logs");
        service.emplace(emulation->device_directory(), vq::LogSettings{.level = 3,
                                                       .log_directory = folder.path() / "logs",
                                                       .log_file_name = "velna.log"});
        for (vq::VelnaDevice& device : service->devices.list_devices_unlocked()) {
            if (device.get_device_index() == 0) serial = device.get_serial();
        }
        service->api.sw_reset(serial);
        pages.emplace(card_file());

        application.emplace("127.0.0.1", 0, socket_path());
        vq::route_every_service(*application, *service);
        running = std::async(std::launch::async, [this] { return application->run_forever(); });
        for (int attempt = 0; attempt < 2000; ++attempt) {
            try {
                if (application->tcp_port() != 0 && client().request(verb::get, "/v1/info/").result_int() == 200) {
                    return;
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(10ms);
        }
        fail("the servers did not start");
    }

    ~BenchService() {
        application->request_stop();
        running.wait();
        application.reset();
        service.reset();
        emulation.reset();
    }

    BenchService(const BenchService&) = delete;
    BenchService& operator=(const BenchService&) = delete;

    vq::web::test::Client client() const { return vq::web::test::Client::unix_socket(socket_path()); }
    std::filesystem::path card_file() const { return emulation->device_directory() / "velna0"; }
    std::filesystem::path socket_path() const { return folder.path() / "run" / "velna.sock"; }

    vq::testing::TemporaryDirectory folder;
    std::unique_ptr<vq::emu::ServiceEmulation> emulation;
    std::optional<vq::ServiceObjects> service;
    std::string serial;
    std::optional<vq::bench::PinnedPages> pages;
    std::optional<vq::Application> application;
    std::future<bool> running;
};

BenchService* bench_service = nullptr;

// The counters of the four phases, in their order.
constexpr const char* phases[] = {"register_us", "wire_us", "unwire_us", "unregister_us"};

// The four phases over `count` streams, each stream its own call; `run(phase, index)` does one call and
// says whether the service accepted it. Adds each phase's time to its counter.
void cycle(benchmark::State& state, int count, const std::function<bool(int, int)>& run) {
    for (int phase = 0; phase < std::ssize(phases); ++phase) {
        const auto start = Clock::now();
        for (int index = 1; index <= count; ++index) {
            if (!run(phase, index)) {
                state.SkipWithError(fmt::format("{} refused for {}", phases[phase], stream_name(index)).c_str());
                return;
            }
        }
        state.counters[phases[phase]] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
}

// Per stream and per iteration.
void per_stream(benchmark::State& state, int count) {
    for (const char* phase : phases) {
        state.counters[phase] = benchmark::Counter(state.counters[phase] / count, benchmark::Counter::kAvgIterations);
    }
    state.counters["streams"] = count;
}

void BM_ServiceOperations(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    vq::VelnaServiceApi& api = bench_service->service->api;
    const std::string& serial = bench_service->serial;
    const int pid = ::getpid();
    for (auto _ : state) {
        cycle(state, count, [&](int phase, int index) {
            switch (phase) {
            case 0:
                return api.register_streams(serial, vq::bench::registration(pid, index, *bench_service->pages))
                    .has_value();
            case 1: {
                const auto port = static_cast<std::uint16_t>(index);
                return api.wire_streams(serial, vq::WireRequest{{{stream_name(index), port}}}, pid).has_value();
            }
            case 2:
                return api.unwire_streams(serial, {stream_name(index)}, pid).has_value();
            default:
                return api.unregister_streams(serial, {stream_name(index)}, pid).has_value();
            }
        });
    }
    per_stream(state, count);
}

void BM_Routes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int pid = ::getpid();
    const vq::bench::StreamTargets targets(bench_service->serial, pid);
    // The bodies are written before the clock runs: the client's JSON is not the service's cost.
    std::vector<std::string> registrations(static_cast<std::size_t>(count) + 1);
    std::vector<std::string> wirings(static_cast<std::size_t>(count) + 1);
    for (int index = 1; index <= count; ++index) {
        registrations[static_cast<std::size_t>(index)] =
            vq::json::write_json(vq::bench::registration(pid, index, *bench_service->pages));
        wirings[static_cast<std::size_t>(index)] = vq::bench::wiring_body(index);
    }
    // One connection kept open, as a client that sets up many streams would.
    auto client = bench_service->client();
    for (auto _ : state) {
        cycle(state, count, [&](int phase, int index) {
            switch (phase) {
            case 0:
                return client.request(verb::post, targets.register_target(), registrations[static_cast<std::size_t>(index)]).result_int() == 200;
            case 1:
                return client.request(verb::post, targets.wire_target(), wirings[static_cast<std::size_t>(index)]).result_int() == 200;
            case 2:
                return client.request(verb::delete_, targets.unwire_target(index)).result_int() == 204;
            default:
                return client.request(verb::delete_, targets.unregister_target(index)).result_int() == 204;
            }
        });
    }
    per_stream(state, count);
}

BENCHMARK(BM_ServiceOperations)->Arg(1)->Arg(64)->Arg(vq::bench::max_streams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Routes)->Arg(1)->Arg(64)->Arg(vq::bench::max_streams)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchService service;
    bench_service = &service;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
