// What libvelna's calls cost an application: the real velna-service on emulated cards, driven through
// the library as an application drives it. A cheap call (`query_wiring`) from one and from eight
// threads, each reporting wall time and the process's CPU time per call; and 400 incoming streams set
// up on one card from eight threads at once (50 each, on their own ports, over one device handlers),
// reporting the wall time of the 400 set-ups (the teardown is not counted).
//
// The program uses only what libvelna exports, so one build of it runs against another build of the
// library of the same interface through LD_LIBRARY_PATH: two libraries compare side by side in one run.
//
// The library talks to the service at its fixed socket, /run/velna/velna.sock: the program takes a
// mount namespace of its own with a folder of its own over /run (as root: CAP_SYS_ADMIN), and the
// service it starts puts its socket there.

#include "client/velna.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

constexpr int set_up_threads = 8;
constexpr int streams_per_thread = 50;
constexpr std::uint64_t page_bytes = 4096;

// The service on two emulated cards, its socket where the library looks for it; the library works on the
// emulated cards too.
struct BenchService {
    BenchService() {
        std::filesystem::create_directories(run);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
            fail("a mount namespace with a /run of its own needs root (CAP_SYS_ADMIN)");
        }
        service.emplace(vq::testing::ServiceSettings{.socket_path = run / "velna" / "velna.sock",
                                                     .emulation_directory = cards});
        if (!service->wait_until_serving()) fail("the service did not start:\n" + service->out() + service->err());
        ::setenv("VELNA_EMULATION_DIR", cards.c_str(), 1);
        for (const vq::stream::DeviceInfo& device : vq::stream::get_service_client().get_info()) {
            if (device.device_index == 0) serial = device.serial;
        }
        if (serial.empty()) fail("the service has no card velna0");
        // As an application finds the card: calibrated, its management stream set up.
        auto calibration =
            vq::web::test::Client::unix_socket(service->socket_path())
                .request(boost::beast::http::verb::post, "/v1/calibration/" + serial + "/gt/latency/delay");
        if (calibration.result_int() != 200) fail("calibration failed: " + calibration.body());
    }

    vq::testing::TemporaryDirectory folder;
    std::filesystem::path run = folder.path() / "run";
    std::filesystem::path cards = folder.path() / "cards";
    std::optional<vq::testing::ServiceProcess> service;
    std::string serial;
};

BenchService* bench_service = nullptr;

void BM_QueryWiring(benchmark::State& state) {
    vq::stream::ServiceClient& client = vq::stream::get_service_client();
    for (auto _ : state) benchmark::DoNotOptimize(client.query_wiring(bench_service->serial));
}
BENCHMARK(BM_QueryWiring)->Threads(1)->Threads(set_up_threads)->UseRealTime()->MeasureProcessCPUTime();

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// Each stream's ring and its producer index on pages of their own.
class StreamPages {
public:
    StreamPages()
        : memory(static_cast<std::uint32_t*>(
              std::aligned_alloc(page_bytes, static_cast<std::uint64_t>(streams()) * 2 * page_bytes))) {}

    static int streams() { return set_up_threads * streams_per_thread; }
    std::uint32_t* ring(int stream) const {
        return memory.get() + 2 * static_cast<std::uint64_t>(stream) * words_per_page;
    }
    std::uint32_t* producer_index(int stream) const { return ring(stream) + words_per_page; }

private:
    static constexpr std::uint64_t words_per_page = page_bytes / sizeof(std::uint32_t);
    std::unique_ptr<std::uint32_t, FreeDeleter> memory;
};

std::uint16_t port_of(int stream) { return static_cast<std::uint16_t>(stream + 1); }

void BM_SetUp400StreamsFromEightThreads(benchmark::State& state) {
    const StreamPages pages;
    for (auto _ : state) {
        vq::stream::DeviceHandlers card = vq::stream::make_device_handlers(bench_service->serial);
        std::vector<std::optional<std::string>> failures(set_up_threads);
        const auto start = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (int thread = 0; thread < set_up_threads; ++thread) {
                threads.emplace_back([&, thread] {
                    try {
                        for (int stream = thread * streams_per_thread; stream < (thread + 1) * streams_per_thread;
                             ++stream) {
                            card.configurator->setup_incoming_stream(port_of(stream), vq::StreamType::CPU,
                                                                     pages.producer_index(stream), pages.ring(stream),
                                                                     page_bytes, 64, page_bytes,
                                                                     {{vq::signature::ValueType::INT, 4}});
                        }
                    } catch (const std::exception& error) {
                        failures[static_cast<std::size_t>(thread)] = error.what();
                    }
                });
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (const auto& failure : failures) {
            if (failure) {
                state.SkipWithError(("a set-up failed: " + *failure).c_str());
                return;
            }
        }
        for (int stream = 0; stream < StreamPages::streams(); ++stream) {
            card.configurator->teardown_stream(port_of(stream), vq::StreamDirection::INCOMING);
        }
    }
    state.counters["streams"] = StreamPages::streams();
}
BENCHMARK(BM_SetUp400StreamsFromEightThreads)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchService service;
    bench_service = &service;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_service = nullptr;
    return 0;
}
