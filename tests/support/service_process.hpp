#pragma once
// The real velna-service program for end-to-end tests: started on a temporary folder that holds its
// emulated cards, its socket and its logs, on 127.0.0.1 port 0, and stopped with SIGTERM. The program
// takes a free port itself and logs which ("Server 'http' listening on 127.0.0.1:<port>"): a port chosen
// here and handed over would be free for anybody to take until the program had bound it.
// Its standard output and standard error are kept apart, or go together into a pipe.

#include "tests/support/console_reader.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::testing {

// Flash timings far below a real part's, for the emulated cards of tests whose subject is not the
// time a flash operation takes: a card settings file's lines.
inline constexpr const char* quick_flash_settings =
    "flash_bulk_erase_us 1000\nflash_sector_erase_us 100\nflash_subsector_erase_us 100\nflash_page_program_us 1\n";

// Every flash operation of the emulated cards done at once, for tests that bound the service's own work:
// a card settings file's lines.
inline constexpr const char* instant_flash_settings =
    "flash_bulk_erase_us 0\nflash_sector_erase_us 0\nflash_subsector_erase_us 0\nflash_page_program_us 0\n";

// Every member has an initializer, so that designated initializers may leave any of them out.
struct ServiceSettings {
    // Port 0 when unset: the program takes a free one, which port() tells.
    std::optional<std::uint16_t> port{};
    // Below the folder when unset: "run/velna.sock", "logs", "cards".
    std::optional<std::filesystem::path> socket_path{};
    std::optional<std::filesystem::path> log_directory{};
    std::optional<std::filesystem::path> emulation_directory{};
    // After the standard arguments (-h 127.0.0.1 -p <port> --socket-path --log-path --no-systemd).
    std::vector<std::string> extra_arguments{};
    // All arguments, in place of the standard ones.
    std::optional<std::vector<std::string>> arguments{};
    // Variables to set, or with no value to remove, in the program's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
    // The program's working directory; the folder when unset.
    std::optional<std::filesystem::path> working_directory{};
    // Written beside both cards that the program makes in an empty emulation folder ("velna0.settings",
    // "velna1.settings") before it starts.
    std::optional<std::string> card_settings{};
    // The program to start, for a benchmark that compares builds; this build's velna-service when unset.
    std::optional<std::filesystem::path> program{};
    // Standard output and standard error both go into one pipe, whose reader copies them into what out()
    // reads until end_console_reader(), as a console piped into `tee` would be.
    bool console_through_pipe = false;
};

struct ServiceExit {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

class ServiceProcess {
public:
    static constexpr std::chrono::seconds start_timeout{120};

    explicit ServiceProcess(ServiceSettings settings = {});
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Kills a program that still runs.
    ~ServiceProcess();

    // Until both servers answer HTTP; false when the program ended first or the time ran out. From then
    // on port() is the program's.
    bool wait_until_serving(std::chrono::seconds timeout = start_timeout);
    // Until the Unix socket server answers (the TCP one may not run).
    bool wait_until_internal_serving(std::chrono::seconds timeout = start_timeout);
    // Until the TCP server answers (the Unix socket one may not run).
    bool wait_until_tcp_serving(std::chrono::seconds timeout = start_timeout);
    // Until the output holds `text`; false when the program ended first or the time ran out.
    bool wait_for_output(const std::string& text, std::chrono::seconds timeout = start_timeout);
    // SIGTERM, then waits for the end.
    ServiceExit stop();
    // Waits for the program to end by itself.
    ServiceExit wait();
    // The same, but only for so long: nothing when it still runs then.
    std::optional<ServiceExit> wait_for(std::chrono::seconds timeout);
    // Sends a signal without waiting.
    void signal(int number);
    // With the console through a pipe: its reader copies what came so far and goes away. What the
    // program writes to its console from then on reaches no one; out() keeps what came before.
    void end_console_reader();
    // With the console through a pipe: its reader stays but reads nothing until resumed (ConsoleReader).
    void pause_console_reader();
    void resume_console_reader();
    bool running();

    std::string out() const;
    std::string err() const;

    pid_t process_id() const noexcept { return pid; }
    // The TCP port given, or the one the program has said it listens on; 0 while it has said nothing.
    std::uint16_t port() const;
    const std::filesystem::path& socket_path() const noexcept { return socket; }
    const std::filesystem::path& log_directory() const noexcept { return logs; }
    const std::filesystem::path& emulation_directory() const noexcept { return cards; }
    const std::filesystem::path& folder_path() const noexcept { return folder.path(); }

private:
    template <class Ready>
    bool wait_while_running(Ready ready, std::chrono::seconds timeout);
    ServiceExit finish();

    TemporaryDirectory folder;
    // Learnt from the output when the program took it, by whichever thread asks first.
    mutable std::atomic<std::uint16_t> tcp_port{0};
    std::filesystem::path socket;
    std::filesystem::path logs;
    std::filesystem::path cards;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    std::unique_ptr<ConsoleReader> console_reader;
    pid_t pid = -1;
    std::optional<int> exit_status;
};

}  // namespace vq::testing
