#pragma once
// The main of a benchmark that measures the real program from outside: Google Benchmark's own flags,
// and --service-program=PATH to measure another build of the program (an older one, for a before and
// after figure) in place of this build's.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

namespace vq::bench {

// Takes --service-program=PATH out of the arguments into `service_program`, then runs the benchmarks.
inline int run_program_benchmarks(int argc, char** argv, std::optional<std::string>& service_program) {
    constexpr std::string_view program_flag = "--service-program=";
    int kept = 1;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument.starts_with(program_flag)) {
            service_program = std::string(argument.substr(program_flag.size()));
        } else {
            argv[kept++] = argv[index];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vq::bench
