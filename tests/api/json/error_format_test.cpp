#include "service/api/json/error_context.hpp"
#include "service/api/json/reader.hpp"

#include "tests/api/json/sample_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::json::testing {
namespace {

struct FormatCase {
    std::string name;
    std::string body;
    std::string text;
};

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

TEST(JsonErrorFormat, PlacesTheErrorInTheBody) {
    const std::string a28(28, 'a');
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    const std::vector<FormatCase> cases = {
        {"third line of a pretty body", "{\n  \"pid\": 7,\n  \"Streams\": {}\n}",
         "3:4: unknown_key\n"
         "     \"Streams\": {}\n"
         "      ^"},
        {"tab shown as a blank", "{\n\t\"size\": x}",
         "2:10: parse_number_failure\n"
         "    \"size\": x}\n"
         "            ^"},
        {"long line, error near its start: first 64 characters, no dots",
         R"({"Size":1,"names":[")" + std::string(100, 'a') + R"("]})",
         "1:3: unknown_key\n"
         "   " R"({"Size":1,"names":[")" + std::string(44, 'a') + "\n"
         "     ^"},
        // Past column 32 the context starts 32 characters before the error.
        {"long line cut at both ends",
         R"({"names":[")" + std::string(100, 'a') + R"("],"Size":1,"name":")" + std::string(100, 'b') + R"("})",
         "1:116: unknown_key\n"
         "..." + a28 + R"("],"Size":1,"name":")" + std::string(16, 'b') + "...\n"
         "   " + std::string(32, ' ') + "^"},
        {"long line cut at its front only", R"({"names":[")" + std::string(100, 'a') + R"("],"Size":1})",
         "1:116: unknown_key\n"
         "..." + a28 + R"("],"Size":1})" + "\n"
         "   " + std::string(32, ' ') + "^"},
        // Column 33: 32 characters before the error is the line's start, so nothing is cut in front.
        {"line of 100 characters, error at column 33", R"({"name":")" + std::string(20, 'x') + R"(","Zz":1,"name":")" + std::string(52, 'y') + R"("})",
         "1:33: unknown_key\n"
         "   " R"({"name":")" + std::string(20, 'x') + R"(","Zz":1,"name":")" + std::string(18, 'y') + "...\n"
         "   " + std::string(32, ' ') + "^"},
        // A cut that falls inside a character (two bytes here, three for the euro sign) moves back to
        // its start, so that the text stays valid UTF-8.
        {"cuts at both ends inside multi-byte characters",
         R"({"names":[")" + repeat(e_acute, 50) + R"("],"Size":1,"name":")" + repeat(euro, 34) + R"("})",
         "1:116: unknown_key\n"
         "..." + repeat(e_acute, 14) + R"("],"Size":1,"name":")" + repeat(euro, 5) + "...\n"
         "   " + std::string(32, ' ') + "^"},
        {"cut near the start inside a multi-byte character",
         R"({"Size":1,"names":["a)" + repeat(e_acute, 50) + R"("]})",
         "1:3: unknown_key\n"
         "   " R"({"Size":1,"names":["a)" + repeat(e_acute, 21) + "\n"
         "     ^"},
        {"body that ends early", R"({"pid":5)", "index 8: expected_comma"},
        {"empty body", "", "index 0: no_read_input"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterStreamRequest request;
        Sample sample;
        // The cases with a "pid" key are registration bodies; the others fit the sample model.
        const bool registration = c.body.find("pid") != std::string::npos || c.body.find("Streams") != std::string::npos;
        const ErrorContext error = registration ? read_json(request, c.body) : read_json(sample, c.body);
        ASSERT_TRUE(error);
        EXPECT_EQ(format_error(error, c.body), c.text);
    }
}

TEST(JsonErrorFormat, EmptyLinesAndExtraMessages) {
    const std::string body = "{\n\n}";
    EXPECT_EQ(format_error({ErrorCode::expected_quote, 2, {}}, body), "index 2: expected_quote");
    EXPECT_EQ(format_error({ErrorCode::unknown_key, 2, "at the blank line"}, body),
              "index 2: unknown_key at the blank line");
    EXPECT_EQ(format_error({ErrorCode::unknown_key, 0, "more"}, body), "1:1: unknown_key\n   {\n   ^ more");
    // An offset on a line break belongs to the line that the break ends.
    EXPECT_EQ(format_error({ErrorCode::expected_comma, 1, {}}, body), "1:2: expected_comma\n   {\n    ^");
    EXPECT_EQ(format_error({ErrorCode::unexpected_end, 9, "x"}), "unexpected_end x");
}

}  // namespace
}  // namespace vq::json::testing
