#pragma once
// A client program of the end-to-end tests, run as an application runs beside the service. The client
// libraries talk to the service at a fixed socket path under /run; the program runs in a mount
// namespace of its own in which /run is the test service's run folder, so that path reaches the
// test's service and nothing of the host's /run is touched. Its standard input is a pipe the test
// closes; its standard output and standard error are kept apart. It may run as another user, and in a
// pid namespace of its own, as in a container, where it is process 1.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::testing {

// Who the program runs as.
struct UserCredentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups{};  // supplementary groups
};

struct ClientSettings {
    std::filesystem::path program;
    std::vector<std::string> arguments{};
    // Shown to the program as /run.
    std::filesystem::path run_directory;
    // Variables to set in the program's environment, on top of the test's own.
    std::vector<std::pair<std::string, std::string>> environment{};
    // Root's when unset.
    std::optional<UserCredentials> user{};
    // Whether the program runs in a new pid namespace (as process 1 there).
    bool own_pid_namespace = false;
};

class ClientProcess {
public:
    // Generous: only a guard against a hang, never a bound the test relies on; short enough that a hang
    // fails the test with its output before the test's own time runs out.
    static constexpr std::chrono::seconds hang_guard{120};

    // Whether this process may give a child a mount namespace of its own (it needs CAP_SYS_ADMIN).
    static bool can_run_clients();

    explicit ClientProcess(const ClientSettings& settings);
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    // Kills a program that still runs and reaps it.
    ~ClientProcess();

    // As this process sees it, also when the program has a pid namespace of its own.
    pid_t pid() const noexcept { return child; }
    // Until the standard output holds `text`; false when the program ended first or the guard ran out.
    bool wait_for_output(const std::string& text, std::chrono::seconds timeout = hang_guard);
    // Closes the program's standard input.
    void close_input();
    // The exit status, or 128 + the signal that ended it; none when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::seconds timeout = hang_guard);
    // SIGKILL, and the program reaped.
    int kill();

    std::string out() const;
    std::string err() const;

private:
    bool running();

    std::filesystem::path out_file;
    std::filesystem::path err_file;
    pid_t child = -1;
    int input = -1;
    std::optional<int> exit_status;
};

}  // namespace vq::testing
