#pragma once
// A forked child process that does nothing until it is killed: a client application whose death the
// service has to notice.

#include <sys/types.h>

namespace vq::testing {

class ChildProcess {
public:
    ChildProcess();
    // Kills the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return child; }
    // Ends the child as a crash would; it stays a zombie, and its pid taken, until reaped.
    void kill();
    void reap();

private:
    pid_t child;
    bool reaped = false;
};

// The number of descriptors this process holds open.
int open_descriptor_count();

}  // namespace vq::testing
