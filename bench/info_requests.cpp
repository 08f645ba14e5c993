// The information route (`GET /v1/info/`) as a polling dashboard sees it: requests per second over TCP
// on 1 and 64 keep-alive connections to the real velna-service program on two emulated cards, once on
// a host where the client library libvelna cannot be found and once where it can. Every answer carries
// the client library's version, which the service looks up anew, so the two figures show what a host
// without the library pays for its absence.
//
// The library is made present by pointing the program's LD_LIBRARY_PATH at this build's libvelna, and
// absent by removing that variable (the program itself has no run path to the library). The check at
// the start fails the run when either host answers another library state than it should.
//
// `--program=PATH` starts another build of velna-service in place of this build's, so that two builds
// compare under one benchmark.

#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

using boost::beast::http::verb;

constexpr std::string_view program_flag = "--program=";
constexpr std::string_view library_not_found = "Unknown (Library not found)";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

class BenchService {
public:
    BenchService(std::optional<std::filesystem::path> program, bool library_present)
        : process_(vq::testing::ServiceSettings{
              .environment = {{"LD_LIBRARY_PATH",
                               library_present ? std::optional<std::string>(VELNA_CLIENT_LIBRARY_DIRECTORY)
                                               : std::nullopt}},
              .program = std::move(program)}) {
        if (!process_.wait_until_serving()) fail("velna-service did not start: " + process_.err());
        auto connection = client();
        const auto answer = connection.request(verb::get, "/v1/info/");
        if (answer.result_int() != 200) fail("/v1/info/ answered " + std::to_string(answer.result_int()));
        const auto info = boost::json::parse(answer.body()).as_object();
        const std::string sdk(info.at("versions").at("sdk").as_string());
        if ((sdk == library_not_found) == library_present) {
            fail("the service with the library " + std::string(library_present ? "present" : "absent") +
                 " reports the SDK version \"" + sdk + "\"");
        }
    }

    vq::web::test::Client client() const { return vq::web::test::Client::tcp(process_.port()); }

private:
    vq::testing::ServiceProcess process_;
};

BenchService* library_absent = nullptr;
BenchService* library_present = nullptr;

void BM_Info(benchmark::State& state, BenchService** service) {
    auto client = (*service)->client();
    for (auto _ : state) {
        const auto answer = client.request(verb::get, "/v1/info/");
        if (answer.result_int() != 200) fail("/v1/info/ answered " + std::to_string(answer.result_int()));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Info, library_absent, &library_absent)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Info, library_present, &library_present)->Threads(1)->Threads(64)->UseRealTime();

// Takes `--program=PATH` out of the arguments.
std::optional<std::filesystem::path> take_program(int& argc, char** argv) {
    std::optional<std::filesystem::path> program;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with(program_flag)) {
            program = std::filesystem::path(argument.substr(program_flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return program;
}

}  // namespace

int main(int argc, char** argv) {
    const auto program = take_program(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchService absent(program, false);
    BenchService present(program, true);
    library_absent = &absent;
    library_present = &present;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
