/*
 * Checks how a thrown exception becomes an HTTP answer and log lines. A test throws, calls the
 * error callback inside the catch block, and then reads both the answer and what a replaced
 * default logger kept. Errors with a stack trace give two lines: the error line at once, and the
 * trace later from a separate naming thread, tied together by a number. Tests therefore wait for
 * the named traces before they read the log or put another logger in place. Further tests hold the
 * naming back, to check that answers do not wait for it and that log captures do.
 */
#include "service/api/error_handling.hpp"

#include "service/api/application_errors.hpp"
#include "service/api/request_body.hpp"
#include "service/base/trace_naming.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/naming_thread_hold.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// For waits that end at once unless the code under test is at fault.
constexpr auto hang_guard = std::chrono::seconds(20);

// The target type for the bodies that the tests read; its one described key makes any other key
// unknown.
struct RegisterReadRequest {
    std::uint8_t size{};
};
BOOST_DESCRIBE_STRUCT(RegisterReadRequest, (), (size))

// Routes the default logger into a ring buffer for one test.
class ErrorHandlingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so that TearDown can put it back: the default logger is shared by the whole
        // process, and later tests would otherwise log into this test's sink.
        previous_ = spdlog::default_logger();
        use_fresh_log();
    }
    // The traces of the test's errors are logged in its own log, not in the next one.
    void TearDown() override {
        EXPECT_TRUE(wait_for_named_traces(hang_guard));
        spdlog::set_default_logger(previous_);
    }

    // The ring buffer drops its oldest line when full, so the capacity must cover every line a
    // test counts. The default of 16 is ample for one error and its trace.
    void use_fresh_log(std::size_t capacity = 16) {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity);
        // Level, a bar and the message, with an empty line ending, so that a line can be compared
        // whole, as in "error|" followed by the text.
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v", spdlog::pattern_time_type::local, ""));
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
    }

    std::vector<std::string> log_lines() { return sink_->last_formatted(); }

    // Runs the thrower and returns the callback's answer for what it threw. If nothing is thrown,
    // the test is marked as failed, and the answer for a null exception lets the caller carry on.
    template <class F>
    ErrorResponse answer_for(F&& thrower) {
        try {
            thrower();
        } catch (...) {
            // Called within the catch block because the exception is not passed along: the
            // callback can find it only while it is being handled.
            return error_handling_callback();
        }
        ADD_FAILURE() << "nothing thrown";
        return error_handling_callback(nullptr);
    }

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The number at the end of an error line whose trace follows: "... (error 17)".
std::optional<std::uint64_t> error_number(const std::string& line) {
    // Anchored at the end of the line, so that a similar text inside an error's detail is not
    // taken for its number. Static, so the pattern is compiled once.
    static const std::regex numbered(R"( \(error ([0-9]+)\)$)");
    std::smatch match;
    // A line without a number is a valid result, not a failure: errors logged without a trace have
    // none.
    if (!std::regex_search(line, match, numbered)) return std::nullopt;
    return std::stoull(match[1].str());
}

// Has no std::exception base, so there is no what() to take a detail from; the answer must fall
// back to a fixed text.
struct NotAStandardException {};

// One thrower with the problem it must produce. The flag tells whether a trace line must follow
// the error line, which also decides whether the error line ends in a number.
struct ClassificationCase {
    std::string name;
    std::function<void()> thrower;
    ProblemDetail problem;
    bool stacktrace_logged;
};

TEST_F(ErrorHandlingTest, EachKindOfExceptionGetsItsProblemAndStatus) {
    // In the table below, the errors that link to the documentation are the ones logged with a
    // trace; those that link to support are logged without one.
    const std::string docs(problem_documentation_link);
    const std::string support(support_link);
    // In the unknown key case, position 1:12 is the S of "Size": the eleven characters before it
    // are {"size":2, and a quote. The caret line adds the three spaces of indent, so the caret
    // stands in column 15. The instances of the two unknown standard errors hold mangled type
    // names, where 13 and 16 are the lengths of runtime_error and invalid_argument; they depend on
    // the ABI the test is built for.
    const std::vector<ClassificationCase> cases = {
        {"service error", [] { throw StreamNotFoundError("No streams registered for pid 7 on VELNA-0a0b0c"); },
         {"urn:problem-type:VQ:StreamError", docs, "No matching streams", 404,
          "No streams registered for pid 7 on VELNA-0a0b0c", "urn:error-class:StreamError"},
         true},
        {"invalid qsfp", [] { throw InvalidQsfpError("Invalid qsfp port: '8'"); },
         {"urn:problem-type:VQ:InvalidQsfpError", docs, "Invalid Qsfp Port", 400, "Invalid qsfp port: '8'",
          "urn:error-class:InvalidQsfpError"},
         true},
        {"calibration", [] { throw CalibrationError("lanes did not lock"); },
         {"urn:problem-type:VQ:CalibrationError", docs, "Calibration error", 500, "lanes did not lock",
          "urn:error-class:CalibrationError"},
         true},
        {"unknown region", [] { throw UnknownRegionError(); },
         {"urn:problem-type:VQ:NotFound", docs, "Unknown region", 404, "Unknown region", "urn:error-class:NotFound"},
         true},
        {"empty body", [] { read_json_body<RegisterReadRequest>(""); },
         {"urn:problem-type:VQ:JsonError", docs, "Json Error", 400, "Error in parsing json: index 0: no_read_input",
          "urn:error-class:JsonError"},
         true},
        {"unknown key", [] { read_json_body<RegisterReadRequest>(R"({"size":2,"Size":3})"); },
         {"urn:problem-type:VQ:JsonError", docs, "Json Error", 400,
          "Error in parsing json: 1:12: unknown_key\n"
          "   {\"size\":2,\"Size\":3}\n"
          "              ^",
          "urn:error-class:JsonError"},
         true},
        {"out of range", [] { throw std::out_of_range("Index out of range for descriptor memory"); },
         {"urn:problem-type:VQ:out-of-range", support, "Unknown out of range error", 404,
          "Index out of range for descriptor memory", "urn:error-class:out-of-range"},
         false},
        {"runtime error", [] { throw std::runtime_error("Failed to open zip file for reading"); },
         {"urn:problem-type:VQ:unknown-error", support, "Unknown error", 500, "Failed to open zip file for reading",
          "urn:error-class:St13runtime_error"},
         false},
        {"invalid argument", [] { throw std::invalid_argument("pidfd_open failed"); },
         {"urn:problem-type:VQ:unknown-error", support, "Unknown error", 500, "pidfd_open failed",
          "urn:error-class:St16invalid_argument"},
         false},
        {"not a standard exception", [] { throw NotAStandardException{}; },
         {"urn:problem-type:VQ:unknown-error", support, "Unknown error", 500, "Unknown Exception",
          "urn:error-class:unknown"},
         false},
        {"an int", [] { throw 42; },
         {"urn:problem-type:VQ:unknown-error", support, "Unknown error", 500, "Unknown Exception",
          "urn:error-class:unknown"},
         false},
    };
    for (const ClassificationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so that the line count further down covers this case alone.
        use_fresh_log();
        const ErrorResponse response = answer_for(c.thrower);
        const ProblemDetail& expected = c.problem;
        EXPECT_EQ(response.status, expected.status);
        EXPECT_EQ(response.body.content_type(), "application/json");
        Error sent{};
        const std::string body = response.body.dump();
        // The reader returns an error that is true on failure, so false means that the body was
        // parsed. Reading it back checks the fields by value, while a later test fixes the exact
        // text and key order.
        ASSERT_FALSE(json::read_json(sent, body)) << body;
        EXPECT_EQ(sent.problem.type, expected.type);
        EXPECT_EQ(sent.problem.href, expected.href);
        EXPECT_EQ(sent.problem.title, expected.title);
        EXPECT_EQ(sent.problem.status, expected.status);
        EXPECT_EQ(sent.problem.detail, expected.detail);
        EXPECT_EQ(sent.problem.instance, expected.instance);

        // The trace is logged from another thread after the answer is made; without the wait, the
        // count could be one line where two are due.
        ASSERT_TRUE(wait_for_named_traces(hang_guard));
        const std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), c.stacktrace_logged ? 2u : 1u);
        // The same text for both kinds of error. For one with a trace, the number is added at the
        // end.
        const std::string error_line = fmt::format("error|{} [{}] - {}: {}", expected.type, expected.status,
                                                   expected.title, expected.detail);
        if (!c.stacktrace_logged) {
            EXPECT_EQ(lines[0], error_line);
        } else {
            // The error line and its trace carry the same number.
            const std::optional<std::uint64_t> number = error_number(lines[0]);
            ASSERT_TRUE(number) << lines[0];
            EXPECT_EQ(lines[0], fmt::format("{} (error {})", error_line, *number));
            EXPECT_TRUE(lines[1].starts_with(fmt::format("error|Stacktrace of error {}:\n", *number))) << lines[1];
            // The trace must lead back to the code that threw: the lambda in the table belongs to
            // this test's body, whose name is part of its own.
            EXPECT_NE(lines[1].find("ErrorHandlingTest_EachKindOfExceptionGetsItsProblemAndStatus_Test::TestBody()"),
                      std::string::npos)
                << lines[1];
        }
    }
}

// Holds each stack trace line ("Stacktrace of error N:") until released, as a naming of the trace that takes long would: the
// answer must not wait for it.
class HoldingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes a shared future so that the sink can wait on it for more than one line; once the
    // promise is set, later waits return at once.
    explicit HoldingSink(std::shared_future<void> released) : released_(std::move(released)) {}

    std::vector<std::string> lines() {
        // The mutex is the base class's, which is also held while a line is written. This call
        // therefore blocks while a trace is being held, and must come after the release.
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const std::string text(message.payload.data(), message.payload.size());
        // Bounded, so that a test that never releases it still ends.
        if (text.starts_with("Stacktrace")) released_.wait_for(hang_guard);
        // Stores the bare message without the level or a pattern, so lines from this sink do not
        // begin with "error|" as those of the ring buffer do.
        lines_.push_back(text);
    }
    void flush_() override {}

private:
    std::shared_future<void> released_;
    std::vector<std::string> lines_;
};

TEST_F(ErrorHandlingTest, TheAnswerDoesNotWaitForItsStackTrace) {
    std::promise<void> release;
    const auto sink = std::make_shared<HoldingSink>(release.get_future().share());
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("holding", sink));
    // Answered on a thread of its own, so that this one can time the answer and release the sink
    // even if the answer is stuck behind the trace.
    auto answer = std::async(std::launch::async, [this] {
        return answer_for([] { throw StreamNotFoundError("No streams registered for pid 7 on VELNA-0a0b0c"); });
    });
    // Only recorded here and checked after the release: the trace must be let go whatever the
    // outcome, or the threads waiting on it would stay blocked for the length of the guard.
    const bool answered_while_held = answer.wait_for(hang_guard) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered_while_held);
    EXPECT_EQ(answer.get().status, 404);

    // The trace is logged all the same, after the error's own line, naming the functions it went through.
    ASSERT_TRUE(wait_for_named_traces(hang_guard));
    const std::vector<std::string> lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("urn:problem-type:VQ:StreamError [404]")) << lines[0];
    const std::optional<std::uint64_t> number = error_number(lines[0]);
    ASSERT_TRUE(number) << lines[0];
    // Frame 0 is the constructor of the error's base class, which shows that the trace is taken
    // when the error is constructed and not when it is answered.
    EXPECT_TRUE(lines[1].starts_with(fmt::format("Stacktrace of error {}:\n 0# vq::VqError::VqError(", *number)))
        << lines[1];
    EXPECT_NE(lines[1].find("ErrorHandlingTest_TheAnswerDoesNotWaitForItsStackTrace_Test::TestBody()"),
              std::string::npos)
        << lines[1];
}

// Errors answered at once on many threads log their lines in any order, and their traces later, from the
// naming thread: each trace carries the number of the one error line it explains, logged before it.
TEST_F(ErrorHandlingTest, EachTraceCarriesTheNumberOfItsErrorLine) {
    constexpr int errors = 20;
    // Twenty errors with a trace each make 40 lines; the default capacity would drop the first 24.
    use_fresh_log(2 * errors);
    // Lets no thread throw until all twenty are running, so that their errors overlap as much as
    // possible.
    std::latch start(errors);
    std::vector<std::thread> threads;
    for (int index = 0; index < errors; ++index) {
        threads.emplace_back([this, index, &start] {
            start.arrive_and_wait();
            const ErrorResponse answer = answer_for([index] {
                throw StreamNotFoundError(fmt::format("No streams registered for pid {} on VELNA-0a0b0c", index));
            });
            EXPECT_EQ(answer.status, 404);
        });
    }
    // Joined first, so that every error has been answered before the wait for the traces begins; a
    // trace handed over after the wait would be missed.
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(wait_for_named_traces(hang_guard));

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u * errors);
    // Requires the first frame right after the heading, so a trace without any frames does not
    // match and fails below as an error line without a number.
    const std::regex trace_line(R"(^error\|Stacktrace of error ([0-9]+):\n 0# )");
    std::map<std::uint64_t, std::size_t> error_lines;  // number → where its line is
    std::set<std::uint64_t> traced;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        std::smatch match;
        if (std::regex_search(line, match, trace_line)) {
            const std::uint64_t number = std::stoull(match[1].str());
            // Lines are visited in the order they were logged, so a number not yet in the map
            // means that the trace came before its error line.
            EXPECT_TRUE(error_lines.contains(number)) << "a trace before its error line, or of no error: " << line;
            EXPECT_TRUE(traced.insert(number).second) << "a second trace of one error: " << line;
            continue;
        }
        const std::optional<std::uint64_t> number = error_number(line);
        ASSERT_TRUE(number) << "an error line without the number of its trace: " << line;
        EXPECT_TRUE(line.starts_with("error|urn:problem-type:VQ:StreamError [404] - No matching streams: No streams "
                                     "registered for pid "))
            << line;
        EXPECT_TRUE(error_lines.emplace(*number, at).second) << "a number given twice: " << line;
    }
    // Each of the 40 lines went into one of the two sets and repeats were refused, so twenty in
    // each, with every trace's number known, pairs them one to one.
    EXPECT_EQ(error_lines.size(), std::size_t{errors});
    EXPECT_EQ(traced.size(), std::size_t{errors});
}

// The naming thread logs a trace through the log in place once the trace is named: a capture of the log
// starts and ends only once the traces given before are logged. Were they named still, they would be
// logged in the wrong capture (a later test's), or through a logger freed when its capture ended.
TEST(ErrorLogCapture, EndsOnlyOnceTheTracesOfItsErrorsAreLogged) {
    const testing::LogCapture after;
    // Optional, so that the capture can be ended in the middle of the test with reset().
    std::optional<testing::LogCapture> during(std::in_place);
    testing::NamingThreadHold hold;
    try {
        throw StreamNotFoundError("No streams registered for pid 7 on VELNA-0a0b0c");
    } catch (...) {
        EXPECT_EQ(error_handling_callback().status, 404);
    }
    // With the naming thread held, the error line is there but its trace is not: this proves that
    // the trace is still pending when the capture is about to end.
    EXPECT_THAT(during->lines(), ElementsAre(StartsWith("error urn:problem-type:VQ:StreamError [404]")));
    // Released before the reset, since the end of the capture waits for the trace and could not
    // get it from a held thread.
    hold.release();
    during.reset();
    // A wait of zero only asks whether the traces are done already. The longer wait after it gives
    // a late trace time to arrive, so that the check of the outer log means something.
    EXPECT_TRUE(wait_for_named_traces(std::chrono::milliseconds(0)))
        << "the capture ended with the trace of its error still waiting to be named";
    ASSERT_TRUE(wait_for_named_traces(hang_guard));
    EXPECT_THAT(after.lines(), Not(Contains(HasSubstr("Stacktrace")))) << "a trace logged after its capture ended";
}

TEST(ErrorLogCapture, StartsOnlyOnceTheTracesGivenBeforeAreLogged) {
    const testing::LogCapture before;
    testing::NamingThreadHold hold;
    try {
        throw StreamNotFoundError("No streams registered for pid 7 on VELNA-0a0b0c");
    } catch (...) {
        EXPECT_EQ(error_handling_callback().status, 404);
    }
    // Released just before the next capture is made, which must itself wait for the trace. The
    // trace then goes to the earlier log, which is still in place.
    hold.release();
    {
        // Small, to be quick to make: it starts while the earlier trace is being named.
        const testing::LogCapture later(spdlog::level::debug, 16);
        EXPECT_TRUE(wait_for_named_traces(std::chrono::milliseconds(0)))
            << "the capture started with the trace of an earlier error still waiting to be named";
        ASSERT_TRUE(wait_for_named_traces(hang_guard));
        EXPECT_THAT(later.lines(), IsEmpty()) << "an earlier error's trace logged in a later capture";
    }
    EXPECT_THAT(before.lines(), ElementsAre(StartsWith("error urn:problem-type:VQ:StreamError [404]"),
                                            StartsWith("error Stacktrace of error ")));
}

TEST_F(ErrorHandlingTest, TheBodyAlwaysCarriesTheSixProblemKeysInOrder) {
    // The quotes in the message check that the detail is escaped in the JSON text.
    const ErrorResponse response = answer_for([] { throw std::out_of_range("no \"such\" port"); });
    EXPECT_EQ(response.body.dump(),
              R"({"problem":{"type":"urn:problem-type:VQ:out-of-range","href":")" + std::string(support_link) +
                  R"(","title":"Unknown out of range error","status":404,"detail":"no \"such\" port",)"
                  R"("instance":"urn:error-class:out-of-range"}})");

    // Without an exception in flight (a misused hook) the answer is still a problem detail.
    const ErrorResponse none = error_handling_callback(nullptr);
    EXPECT_EQ(none.status, 500);
    EXPECT_NE(none.body.dump().find("Unknown Exception"), std::string::npos);
}

TEST(ApplicationErrors, JsonErrorsTellReadingFromWriting) {
    // The input is eight characters long, so index 8 is its end, where a comma or a brace was
    // still due.
    const JsonError read_error(R"({"pid":5)", json::ErrorContext{json::ErrorCode::expected_comma, 8, {}}, 400);
    EXPECT_STREQ(read_error.what(), "Error in parsing json: index 8: expected_comma");
    EXPECT_EQ(read_error.get_status(), 400);

    const JsonError write_error(std::unexpected(json::ErrorContext{json::ErrorCode::syntax_error, 0, "bad float"}), 500);
    EXPECT_STREQ(write_error.what(), "Error in serializing json: syntax_error bad float");
    EXPECT_EQ(write_error.get_status(), 500);
    // A result that holds a value has no error to describe, so the message ends after its prefix.
    EXPECT_STREQ(JsonError(std::expected<std::string, json::ErrorContext>("{}"), 500).what(),
                 "Error in serializing json: ");

    // A body read without error is handed on as read.
    EXPECT_EQ(read_json_body<RegisterReadRequest>(R"({"size":2} and more)").size, 2);
}

}  // namespace
}  // namespace vq
