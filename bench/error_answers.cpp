// The error answers of the real velna-service program and its resident memory after them. Each run
// starts the program afresh on two emulated cards (a temporary emulation folder), waits until its
// resident memory has settled, then asks over the Unix socket for a card that does not exist: a 404
// with a problem detail, whose stack trace the program logs ("Stacktrace of error N:" and the frames'
// names). The first such answer of a run is the first whose trace is named; the later ones follow on the
// same connection.
//
// Reported, from /proc/<pid>/status: the resident memory once settled (`idle_MiB`, VmRSS), once the
// first answer's trace is in the log (`after_first_MiB`), once the later answers' traces are
// (`after_later_MiB`), and the peak over the run (`hwm_MiB`, VmHWM); the first answer's time
// (`first_ms`, also the iteration's time) and the later answers' mean (`later_ms`), from the request
// to the whole answer.
//
// `--service-program=PATH` measures another build of the program (an older one, for a comparison).

#include "bench/process_memory.hpp"
#include "bench/program_benchmark_main.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using boost::beast::http::verb;
using vq::bench::fail;
using vq::bench::Memory;
using vq::bench::memory_of;
using vq::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;

constexpr int later_answers = 20;
constexpr std::string_view unknown_card_target = "/v1/info/device/VELNA-000000/";

std::optional<std::string> service_program;

int traces_logged(const ServiceProcess& service) {
    std::ifstream log(service.log_directory() / "velna.log");
    int count = 0;
    // "[...] Stacktrace of error N:", or "[...] Stacktrace:" from an older build.
    for (std::string line; std::getline(log, line);) {
        count += line.find("] Stacktrace") != std::string::npos && line.ends_with(":") ? 1 : 0;
    }
    return count;
}

// The program logs each trace by itself, during the answer or after it.
void wait_for_traces(const ServiceProcess& service, int count) {
    for (const auto deadline = Clock::now() + 60s; traces_logged(service) < count;) {
        if (Clock::now() > deadline) fail("the program did not log the traces of its error answers");
        std::this_thread::sleep_for(10ms);
    }
}

// The resident memory once two reads a second apart agree.
Memory settled_memory(const ServiceProcess& service) {
    Memory now = memory_of(service.process_id());
    for (int look = 0; look < 30; ++look) {
        std::this_thread::sleep_for(1s);
        const Memory next = memory_of(service.process_id());
        if (next.rss_mib == now.rss_mib) return next;
        now = next;
    }
    return now;
}

double error_answer_ms(vq::web::test::Client& client) {
    const auto start = Clock::now();
    const auto answer = client.request(verb::get, std::string(unknown_card_target));
    const auto took = Clock::now() - start;
    if (answer.result_int() != 404) fail("the unknown card was answered " + std::to_string(answer.result_int()));
    return std::chrono::duration<double, std::milli>(took).count();
}

void BM_ErrorAnswers(benchmark::State& state) {
    for (auto _ : state) {
        ServiceProcess service(vq::testing::ServiceSettings{.program = service_program});
        if (!service.wait_until_serving()) fail("velna-service did not start: " + service.err());
        const Memory idle = settled_memory(service);
        auto client = vq::web::test::Client::unix_socket(service.socket_path());

        const double first_ms = error_answer_ms(client);
        wait_for_traces(service, 1);
        const Memory after_first = settled_memory(service);

        double later_ms = 0;
        for (int answer = 0; answer < later_answers; ++answer) later_ms += error_answer_ms(client);
        wait_for_traces(service, 1 + later_answers);
        const Memory after_later = settled_memory(service);

        state.SetIterationTime(first_ms / 1000);
        state.counters["first_ms"] = first_ms;
        state.counters["later_ms"] = later_ms / later_answers;
        state.counters["idle_MiB"] = idle.rss_mib;
        state.counters["after_first_MiB"] = after_first.rss_mib;
        state.counters["after_later_MiB"] = after_later.rss_mib;
        state.counters["hwm_MiB"] = after_later.hwm_mib;
    }
}

BENCHMARK(BM_ErrorAnswers)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vq::bench::run_program_benchmarks(argc, argv, service_program); }
