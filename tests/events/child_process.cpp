/*
 * Forks an idle child and ends it in two steps, SIGKILL and then waitpid, so that a test can stop
 * between death and reaping.
 */
#include "tests/events/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace vq::testing {

ChildProcess::ChildProcess() : child(::fork()) {
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // pause() returns after a handled signal; the loop keeps the child from running on into
        // the test's code.
        for (;;) ::pause();
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped) {
        kill();
        reap();
    }
}

void ChildProcess::kill() { ::kill(child, SIGKILL); }

void ChildProcess::reap() {
    ::waitpid(child, nullptr, 0);
    // Keeps the destructor from signalling a pid that may by then belong to another process.
    reaped = true;
}

int open_descriptor_count() {
    // The listing's own descriptor is counted each time alike.
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator()));
}

}  // namespace vq::testing
