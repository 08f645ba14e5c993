/*
 * Turns the program's arguments into filled-in options, or into an exit code when the program
 * should end at once: 0 after help or version text on `out`, 1 after a parse error on `err`. The
 * parser writes some options straight into the result; the port and the two paths pass through
 * local strings, copied back only once parsing has succeeded.
 */
#include "service/app/command_line.hpp"

#include "service/base/version.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace vq {
namespace {

// Decimal digits only: the parser would otherwise also take "0x50", "010" (octal) or "+80".
std::string check_port(const std::string& text) {
    // The length limit comes before the conversion, so std::stoul never meets a number too large
    // for it: "65536" gets past this test and fails the next, "000080" fails here.
    const bool digits = !text.empty() && text.size() <= 5 &&
                        std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(text) > std::numeric_limits<std::uint16_t>::max()) {
        return "port must be a decimal number from 0 to 65535: " + text;
    }
    // To CLI11, an empty string from a validator means the value is accepted.
    return {};
}

}  // namespace

std::filesystem::path get_home_path() {
    // USERPROFILE counts only when HOME is unset; a HOME set to nothing still wins. With neither,
    // the empty result makes the default log path the relative ".vq/logs".
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* value = std::getenv(name)) return value;
    }
    std::cerr << "Failed to find home directory" << std::endl;
    return {};
}

std::variant<CommandLineOptions, int> parse_command_line(std::span<const char* const> arguments, std::ostream& out,
                                                         std::ostream& err) {
    CommandLineOptions options;
    options.log_path = get_home_path() / ".vq/logs";

    CLI::App parser("", "velna-service");
    // Replaces CLI11's own "-h,--help", which frees -h for the hostname below.
    parser.set_help_flag("--help", "shows help message and exits");
    parser.set_version_flag("-v,--version", std::string(service::get_version()), "prints version information and exits");

    // Filled before the options are added, because capture_default_str copies the current values
    // into the help text.
    std::string port = std::to_string(options.port);
    std::string log_path = options.log_path.string();
    std::string socket_path = options.socket_path.string();
    parser.add_option("-p,--port", port, "specify the port of the service")
        ->type_name("PORT")
        ->check(CLI::Validator(check_port, ""))
        ->capture_default_str();
    parser.add_option("-h,--hostname", options.host, "specify the host of the service")
        ->type_name("HOST")
        ->capture_default_str();
    parser.add_option("--log-level", options.log_level, "specify the log level of the service")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error"}))
        ->capture_default_str();
    parser.add_option("--log-path", log_path, "specify the path of the log files")
        ->type_name("DIR")
        ->capture_default_str();
    parser.add_option("--socket-path", socket_path, "specify the path of the internal api unix socket")
        ->type_name("PATH")
        ->capture_default_str();
    parser.add_option("--socket-group", options.socket_group,
                      "specify the group whose members may use the internal api unix socket")
        ->type_name("GROUP")
        ->capture_default_str();
    // A value such as "--no-systemd=false" is refused.
    parser.add_flag("--no-systemd", options.no_systemd, "Disable systemd logging")->disable_flag_override();

    // Help and version requests derive from ParseError too, so their handlers must stay ahead of
    // its own.
    try {
        parser.parse(static_cast<int>(arguments.size()), arguments.data());
    } catch (const CLI::CallForHelp&) {
        out << parser.help();
        return 0;
    } catch (const CLI::CallForVersion& version) {
        out << version.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& error) {
        err << error.what() << '\n' << parser.help();
        return 1;
    }
    // The text is either the default or has passed check_port, and is read as decimal: "010" gives
    // 10.
    options.port = static_cast<std::uint16_t>(std::stoul(port));
    options.log_path = log_path;
    options.socket_path = socket_path;
    return options;
}

}  // namespace vq
