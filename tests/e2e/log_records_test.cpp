// What a client sends the service logs as it came, and a line break in it would begin a line that reads as
// a record of the service's own. In the real program's log file, on its console and in its log archive,
// such a line is marked as the further line of the record it belongs to, and a carriage return, which
// would let a terminal write the forged line over the start of its record, shows as an escape.

#include "tests/e2e/log_archive.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"

#include <gmock/gmock.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using ::testing::EndsWith;
using testing::Answer;
using testing::ServiceExit;
using testing::ServiceProcess;
using testing::Transport;

// A record as the service writes it, sent as a cluster member's name after a line break.
const std::string forged_record =
    "[2026-01-01 00:00:00.000] [error] [main.cpp:1] FORGED by a client: card VELNA-f44200 flash erased";

struct LineAfter {
    std::string previous;
    std::string line;
};

// Each line of `text` that holds `what`, with the line before it.
std::vector<LineAfter> lines_holding(const std::string& text, const std::string& what) {
    std::vector<LineAfter> found;
    std::istringstream lines(text);
    std::string previous;
    for (std::string line; std::getline(lines, line); previous = line) {
        if (line.find(what) != std::string::npos) found.push_back({previous, line});
    }
    return found;
}

TEST(LogRecordsTest, AClientsLineBreakBeginsNoRecordInTheFileOnTheConsoleOrInTheArchive) {
    struct Forgery {
        Transport transport;
        std::string line_break;   // as the JSON text of the name writes it
        std::string record_ends;  // how the record's first line ends in the log
    };
    const Forgery forgeries[] = {{Transport::tcp, R"(\n)", "Got Pairing Request to a"},
                                 {Transport::unix_socket, R"(\r\n)", R"(Got Pairing Request to a\r)"}};

    ServiceProcess process;
    ASSERT_TRUE(process.wait_until_serving()) << process.out() << process.err();
    for (const Forgery& forgery : forgeries) {
        const Answer answer = testing::ask(process, forgery.transport, http::verb::post, "/v1/cluster/pair/x",
                                           R"({"name": "a)" + forgery.line_break + forged_record + R"("})");
        EXPECT_EQ(answer.status, 200) << answer.body;
    }
    const Answer archive = testing::ask(process, Transport::tcp, http::verb::get, "/v1/info/logs/");
    ASSERT_EQ(archive.status, 200) << archive.body;
    const ServiceExit exit = process.stop();
    ASSERT_EQ(exit.status, 0) << exit.out << exit.err;

    const std::pair<const char*, std::string> outputs[] = {
        {"velna.log", testing::read_text_file(process.log_directory() / "velna.log")},
        {"console", exit.out},
        {"log archive", testing::archived_log(archive.body)},
    };
    for (const auto& [output, text] : outputs) {
        SCOPED_TRACE(output);
        const std::vector<LineAfter> found = lines_holding(text, "FORGED");
        ASSERT_EQ(found.size(), std::size(forgeries)) << text;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_THAT(found[i].previous, EndsWith(forgeries[i].record_ends)) << text;
            EXPECT_EQ(found[i].line, "    " + forged_record + ", ignoring...") << text;
        }
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vq
