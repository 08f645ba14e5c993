#pragma once
// The service's command line: its whole configuration.

#include "service/app/unix_socket.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <variant>

namespace vq {

struct CommandLineOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = 8080;
    std::string log_level = "info";
    std::filesystem::path log_path;
    std::filesystem::path socket_path = "/run/velna/velna.sock";
    std::string socket_group{unix_socket::default_socket_group};
    bool no_systemd = false;
};

// HOME, else USERPROFILE (set but empty counts as set); with neither, writes "Failed to find home
// directory" to standard error and returns an empty path.
std::filesystem::path get_home_path();

// Reads the arguments (the program name first). --help and --version write to `out` and give the
// exit status 0; an error writes the parser's message and the whole help text to `err` and gives 1.
std::variant<CommandLineOptions, int> parse_command_line(std::span<const char* const> arguments, std::ostream& out,
                                                         std::ostream& err);

}  // namespace vq
