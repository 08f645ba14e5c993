// A software reset of one card (`POST /v1/control/<serial>/sw-clean`) as a caller sees it: the real
// velna-service program on two emulated cards, asked over its Unix socket. The reset takes every port
// of the card back to its default pages, and the emulated card checks each DMA slot and producer index
// that its stream commands take up against the pin table, so the figure shows what the emulator's pin
// lookups cost next to the service's own work.

#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using boost::beast::http::verb;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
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
    }

    vq::web::test::Client client() const { return vq::web::test::Client::unix_socket(process_.socket_path()); }
    const std::string& serial() const { return serial_; }

private:
    vq::testing::ServiceProcess process_;
    std::string serial_;
};

BenchService* bench_service = nullptr;

void BM_SoftwareReset(benchmark::State& state) {
    auto client = bench_service->client();
    const std::string target = "/v1/control/" + bench_service->serial() + "/sw-clean";
    for (auto _ : state) {
        const auto answer = client.request(verb::post, target);
        if (answer.result_int() / 100 != 2) {
            fail("the service answered " + std::to_string(answer.result_int()) + ": " + answer.body());
        }
    }
}

BENCHMARK(BM_SoftwareReset)->Unit(benchmark::kMillisecond)->UseRealTime();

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
