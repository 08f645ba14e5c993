#include "service/base/error.hpp"
#include "service/base/request_wait.hpp"
#include "service/base/symbol_names.hpp"

#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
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
        {"type above range", std::make_shared<OutOfRangeTypeError>("x", 20),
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
        const std::string named = to_string(error.stacktrace);
        EXPECT_TRUE(named.starts_with(" 0# vq::VqError::VqError(")) << named;
        EXPECT_NE(named.find("# vq::(anonymous namespace)::"
                             "VqErrorTest_WhatIsTheMessageAndTheTraceNamesTheThrower_Test::TestBody() in test_base\n"),
                  std::string::npos)
            << named;
    }
}

[[noreturn, gnu::noinline]] void throw_stream_not_found() { throw StreamNotFoundError("never returns"); }
// Its call is its last instruction: the address that the call would return to is the first byte past it,
// padding or the function laid out next. Uninstrumented, as a sanitizer would add code after the call
// (the thread sanitizer's leaving of the function, on the exception's way out).
[[gnu::noinline, gnu::no_sanitize("address", "thread", "undefined")]] void call_that_never_returns() {
    throw_stream_not_found();
}

// A frame's address is where its call returns to; the frame is named after the function that made the
// call, also when the call never returns.
TEST(VqErrorTest, AFrameIsNamedAfterItsCallNotAfterWhereItWouldReturn) {
    try {
        call_that_never_returns();
        FAIL() << "nothing thrown";
    } catch (const VqError& error) {
        // The fixture shows what it is for only where the compiler left nothing after the call: one frame
        // returns past the caller, while its call is in it.
        const auto* caller = reinterpret_cast<const void*>(&call_that_never_returns);
        const auto caller_name = name_code_addresses(std::vector<const void*>{caller})[0].function;
        ASSERT_EQ(caller_name, "vq::(anonymous namespace)::call_that_never_returns()");
        std::vector<const void*> returns_and_calls;
        for (const boost::stacktrace::frame& frame : error.stacktrace) {
            const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
            returns_and_calls.push_back(frame.address());
            returns_and_calls.push_back(reinterpret_cast<const void*>(address - 1));
        }
        const std::vector<CodeName> names = name_code_addresses(returns_and_calls);
        const auto in_caller = [&](std::size_t at) { return names[at].function == caller_name; };
        bool returns_past_the_caller = false;
        for (std::size_t at = 0; at < names.size(); at += 2) {
            returns_past_the_caller |= !in_caller(at) && in_caller(at + 1);
        }
        ASSERT_TRUE(returns_past_the_caller) << "the compiler left code after the call that never returns";

        const std::string named = to_string(error.stacktrace);
        EXPECT_NE(named.find("# vq::(anonymous namespace)::call_that_never_returns() in test_base\n"),
                  std::string::npos)
            << named;
    }
}

// The program's file beyond the segments that the loader mapped holds its symbol tables and debug
// information. Naming a trace, on any number of threads, must leave none of that mapped: a reader of the
// debug information maps tens of megabytes of it and keeps them for the rest of the run.
TEST(VqErrorTest, NamingTracesLeavesNothingOfTheProgramMapped) {
    std::uint64_t loaded_end = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* end) {
            if (object->dlpi_name != nullptr && object->dlpi_name[0] != '\0') return 0;  // the program comes first
            for (const auto& segment : std::span(object->dlpi_phdr, object->dlpi_phnum)) {
                if (segment.p_type == PT_LOAD) {
                    auto& last = *static_cast<std::uint64_t*>(end);
                    last = std::max<std::uint64_t>(last, segment.p_offset + segment.p_filesz);
                }
            }
            return 1;
        },
        &loaded_end);
    ASSERT_GT(loaded_end, 0u);
    const auto mapped_beyond_the_loaded_segments = [loaded_end] {
        const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
        std::ifstream maps("/proc/self/maps");
        std::vector<std::string> found;
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, permissions, device, inode, path;
            std::uint64_t offset = 0;
            fields >> range >> permissions >> std::hex >> offset >> device >> inode >> path;
            if (path == program && offset >= loaded_end) found.push_back(line);
        }
        return found;
    };
    // The thrower's own frame may be inlined into the thread's in an optimised build; the constructor
    // that takes the trace is the library's own function in every build.
    const auto name_a_trace = [] {
        try {
            throw StreamNotFoundError("on a thread of its own");
        } catch (const VqError& error) {
            const std::string named = to_string(error.stacktrace);
            EXPECT_NE(named.find("vq::VqError::VqError("), std::string::npos) << named;
        }
    };
    std::thread(name_a_trace).join();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(name_a_trace);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mapped_beyond_the_loaded_segments(), std::vector<std::string>{});
}

TEST(VqErrorTest, ErrorTypeNamesFollowTheEnumerators) {
    EXPECT_EQ(enum_name(ErrorType::Unknown), "Unknown");
    EXPECT_EQ(enum_name(ErrorType::I2CError), "I2CError");
    EXPECT_EQ(enum_name(ErrorType::ServiceStopping), "ServiceStopping");
    EXPECT_EQ(enum_name(ErrorType::InvalidHeader), "InvalidHeader");
    EXPECT_EQ(enum_name(ErrorType::InvalidForm), "InvalidForm");
    EXPECT_EQ(enum_name(static_cast<ErrorType>(20)), "");
    EXPECT_EQ(enum_from_name<ErrorType>("MemoryError"), ErrorType::MemoryError);
    EXPECT_EQ(enum_from_name<ErrorType>("memoryerror"), std::nullopt);
}

}  // namespace
}  // namespace vq
