#pragma once
// Runs a call as a user without privileges, on a thread of its own, and hands back what it threw. As
// root only that thread changes its user (the system's call, not the C library's, which would change
// every thread of the process), so that files and sockets the test makes with mode 0000 refuse it as
// they refuse any user; the thread's credentials end with it. Otherwise the test's user has no
// privilege to drop.

#include "tests/support/temporary_group.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <thread>

namespace vq::testing {

inline std::exception_ptr run_unprivileged(const std::function<void()>& call) {
    std::exception_ptr thrown;
    std::thread([&] {
        if (::geteuid() == 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                                 ::syscall(SYS_setresgid, -1, unprivileged_gid, -1) != 0 ||
                                 ::syscall(SYS_setresuid, -1, unprivileged_uid, -1) != 0)) {
            ADD_FAILURE() << "cannot drop this thread's privileges";
            return;
        }
        try {
            call();
        } catch (...) {
            thrown = std::current_exception();
        }
    }).join();
    return thrown;
}

// The message of the error of type E that `call` throws, run as above.
template <class E>
std::string thrown_unprivileged(const std::function<void()>& call) {
    const std::exception_ptr thrown = run_unprivileged(call);
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another error was thrown: " << error.what();
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

}  // namespace vq::testing
