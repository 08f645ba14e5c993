/*
 * Starts a program with fork and exec and follows it through its pid, the write end of its input
 * pipe and two output files. The constructor prepares everything in the parent; the child then
 * wires its standard streams, enters its mount namespace, changes user if asked and execs, in that
 * order. exit_status links the later calls: it stays empty until waitpid has reaped the child, and
 * from then on they answer from it, since the pid may belong to another process.
 */
#include "tests/support/client_process.hpp"

#include "tests/support/program_launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vq::testing {
namespace {

using namespace std::chrono_literals;

// In a forked child, before exec: only system calls. The root's mounts are made private first so that
// the bind mount stays in this namespace.
bool show_as_run(const char* run_directory) {
    // The chain stops at the first failing call, which leaves its errno for fail_in_child. The
    // probe passes a null folder and so skips the bind mount.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           (run_directory == nullptr || ::mount(run_directory, "/run", nullptr, MS_BIND, nullptr) == 0);
}

// The reason is taken before a write can change errno. _exit skips the exit handlers and stdio
// buffers copied from the parent, which would otherwise take effect twice.
void fail_in_child(const char* what) {
    const char* reason = std::strerror(errno);
    for (const char* part : {"cannot start the client: ", what, ": ", reason, "\n"}) {
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, part, std::strlen(part));
    }
    ::_exit(127);
}

// In a forked child, before exec: the supplementary groups first, the user last, since each step
// needs the rights that the next one gives up.
bool become(const UserCredentials& user) {
    return ::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setgid(user.gid) == 0 &&
           ::setuid(user.uid) == 0;
}

// fork(), but the child starts a pid namespace of its own as its process 1. The child only makes system
// calls until it execs, as after fork().
pid_t fork_into_own_pid_namespace() {
    // A null stack lets the child go on with its copy of the parent's, as after fork; SIGCHLD lets
    // waitpid reap it in the usual way.
    return static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0));
}

// Numbers the clients' output files, which lie beside the run folder.
std::atomic<int> started{0};

}  // namespace

bool ClientProcess::can_run_clients() {
    const pid_t probe = ::fork();
    if (probe < 0) return false;
    // Tried in a throwaway child, so that this process keeps its own mount namespace.
    if (probe == 0) ::_exit(show_as_run(nullptr) ? 0 : 1);
    int status = 0;
    while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ClientProcess::ClientProcess(const ClientSettings& settings)
    : out_file(settings.run_directory.parent_path() /
               (settings.program.filename().string() + "-" + std::to_string(++started) + ".out")),
      err_file(std::filesystem::path(out_file).replace_extension(".err")) {
    // Built before the fork, argv and envp included, so that the child need not allocate: another
    // thread may hold the heap's lock at that moment.
    std::vector<std::string> environment =
        environment_with({settings.environment.begin(), settings.environment.end()});
    std::vector<std::string> arguments{settings.program.string()};
    arguments.insert(arguments.end(), settings.arguments.begin(), settings.arguments.end());
    std::vector<char*> argv = null_terminated(arguments);
    std::vector<char*> envp = null_terminated(environment);
    const std::string run_directory = settings.run_directory.string();

    int pipe_ends[2];
    // Close-on-exec keeps the write end out of programs started later, where a copy would hold
    // this client's input open after close_input. The dup2 copies below do not carry the flag and
    // survive exec.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the client");
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool opened = out_fd >= 0 && err_fd >= 0;
    child = !opened ? -1 : settings.own_pid_namespace ? fork_into_own_pid_namespace() : ::fork();
    if (child == 0) {
        if (::dup2(pipe_ends[0], STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_fd, STDERR_FILENO) < 0) {
            fail_in_child("dup2");
        }
        // Comes before the change of user, which may give up the right to mount.
        if (!show_as_run(run_directory.c_str())) fail_in_child("a mount namespace with the service's /run");
        if (settings.user && !become(*settings.user)) fail_in_child("the user's credentials");
        ::execve(argv[0], argv.data(), envp.data());
        fail_in_child(argv[0]);
    }
    ::close(pipe_ends[0]);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    input = pipe_ends[1];
    // Covers a failed open as well as a failed fork. The destructor does not run when a
    // constructor throws, so the pipe is closed here.
    if (child < 0) {
        ::close(input);
        throw std::runtime_error("cannot start " + settings.program.string());
    }
}

ClientProcess::~ClientProcess() {
    if (child > 0 && !exit_status) kill();
    close_input();
}

bool ClientProcess::running() {
    if (exit_status) return false;
    int status = 0;
    // Zero means that it still runs; a return of its pid has also reaped it, so the status must be
    // kept now.
    if (::waitpid(child, &status, WNOHANG) == child) {
        exit_status = exit_status_of(status);
        return false;
    }
    return true;
}

bool ClientProcess::wait_for_output(const std::string& text, std::chrono::seconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
        if (out().find(text) != std::string::npos) return true;
        // Looks once more, as the program may have written the text after the first look and then
        // ended.
        if (!running() || std::chrono::steady_clock::now() >= deadline) return out().find(text) != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
}

void ClientProcess::close_input() {
    if (input >= 0) ::close(input);
    input = -1;
}

std::optional<int> ClientProcess::wait(std::chrono::seconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; running();) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return exit_status;
}

int ClientProcess::kill() {
    // A program that has ended but is not yet reaped keeps its pid, so the signal cannot reach
    // another process, and waitpid still gives the program's own status.
    if (!exit_status) {
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status = exit_status_of(status);
    }
    return *exit_status;
}

std::string ClientProcess::out() const { return read_text_file(out_file); }
std::string ClientProcess::err() const { return read_text_file(err_file); }

}  // namespace vq::testing
