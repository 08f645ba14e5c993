#include "service/base/error.hpp"
#include "service/base/request_wait.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

class RegisterLikeError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::RegisterError; }
    std::string get_error_title() const override { return "Register error"; }
};

class OutOfRangeTypeError : public VqError {
public:
    OutOfRangeTypeError(std::string message, int type) : VqError(std::move(message)), type_(type) {}
    ErrorType get_error_type() const override { return static_cast<ErrorType>(type_); }

private:
    int type_;
};

class NamedInstanceError : public VqError {
public:
    using VqError::VqError;
    ErrorType get_error_type() const override { return ErrorType::UnknownDevice; }
    std::string get_error_title() const override { return "Unknown device"; }
    int get_status() const override { return 404; }
    std::string get_instance() const override { return "urn:serial:VELNA-0a0b0c"; }
};

struct ProblemCase {
    std::string name;
    std::shared_ptr<VqError> error;
    ProblemDetail expected;
};

TEST(VqErrorTest, ConvertsToProblemDetailThroughItsOverrides) {
    const std::vector<ProblemCase> cases = {
        {"base", std::make_shared<VqError>("plain"),
         {"urn:problem-type:VQ:Unknown", "", "Unknown error", 500, "plain", "urn:error-class:Unknown"}},
        {"register", std::make_shared<RegisterLikeError>("bad read"),
         {"urn:problem-type:VQ:RegisterError", "", "Register error", 500, "bad read", "urn:error-class:RegisterError"}},
        {"stream not found", std::make_shared<StreamNotFoundError>("no streams"),
         {"urn:problem-type:VQ:StreamError", "", "No matching streams", 404, "no streams",
          "urn:error-class:StreamError"}},
        {"busy card", std::make_shared<CardBusyError>("card VELNA-0a0b0c is busy: FPGA update in progress"),
         {"urn:problem-type:VQ:CardBusy", "", "Card busy", 503, "card VELNA-0a0b0c is busy: FPGA update in progress",
          "urn:error-class:CardBusy"}},
        {"stopping", std::make_shared<ServiceStoppingError>(),
         {"urn:problem-type:VQ:ServiceStopping", "", "Service stopping", 503, "the service is stopping",
          "urn:error-class:ServiceStopping"}},
        {"type above range", std::make_shared<OutOfRangeTypeError>("x", 19),
         {"urn:problem-type:VQ:", "", "Unknown error", 500, "x", "urn:error-class:"}},
        {"negative type", std::make_shared<OutOfRangeTypeError>("y", -1),
         {"urn:problem-type:VQ:", "", "Unknown error", 500, "y", "urn:error-class:"}},
        {"own instance", std::make_shared<NamedInstanceError>("no card"),
         {"urn:problem-type:VQ:UnknownDevice", "", "Unknown device", 404, "no card", "urn:serial:VELNA-0a0b0c"}},
    };
    std::string first_href;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProblemDetail problem = c.error->to_problem();
        EXPECT_EQ(problem.type, c.expected.type);
        EXPECT_EQ(problem.title, c.expected.title);
        EXPECT_EQ(problem.status, c.expected.status);
        EXPECT_EQ(problem.detail, c.expected.detail);
        EXPECT_EQ(problem.instance, c.expected.instance);
        EXPECT_FALSE(problem.href.empty());
        if (first_href.empty()) first_href = problem.href;
        EXPECT_EQ(problem.href, first_href);
    }
}

TEST(VqErrorTest, WhatIsTheMessageAndTheTraceNamesTheThrower) {
    try {
        throw StreamNotFoundError("exactly this text");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "exactly this text");
        const auto& error = dynamic_cast<const VqError&>(e);
        EXPECT_GT(error.stacktrace.size(), 0u);
        EXPECT_NE(to_string(error.stacktrace).find("error_test.cpp"), std::string::npos);
    }
}

// Serving threads come and go; naming a trace on each must not leave a copy of the program's debug
// information mapped per thread (libbacktrace never frees what it maps).
TEST(VqErrorTest, TracesNamedOnManyThreadsShareOneMappingOfTheProgram) {
    const auto program_mappings = [] {
        const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
        std::ifstream maps("/proc/self/maps");
        int count = 0;
        for (std::string line; std::getline(maps, line);) count += line.ends_with(" " + program) ? 1 : 0;
        return count;
    };
    // The thrower's own frame may be inlined into the thread's in an optimised build; the constructor
    // that takes the trace is the library's own function in every build. Its file and line show that
    // the trace was named from the program's debug information.
    const auto name_a_trace = [] {
        try {
            throw StreamNotFoundError("on a thread of its own");
        } catch (const VqError& error) {
            const std::string named = to_string(error.stacktrace);
            EXPECT_NE(named.find("service/base/error.cpp:"), std::string::npos) << named;
        }
    };
    std::thread(name_a_trace).join();
    const int after_one = program_mappings();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(name_a_trace);
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) std::thread(name_a_trace).join();
    EXPECT_EQ(program_mappings(), after_one);
}

TEST(VqErrorTest, ErrorTypeNamesFollowTheEnumerators) {
    EXPECT_EQ(enum_name(ErrorType::Unknown), "Unknown");
    EXPECT_EQ(enum_name(ErrorType::I2CError), "I2CError");
    EXPECT_EQ(enum_name(ErrorType::ServiceStopping), "ServiceStopping");
    EXPECT_EQ(enum_name(ErrorType::InvalidHeader), "InvalidHeader");
    EXPECT_EQ(enum_name(static_cast<ErrorType>(19)), "");
    EXPECT_EQ(enum_from_name<ErrorType>("MemoryError"), ErrorType::MemoryError);
    EXPECT_EQ(enum_from_name<ErrorType>("memoryerror"), std::nullopt);
}

}  // namespace
}  // namespace vq
