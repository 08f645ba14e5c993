#pragma once
// The resident memory of another process, as the kernel accounts it, for the benchmarks that measure
// the real program from outside.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vq::bench {

// A benchmark whose set-up fails has nothing to measure: it says why and stops.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

struct Memory {
    double rss_mib = 0;
    double hwm_mib = 0;
};

// VmRSS and VmHWM of the process, in MiB.
inline Memory memory_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    Memory memory;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        double kib = 0;
        fields >> key >> kib;
        if (key == "VmRSS:") memory.rss_mib = kib / 1024;
        if (key == "VmHWM:") memory.hwm_mib = kib / 1024;
    }
    if (memory.rss_mib == 0) fail("cannot read the memory of process " + std::to_string(pid));
    return memory;
}

}  // namespace vq::bench
