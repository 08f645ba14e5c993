#pragma once
// Checks shared by the tests that read bodies into models: a body that must read, and a table of bodies
// that must fail with a given error name at a given place.

#include "service/api/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vq::json::testing {

template <class T>
T read_ok(std::string_view body) {
    T value{};
    const ErrorContext error = read_json(value, body);
    EXPECT_FALSE(error) << body << " -> " << format_error(error, body);
    return value;
}

struct ErrorCase {
    std::string body;
    std::string_view error;
    std::string at;  // the error's offset is where this first occurs in the body; empty: the body's end
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.body);
        T value{};
        const ErrorContext error = read_json(value, c.body);
        EXPECT_EQ(error_name(error.code), c.error);
        const std::size_t offset = c.at.empty() ? c.body.size() : c.body.find(c.at);
        ASSERT_NE(offset, std::string::npos) << "bad test case";
        EXPECT_EQ(error.offset, offset);
    }
}

}  // namespace vq::json::testing
