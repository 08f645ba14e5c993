// Whether the pid a request names is the calling process's own, also for a caller in a pid namespace
// of its own, read from the NSpid line of the caller's status.

#include "service/app/routes/calling_process.hpp"

#include "tests/support/emulated_card_fixture.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vq {
namespace {

TEST(CallingProcessTest, TheInnermostPidIsTheLastOfTheNspidLine) {
    struct Case {
        std::string status;
        std::optional<pid_t> innermost;
    };
    const std::vector<Case> cases{
        {"Name:\tclient\nTgid:\t26178\nPid:\t26178\nNSpid:\t26178\t1\nNSpgid:\t26178\t1\n", 1},
        {"NSpid:\t26178\n", 26178},
        {"NSpid:\t900\t77\t3", 3},  // nested namespaces, no newline at the end
        {"Name:\tx\nNSpid:  12   5 \n", 5},
        {"Name:\tx\nPid:\t12\n", std::nullopt},  // a kernel without the line
        {"NSpid:\n", std::nullopt},
        {"NSpid:\t12\tx\n", std::nullopt},
        {"NSpid:\t12\t-1\n", std::nullopt},
        {"NSpid:\t12\t0\n", std::nullopt},
        {"NSpid:\t12\t99999999999\n", std::nullopt},
        {"XNSpid:\t12\t4\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(innermost_pid(c.status), c.innermost) << c.status;
    }
}

// The caller is known by its pid as the service sees it, or by its pid in its own namespace; any other
// pid, the pid of its namespace's parent included, is not its own.
TEST(CallingProcessTest, ACallerNamesItselfByEitherOfItsPids) {
    testing::TemporaryDirectory proc;
    std::filesystem::create_directory(proc.path() / "26178");
    std::ofstream(proc.path() / "26178" / "status") << "Name:\tclient\nNSpid:\t26178\t1\n";
    struct Case {
        pid_t peer;
        std::int64_t named;
        bool itself;
    };
    for (const Case& c : std::vector<Case>{{26178, 26178, true},
                                           {26178, 1, true},
                                           {26178, 2, false},
                                           {26178, 0, false},
                                           {26178, 1 + (std::int64_t{1} << 32), false},
                                           {4242, 4242, true},  // no status needed for its own pid
                                           {4242, 1, false},    // no status to read
                                           {0, 0, false}}) {    // a peer the service cannot see
        EXPECT_EQ(names_itself(c.peer, c.named, proc.path()), c.itself) << c.peer << " naming " << c.named;
    }
    EXPECT_TRUE(names_itself(::getpid(), ::getpid()));
    EXPECT_FALSE(names_itself(::getpid(), ::getppid()));
}

}  // namespace
}  // namespace vq
