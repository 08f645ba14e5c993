#include "service/app/record_logger.hpp"

#include "service/app/journal_sink.hpp"
#include "tests/support/detached_work.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
namespace {

using namespace std::string_literals;

// Bounds a wait that would hang on a fault; never reached otherwise.
constexpr auto hang_guard = std::chrono::seconds(60);

// A record as the service writes it, which a client puts after a line break in a name it sends.
constexpr std::string_view forged_record = "[2026-01-01 00:00:00.000] [error] [main.cpp:1] FORGED by a client";

TEST(RecordLoggerTest, LineBreaksAreMarkedAndOtherControlsEscaped) {
    const std::string forged(forged_record);
    struct Case {
        const char* what;
        std::string message;
        std::string text;
    };
    const Case cases[] = {
        {"plain text", "Got Pairing Request to a, ignoring...", "Got Pairing Request to a, ignoring..."},
        {"LF", "a\n" + forged, "a\n    " + forged},
        {"CRLF", "a\r\n" + forged, "a\\r\n    " + forged},
        {"CR alone, which a terminal would write the record over", "a\r" + forged, "a\\r" + forged},
        {"a marked line's own blanks", "a\n    " + forged, "a\n        " + forged},
        {"empty lines", "a\n\n" + forged, "a\n    \n    " + forged},
        {"ESC sequences: clear the screen, a line up", "a\x1b[2J\x1b[1A" + forged, "a\\x1b[2J\\x1b[1A" + forged},
        {"other C0 controls and DEL", "\0\a\b\t\v\f\x1f\x7f"s, "\\x00\\x07\\x08\\t\\x0b\\x0c\\x1f\\x7f"},
        {"C1 controls: NEL, CSI", "a\u0085b\u009b2J", "a\\u0085b\\u009b2J"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"bytes of no well-formed character: CSI as Latin-1, an overlong LF, a cut sequence", "a\x9b\xc0\x8a\xe2\x82",
         "a\\x9b\\xc0\\x8a\\xe2\\x82"},
        {"well-formed characters", "Grüße, 5 € 😀", "Grüße, 5 € 😀"},
        {"a stack trace of the service's own, which ends in a line break",
         "Stacktrace of error 3:\n 0# vq::VqError::VqError in velna-service\n 1# main in velna-service\n",
         "Stacktrace of error 3:\n     0# vq::VqError::VqError in velna-service\n     1# main in velna-service"},
        {"a JSON error's context", "1:8: syntax_error\n   {\"name\" 1}\n          ^ expected ':'",
         "1:8: syntax_error\n       {\"name\" 1}\n              ^ expected ':'"},
    };
    for (const Case& c : cases) EXPECT_EQ(record_text(c.message), c.text) << c.what;
}

// The journal as the sink sends to it: each entry kept as its fields.
class TestJournal {
public:
    void send(const std::vector<std::string>& fields) {
        std::lock_guard lock(mutex_);
        entries_.push_back(fields);
    }

    std::vector<std::vector<std::string>> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::string>> entries_;  // guarded by mutex_
};

// Whatever the call site logs, every output of the logger, a clone's included, gets a record whose
// further lines are marked: a file in spdlog's own pattern, which begins each record with its time, and
// the journal's message.
TEST(RecordLoggerTest, EveryOutputGetsTheFurtherLinesOfARecordMarked) {
    std::ostringstream file;
    const auto journal = std::make_shared<TestJournal>();
    auto logger = std::make_shared<RecordLogger>(
        "", spdlog::sinks_init_list{std::make_shared<spdlog::sinks::ostream_sink_mt>(file),
                                    std::make_shared<JournalSink>(
                                        "velna-test", [journal](const auto& fields) { journal->send(fields); },
                                        hang_guard)});
    SPDLOG_LOGGER_INFO(logger, "Got Pairing Request to {}, ignoring...", "a\n" + std::string(forged_record));
    logger->clone("copy")->warn("from {}", "b\r\n" + std::string(forged_record));
    // Its end sends the journal what is still queued.
    ASSERT_TRUE(testing::ends_within(std::move(logger), hang_guard));

    std::vector<std::string> lines;
    std::istringstream text(file.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << file.str();
    EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] Got Pairing Request to a")) << lines[0];
    EXPECT_EQ(lines[1], "    " + std::string(forged_record) + ", ignoring...");
    EXPECT_TRUE(lines[2].starts_with("[")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("] from b\\r")) << lines[2];
    EXPECT_EQ(lines[3], "    " + std::string(forged_record));

    const auto entries = journal->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at(0), "MESSAGE=Got Pairing Request to a\n    " + std::string(forged_record) + ", ignoring...");
    EXPECT_EQ(entries[1].at(0), "MESSAGE=from b\\r\n    " + std::string(forged_record));
}

}  // namespace
}  // namespace vq
