// The memory of the real velna-service program on two emulated cards (a temporary emulation folder), as
// the kernel counts it in /proc/<pid>/status: resident (`rss_MiB`, VmRSS) and its peak (`hwm_MiB`,
// VmHWM), read once the program is idle, and once 1,023 streams of one card are registered and wired
// (this process being the client on the Unix socket). After the streams are torn down again, and after
// further rounds of setting all of them up and tearing them down, the resident memory
// (`rss_after_MiB`) shows whether anything stays behind.
//
// Between those, the whole descriptor dump of a card through its route (about 1 MB of JSON): the time
// per dump, its size (`json_bytes`) and how far one dump lifts the program's peak above what it held
// when idle (`peak_rise_MiB`; the peak is reset through /proc/<pid>/clear_refs before the dumps).
//
// Then one card's information, asked for over and over (each answer reads the card's MAC addresses
// through its BMC): the resident memory before and after (`rss_before_MiB`, `rss_after_MiB`) and what
// each request left behind on average (`rss_growth_B_per_request`), which stays near 0 unless something
// keeps a record of every request.

#include "bench/process_memory.hpp"
#include "bench/stream_load.hpp"
#include "emu/emulator.hpp"
#include "service/api/json/writer.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using vq::bench::fail;
using vq::bench::Memory;
using vq::bench::max_streams;
using vq::bench::memory_of;

// Sets the process's peak back to what it holds now.
void reset_peak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    if (!clear.flush()) fail("cannot reset the peak memory of process " + std::to_string(pid));
}

class BenchService {
public:
    BenchService() {
        if (!process_.wait_until_serving()) fail("velna-service did not start: " + process_.err());
        const auto info = boost::json::parse(client().request(verb::get, "/v1/info/").body()).as_object();
        for (const auto& device : info.at("devices").as_array()) {
            if (device.at("device_index").as_int64() == 0) serial_ = device.at("serial").as_string().c_str();
        }
        if (serial_.empty()) fail("velna-service lists no card 0");
        // The service has settled once two answers in a row hold the same resident memory.
        idle_ = memory();
        Memory before;
        do {
            before = idle_;
            std::this_thread::sleep_for(1s);
            idle_ = memory();
        } while (idle_.rss_mib != before.rss_mib);
    }

    vq::web::test::Client client() const { return vq::web::test::Client::unix_socket(process_.socket_path()); }
    Memory memory() const { return memory_of(process_.process_id()); }
    // Once settled after the start, before any benchmark ran.
    const Memory& idle() const { return idle_; }
    pid_t pid() const { return process_.process_id(); }
    const std::string& serial() const { return serial_; }
    std::filesystem::path card_file() const { return process_.emulation_directory() / "velna0"; }

private:
    vq::testing::ServiceProcess process_;
    std::string serial_;
    Memory idle_;
};

BenchService* bench_service = nullptr;

void report(benchmark::State& state, const Memory& memory) {
    state.counters["rss_MiB"] = memory.rss_mib;
    state.counters["hwm_MiB"] = memory.hwm_mib;
}

void BM_IdleTwoCards(benchmark::State& state) {
    for (auto _ : state) {
    }
    report(state, bench_service->idle());
}

void BM_DescriptorDump(benchmark::State& state) {
    auto client = bench_service->client();
    const std::string target = "/v1/dev/" + bench_service->serial() + "/dump/device";
    reset_peak(bench_service->pid());
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto answer = client.request(verb::get, target);
        if (answer.result_int() != 200) {
            state.SkipWithError("the dump was refused");
            return;
        }
        bytes = answer.body().size();
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.counters["peak_rise_MiB"] = bench_service->memory().hwm_mib - bench_service->idle().rss_mib;
}

void BM_DeviceInformation(benchmark::State& state) {
    auto client = bench_service->client();
    const std::string target = "/v1/info/device/" + bench_service->serial() + "/";
    // The first answers fill the allocator's caches and the serving thread's buffers.
    for (int warm_up = 0; warm_up < 1000; ++warm_up) client.request(verb::get, target);
    const Memory before = bench_service->memory();
    for (auto _ : state) {
        if (client.request(verb::get, target).result_int() != 200) {
            state.SkipWithError("the card's information was refused");
            return;
        }
    }
    const Memory after = bench_service->memory();
    state.counters["rss_before_MiB"] = before.rss_mib;
    state.counters["rss_after_MiB"] = after.rss_mib;
    state.counters["rss_growth_B_per_request"] =
        (after.rss_mib - before.rss_mib) * 1024 * 1024 / static_cast<double>(state.iterations());
}

// Every stream of card 0 set up (registered and wired) or torn down (unwired and unregistered).
class StreamRound {
public:
    StreamRound() : pages_(attached_card_file()) {
        if (client_.request(verb::post, "/v1/control/" + bench_service->serial() + "/sw-clean").result_int() != 200) {
            fail("the card could not be cleaned");
        }
    }

    void set_up() {
        for (int index = 1; index <= max_streams; ++index) {
            expect(client_.request(verb::post, targets_.register_target(),
                                   vq::json::write_json(vq::bench::registration(pid_, index, pages_))),
                   200);
            expect(client_.request(verb::post, targets_.wire_target(), vq::bench::wiring_body(index)), 200);
        }
    }

    void tear_down() {
        for (int index = 1; index <= max_streams; ++index) {
            expect(client_.request(verb::delete_, targets_.unwire_target(index)), 204);
            expect(client_.request(verb::delete_, targets_.unregister_target(index)), 204);
        }
    }

private:
    // This process pins the streams' pages on the service's card file, through an emulator of its own.
    static std::filesystem::path attached_card_file() {
        vq::emu::Emulator::instance().install();
        vq::emu::Emulator::instance().attach_card(bench_service->card_file());
        return bench_service->card_file();
    }

    static void expect(const vq::web::test::HttpResponse& answer, unsigned status) {
        if (answer.result_int() != status) {
            fail("the service answered " + std::to_string(answer.result_int()) + ": " + answer.body());
        }
    }

    vq::bench::PinnedPages pages_;
    vq::web::test::Client client_ = bench_service->client();
    int pid_ = ::getpid();
    vq::bench::StreamTargets targets_{bench_service->serial(), pid_};
};

void BM_WiredStreams(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    StreamRound round;
    for (auto _ : state) {
        round.set_up();
    }
    report(state, bench_service->memory());
    state.counters["streams"] = max_streams;
    round.tear_down();
    for (int more = 1; more < rounds; ++more) {
        round.set_up();
        round.tear_down();
    }
    state.counters["rounds"] = rounds;
    state.counters["rss_after_MiB"] = bench_service->memory().rss_mib;
}

// In this order: idle before anything ran, the dump, the information, then the streams.
BENCHMARK(BM_IdleTwoCards)->Iterations(1);
BENCHMARK(BM_DescriptorDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceInformation)->Iterations(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WiredStreams)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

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
