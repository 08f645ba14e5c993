// The memory of the real velna-service program while FPGA images are uploaded to it: six uploads of a
// 255 MiB image on each transport (TCP and the Unix socket) at once, each sent by a curl process of its
// own, as users would send them. Each server takes the bodies that fit its memory for bodies (two of
// that size) and refuses the others with 503; the uploads it takes wait for the first card, which a
// small update holds meanwhile (its erase outlasts the measurement on these emulated cards), so that
// every body taken is held by its handler at the same time.
//
// Reported, from /proc/<pid>/status once the program's resident memory has settled: its peak
// (`hwm_MiB`, VmHWM, over its whole run), what it held before the uploads (`idle_MiB`), the bound that
// the peak must stay within, both servers' memory for bodies plus 100 MiB (`bound_MiB`), and how many
// uploads the servers took and refused (`taken`, `refused`, of 12).
//
// `--service-program=PATH` measures another build of the program (an older one, for a comparison).

#include "bench/process_memory.hpp"
#include "bench/program_benchmark_main.hpp"
#include "service/app/routes/update_routes.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vq::bench::fail;
using vq::bench::Memory;
using vq::bench::memory_of;
using vq::testing::ServiceProcess;

constexpr double mib = 1024.0 * 1024.0;
constexpr std::size_t upload_image_size = std::size_t{255} << 20;
constexpr int uploads_per_transport = 6;
// Each server's memory for bodies holds two uploads of the largest size.
constexpr double bodies_bound_mib = 2.0 * 2.0 * static_cast<double>(vq::upload_body_limit) / mib + 100.0;

std::optional<std::string> service_program;

void write_file(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) fail("cannot write " + path.string());
}

// One curl process that uploads an image to POST /v1/update/fpga and writes the answer's status into
// a file; killed and reaped when it is dropped still running.
class CurlUpload {
public:
    CurlUpload(const ServiceProcess& service, bool unix_socket, const std::filesystem::path& image,
               std::filesystem::path status_file)
        : status_file_(std::move(status_file)) {
        std::vector<std::string> arguments{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                           "-F", R"(metadata={"version": "VQ-8"};type=application/json)",
                                           "-F", "file=@" + image.string()};
        if (unix_socket) {
            arguments.insert(arguments.end(), {"--unix-socket", service.socket_path().string(),
                                               "http://localhost/v1/update/fpga"});
        } else {
            arguments.push_back("http://127.0.0.1:" + std::to_string(service.port()) + "/v1/update/fpga");
        }
        std::vector<char*> argv = vq::testing::null_terminated(arguments);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, status_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int spawned = ::posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) fail("cannot start curl");
    }
    CurlUpload(const CurlUpload&) = delete;
    CurlUpload& operator=(const CurlUpload&) = delete;
    ~CurlUpload() {
        if (!finished()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool finished() {
        if (!done_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) done_ = true;
        return done_;
    }
    // The answer's status once finished.
    std::string status() const { return vq::testing::read_text_file(status_file_); }

private:
    std::filesystem::path status_file_;
    pid_t pid_ = -1;
    bool done_ = false;
};

void BM_SixLargeUploadsOnEachTransport(benchmark::State& state) {
    for (auto _ : state) {
        vq::testing::TemporaryDirectory folder;
        const auto large_image = folder.path() / "large.bit";
        write_file(large_image, vq::testing::bitfile(upload_image_size - vq::testing::bitstream_offset(), 1));
        const auto holding_image = folder.path() / "holding.bit";
        write_file(holding_image, vq::testing::bitfile(64u << 10, 2));

        ServiceProcess service(vq::testing::ServiceSettings{
            .card_settings = "flash_bulk_erase_us 600000000\n",
            .program = service_program,
        });
        if (!service.wait_until_serving()) fail("velna-service did not start: " + service.err());
        const Memory idle = memory_of(service.process_id());

        // Holds the first card, where every update begins, for longer than the measurement lasts.
        CurlUpload holding(service, true, holding_image, folder.path() / "holding.status");
        if (!service.wait_for_output("Erasing flash", 60s)) fail("the holding update did not start");

        std::vector<std::unique_ptr<CurlUpload>> uploads;
        for (int index = 0; index < 2 * uploads_per_transport; ++index) {
            uploads.push_back(std::make_unique<CurlUpload>(service, index % 2 == 1, large_image,
                                                           folder.path() / ("upload" + std::to_string(index))));
        }
        // Settled once the resident memory stays put for 2 s: the bodies taken are whole by then.
        Memory now = memory_of(service.process_id());
        int steady_polls = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 50s;
             steady_polls < 20 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(100ms);
            const Memory next = memory_of(service.process_id());
            steady_polls = std::abs(next.rss_mib - now.rss_mib) < 1.0 ? steady_polls + 1 : 0;
            now = next;
        }
        int taken = 0;
        int refused = 0;
        for (const auto& upload : uploads) {
            if (!upload->finished()) {
                ++taken;
            } else if (upload->status() == "503") {
                ++refused;
            }
        }
        const Memory settled = memory_of(service.process_id());

        state.counters["idle_MiB"] = idle.rss_mib;
        state.counters["rss_MiB"] = settled.rss_mib;
        state.counters["hwm_MiB"] = settled.hwm_mib;
        state.counters["bound_MiB"] = bodies_bound_mib;
        state.counters["within_bound"] = settled.hwm_mib <= bodies_bound_mib ? 1 : 0;
        state.counters["taken"] = taken;
        state.counters["refused"] = refused;
    }
}

BENCHMARK(BM_SixLargeUploadsOnEachTransport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return vq::bench::run_program_benchmarks(argc, argv, service_program); }
