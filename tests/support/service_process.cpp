/*
 * Starts the service with posix_spawn and follows it through its process id, its output files and
 * HTTP requests. The constructor prepares the folder, arguments, environment and descriptors, and
 * returns without waiting for the service to be ready. The wait methods then share one polling
 * loop, which gives up early when the process ends. The exit status is collected once, by
 * running() or finish(), and kept in exit_status, which later calls consult before they touch the
 * process id again.
 */
#include "tests/support/service_process.hpp"

#include "tests/support/program_launch.hpp"
#include "tests/web/client.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http/verb.hpp>

#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace vq::testing {
namespace {

using namespace std::chrono_literals;

// The response is not examined: a request that completes counts as an answer, and an exception
// means not yet.
template <class Connect>
bool answers(Connect connect) {
    try {
        auto client = connect();
        client.request(boost::beast::http::verb::get, "/v1/");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The line in which the program names the address of its REST API.
constexpr std::string_view listening_line = "Server 'http' listening on ";

}  // namespace

// The folder is declared before these members, so it exists when the defaults use its path, and it
// is destroyed only after the destructor's body has ended the program.
ServiceProcess::ServiceProcess(ServiceSettings settings)
    : tcp_port(settings.port.value_or(0)),
      socket(settings.socket_path.value_or(folder.path() / "run" / "velna.sock")),
      logs(settings.log_directory.value_or(folder.path() / "logs")),
      cards(settings.emulation_directory.value_or(folder.path() / "cards")),
      out_file(folder.path() / "stdout.txt"),
      err_file(folder.path() / "stderr.txt") {
    if (settings.card_settings) {
        std::filesystem::create_directories(cards);
        for (const char* card : {"velna0", "velna1"}) {
            std::ofstream(cards / (std::string(card) + ".settings")) << *settings.card_settings;
        }
    }

    std::vector<std::string> arguments{settings.program.value_or(VELNA_SERVICE_BINARY).string()};
    // These replace the standard options but not the program path, and extra_arguments follow in
    // both cases. The socket path is then not passed on, so the given arguments must lead the
    // program to the same one for the socket waits to succeed.
    if (settings.arguments) {
        arguments.insert(arguments.end(), settings.arguments->begin(), settings.arguments->end());
    } else {
        arguments.insert(arguments.end(), {"-h", "127.0.0.1", "-p", std::to_string(tcp_port.load()), "--socket-path",
                                           socket.string(), "--log-path", logs.string(), "--no-systemd"});
    }
    arguments.insert(arguments.end(), settings.extra_arguments.begin(), settings.extra_arguments.end());

    std::vector<std::pair<std::string, std::optional<std::string>>> changes{
        {"VELNA_EMULATION_DIR", cards.string()}};
    // Appended after the emulation folder, so a test that sets VELNA_EMULATION_DIR itself
    // overrides it; emulation_directory() still tells the earlier path.
    changes.insert(changes.end(), settings.environment.begin(), settings.environment.end());
    std::vector<std::string> environment = environment_with(changes);
    // Both arrays point into the vectors above, which must stay unchanged until the spawn.
    std::vector<char*> argv = null_terminated(arguments);
    std::vector<char*> envp = null_terminated(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (settings.console_through_pipe) {
        // Both streams end up in out_file in this mode; err_file is not created, so err() is
        // empty.
        console_reader = std::make_unique<ConsoleReader>(out_file);
        posix_spawn_file_actions_adddup2(&actions, console_reader->write_end(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, console_reader->write_end(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    const auto directory = settings.working_directory.value_or(folder.path());
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The program starts with the signals it decides on at their default, as from a shell, whatever the
    // test runner ignores (nohup ignores SIGHUP, a shell without job control SIGQUIT, some runners
    // SIGPIPE): otherwise it would keep them ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGPWR, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (console_reader) console_reader->program_started();
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) throw std::runtime_error(std::string("cannot start velna-service: ") + std::strerror(spawned));
}

ServiceProcess::~ServiceProcess() {
    // Once the status is collected the system may give the process id to another process, so it
    // must not be signalled any more.
    if (pid > 0 && !exit_status) {
        ::kill(pid, SIGKILL);
        finish();
    }
}

bool ServiceProcess::running() {
    if (exit_status) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        // waitpid hands out the status only once, so it is kept here for finish().
        exit_status = exit_status_of(status);
        return false;
    }
    return true;
}

template <class Ready>
bool ServiceProcess::wait_while_running(Ready ready, std::chrono::seconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (ready()) return true;
        // Checks once more after the end, because the program may have met the condition between
        // the last check and its exit, for example by printing the awaited text as its final line.
        if (!running()) return ready();
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::uint16_t ServiceProcess::port() const {
    // Zero stands for not known yet; once known, the port is no longer read from the output.
    if (const std::uint16_t known = tcp_port.load(); known != 0) return known;
    const std::string output = out();
    const auto line = output.find(listening_line);
    if (line == std::string::npos) return 0;
    const auto end = output.find('\n', line);
    if (end == std::string::npos) return 0;  // still being written
    // "127.0.0.1:43521" or "[::1]:43521": the port follows the last colon.
    const auto colon = output.rfind(':', end);
    std::uint16_t port = 0;
    const auto [after, error] = std::from_chars(output.data() + colon + 1, output.data() + end, port);
    // The digits must reach exactly to the line's end: "43521" is taken, while "43521 x" or
    // "70000", too large for 16 bits, gives 0.
    if (error != std::errc() || after != output.data() + end) return 0;
    tcp_port.store(port);
    return port;
}

bool ServiceProcess::wait_until_serving(std::chrono::seconds timeout) {
    return wait_while_running(
        [this] {
            // port() comes first, as it stores the number that the TCP client below connects to.
            return port() != 0 && answers([this] { return web::test::Client::unix_socket(socket); }) &&
                   answers([this] { return web::test::Client::tcp(tcp_port.load()); });
        },
        timeout);
}

bool ServiceProcess::wait_until_internal_serving(std::chrono::seconds timeout) {
    return wait_while_running([this] { return answers([this] { return web::test::Client::unix_socket(socket); }); },
                              timeout);
}

bool ServiceProcess::wait_until_tcp_serving(std::chrono::seconds timeout) {
    return wait_while_running(
        [this] { return port() != 0 && answers([this] { return web::test::Client::tcp(tcp_port.load()); }); }, timeout);
}

bool ServiceProcess::wait_for_output(const std::string& text, std::chrono::seconds timeout) {
    return wait_while_running([&] { return out().find(text) != std::string::npos; }, timeout);
}

ServiceExit ServiceProcess::stop() {
    if (running()) ::kill(pid, SIGTERM);
    return finish();
}

ServiceExit ServiceProcess::wait() { return finish(); }

std::optional<ServiceExit> ServiceProcess::wait_for(std::chrono::seconds timeout) {
    // The condition is never true, so the loop ends only with the program or the timeout, and
    // running() tells the two apart.
    if (wait_while_running([] { return false; }, timeout) || running()) return std::nullopt;
    return finish();
}

void ServiceProcess::signal(int number) {
    if (running()) ::kill(pid, number);
}

void ServiceProcess::end_console_reader() {
    if (console_reader) console_reader->end();
}

void ServiceProcess::pause_console_reader() {
    if (console_reader) console_reader->pause();
}

void ServiceProcess::resume_console_reader() {
    if (console_reader) console_reader->resume();
}

ServiceExit ServiceProcess::finish() {
    if (!exit_status) {
        int status = 0;
        // A signal handled by the test process can interrupt the wait, which is then started
        // again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status = exit_status_of(status);
    }
    // The program has written its last: the reader takes what the pipe still holds.
    end_console_reader();
    return {*exit_status, out(), err()};
}

std::string ServiceProcess::out() const { return read_text_file(out_file); }
std::string ServiceProcess::err() const { return read_text_file(err_file); }

}  // namespace vq::testing
