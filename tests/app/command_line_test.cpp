/*
 * Runs the command line parser on argument lists held in memory and checks what it returns and
 * what it writes. Each test goes through one helper, which supplies the program name and catches
 * both output streams in strings. The outcome is either the parsed options or an exit status, so a
 * test settles which of the two it has before it relies on the values.
 */
#include "service/app/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vq {
namespace {

struct Parsed {
    // Holds the options when the program should go on, or the exit status when parsing has already
    // settled the outcome: 0 after help or version, 1 after an error.
    std::variant<CommandLineOptions, int> result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<const char*> arguments) {
    // The program name goes in front, as in argv, so callers list only what follows it.
    arguments.insert(arguments.begin(), "velna-service");
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(arguments, out, err);
    return {std::move(result), out.str(), err.str()};
}

TEST(CommandLineTest, DefaultsAndGivenValues) {
    const auto defaults = parse({});
    ASSERT_TRUE(std::holds_alternative<CommandLineOptions>(defaults.result)) << defaults.err;
    const auto& plain = std::get<CommandLineOptions>(defaults.result);
    EXPECT_EQ(plain.host, "0.0.0.0");
    EXPECT_EQ(plain.port, 8080);
    EXPECT_EQ(plain.log_level, "info");
    EXPECT_EQ(plain.socket_path, "/run/velna/velna.sock");
    EXPECT_EQ(plain.socket_group, "velna");
    EXPECT_FALSE(plain.no_systemd);

    // Every value here differs from its default, so a flag that was accepted but ignored would
    // show.
    const auto given = parse({"-h", "127.0.0.1", "-p", "9000", "--log-level", "warn", "--log-path", "/var/log/v",
                              "--socket-path", "/tmp/v.sock", "--socket-group", "staff", "--no-systemd"});
    ASSERT_TRUE(std::holds_alternative<CommandLineOptions>(given.result)) << given.err;
    const auto& options = std::get<CommandLineOptions>(given.result);
    EXPECT_EQ(options.host, "127.0.0.1");
    EXPECT_EQ(options.port, 9000);
    EXPECT_EQ(options.log_level, "warn");
    EXPECT_EQ(options.log_path, "/var/log/v");
    EXPECT_EQ(options.socket_path, "/tmp/v.sock");
    EXPECT_EQ(options.socket_group, "staff");
    EXPECT_TRUE(options.no_systemd);
}

// HOME is replaced before parsing, so the expected path does not depend on who runs the test.
TEST(CommandLineTest, DefaultLogPathIsUnderHome) {
    ::setenv("HOME", "/home/user", 1);
    const auto parsed = parse({});
    EXPECT_EQ(std::get<CommandLineOptions>(parsed.result).log_path, "/home/user/.vq/logs");
}

TEST(CommandLineTest, PortsAreDecimalFrom0To65535) {
    // Both ends of the range are accepted, and a leading zero does not mean octal: "080" gives 80.
    for (const auto& [text, port] : std::vector<std::pair<const char*, int>>{{"0", 0}, {"65535", 65535}, {"080", 80}}) {
        const auto parsed = parse({"--port", text});
        ASSERT_TRUE(std::holds_alternative<CommandLineOptions>(parsed.result)) << text << ": " << parsed.err;
        EXPECT_EQ(std::get<CommandLineOptions>(parsed.result).port, port) << text;
    }
}

TEST(CommandLineTest, ErrorsGiveTheMessageThenTheHelpOnStandardErrorAndStatus1) {
    // The ports fail by range (65536 is one too many, twenty nines overflow even 64 bits) or by
    // form, such as a sign, a space, hex or an exponent. A lone "-h" fails because it is the host
    // flag and lacks its value; it does not ask for help.
    const std::vector<std::vector<const char*>> refused{
        {"-p", "65536"}, {"-p", "-1"},         {"-p", "80x"},           {"-p", "abc"},   {"-p", "0x50"},
        {"-p", "+80"},   {"-p", " 80"},        {"-p", ""},              {"-p", "1e3"},   {"-p", "99999999999999999999"},
        {"-p"},          {"-h"},               {"--log-level", "verbose"}, {"--log-level", "critical"},
        {"stray"},       {"--no-systemd=1"},   {"--unknown"},
    };
    for (const auto& arguments : refused) {
        const auto parsed = parse(arguments);
        std::string shown;
        for (const char* argument : arguments) shown += std::string(argument) + " ";
        ASSERT_TRUE(std::holds_alternative<int>(parsed.result)) << shown;
        EXPECT_EQ(std::get<int>(parsed.result), 1) << shown;
        EXPECT_TRUE(parsed.out.empty()) << shown;
        const auto help_at = parsed.err.find("Usage: velna-service");
        ASSERT_NE(help_at, std::string::npos) << shown;
        // A position above 0 proves that some text precedes the usage line.
        EXPECT_GT(help_at, 0u) << "the message comes first: " << shown;
        EXPECT_NE(parsed.err.find("specify the path of the internal api unix socket"), std::string::npos) << shown;
    }
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutputWithStatus0) {
    const auto help = parse({"--help"});
    EXPECT_EQ(std::get<int>(help.result), 0);
    EXPECT_TRUE(help.err.empty());
    for (const char* text : {"shows help message and exits", "prints version information and exits",
                             "specify the port of the service", "specify the host of the service",
                             "specify the log level of the service", "specify the path of the log files",
                             "Disable systemd logging"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    for (const char* flag : {"-v", "--version"}) {
        const auto version = parse({flag});
        EXPECT_EQ(std::get<int>(version.result), 0);
        // Compared whole, so nothing but the number and one newline may be printed.
        EXPECT_EQ(version.out, "1.0.1\n");
    }
}

}  // namespace
}  // namespace vq
