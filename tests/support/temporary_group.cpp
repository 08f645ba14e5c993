#include "tests/support/temporary_group.hpp"

#include "tests/support/program_launch.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vq::testing {
namespace {

// groupadd and groupdel answer 10 when another program holds the group file's lock at that moment,
// which tests running side by side do.
constexpr int group_file_busy = 10;

int run(std::vector<std::string> arguments) {
    std::vector<char*> argv = null_terminated(arguments);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status_of(status);
}

// Tries again while the group file is busy, for up to about ten seconds.
int run_while_busy(const std::vector<std::string>& arguments) {
    int status = group_file_busy;
    for (int attempt = 0; attempt < 100 && status == group_file_busy; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = run(arguments);
    }
    return status;
}

std::atomic<int> made{0};

}  // namespace

TemporaryGroup::TemporaryGroup()
    : group_name("velnat" + std::to_string(::getpid()) + "-" + std::to_string(++made)) {
    if (const int status = run_while_busy({"/usr/sbin/groupadd", group_name}); status != 0) {
        throw std::runtime_error("groupadd " + group_name + " answered " + std::to_string(status));
    }
    const group* entry = ::getgrnam(group_name.c_str());
    if (entry == nullptr) {
        run_while_busy({"/usr/sbin/groupdel", group_name});
        throw std::runtime_error("group " + group_name + " was added but cannot be found");
    }
    group_id = entry->gr_gid;
}

TemporaryGroup::~TemporaryGroup() { run_while_busy({"/usr/sbin/groupdel", group_name}); }

}  // namespace vq::testing
