/*
 * Compares the writer's output with exact expected texts, and checks by reading back where the
 * text alone says too little. Models go through write_json by their descriptions, while one member
 * has a MemberWriter of its own, which must be declared before the first test that writes its
 * struct. The round trips use read_json for strings and models and std::from_chars for floats.
 */
#include "service/api/json/writer.hpp"

#include "service/api/json/reader.hpp"
#include "tests/api/json/sample_model.hpp"
#include "tests/support/json_models.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vq::json::testing {

// A listing entry: every member optional.
struct StreamInfo {
    std::optional<StreamDirection> direction;
    std::optional<DmaType> dma_type;
    std::optional<std::vector<Variable>> signature;
    std::optional<std::uint32_t> packet_size;
    std::optional<std::uint32_t> allocation_size;
    std::optional<std::uint16_t> port;
};
BOOST_DESCRIBE_STRUCT(StreamInfo, (), (direction, dma_type, signature, packet_size, allocation_size, port))

struct RegisterStateDump {
    std::string name;
    std::string value;  // raw bytes, written in a form of their own
};
BOOST_DESCRIBE_STRUCT(RegisterStateDump, (), (name, value))

}  // namespace vq::json::testing

// Chosen by the member pointer, so only value takes this form while name stays an ordinary string.
// The namespace is closed above and opened again below because the specialisation cannot be
// declared inside it.
template <>
struct vq::json::MemberWriter<&vq::json::testing::RegisterStateDump::value> {
    static void write(std::string& out, const std::string& bytes) {
        std::string hex;
        // The cast turns each byte into a number from 0 to 255, so two hex digits are enough: 0x00
        // gives 00 and 0xff gives ff.
        for (const char byte : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
        write_string(out, hex);
    }
};

namespace vq::json::testing {
namespace {

TEST(JsonWriter, WritesCompactTextInDeclarationOrder) {
    EXPECT_EQ(write_json(Variable{VariableType::INT, 4}), R"({"type":"INT","size":4})");
    const StreamInfo wired{StreamDirection::INCOMING, DmaType::GPU, std::vector<Variable>{{VariableType::REAL, 2}}, 64, 64, 3};
    EXPECT_EQ(write_json(wired),
              R"({"direction":"Incoming","dma_type":"GPU","signature":[{"type":"REAL","size":2}],)"
              R"("packet_size":64,"allocation_size":64,"port":3})");
    // All three entries start with every member unset. The first stays that way and becomes {},
    // the second shows that a port of 0 is still written, and the third that a set but empty
    // signature gives [] and is not dropped.
    std::vector<StreamInfo> listing(3);
    listing[1].port = 0;
    listing[2].signature.emplace();
    EXPECT_EQ(write_json(listing), R"([{},{"port":0},{"signature":[]}])");
    EXPECT_EQ(write_json(std::unordered_map<std::string, DmaType>{{"h2d1", DmaType::EXTERNAL}}), R"({"h2d1":"EXTERNAL"})");
    EXPECT_EQ(write_json(ClusterStateContainer{ClusterState::Booting}), R"({"cluster-state":"Booting"})");
    // The length 2 is needed because the first byte is zero: built from the pointer alone, the
    // string would end there and be empty.
    EXPECT_EQ(write_json(RegisterStateDump{"id", std::string("\x00\xff", 2)}), R"({"name":"id","value":"00ff"})");
}

TEST(JsonWriter, NeverWritesNullForAnEmptyOptionalMember) {
    Sample sample{};
    const std::string text = write_json(sample);
    // Non-finite floats are written as null too, but ratio and level are 0 here, so a null in this
    // text would point to pi or extra.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"pi\""), std::string::npos);
    EXPECT_EQ(text.find("\"extra\""), std::string::npos);
    // Outside a model an empty optional still needs its place in the array.
    EXPECT_EQ(write_json(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
}

TEST(JsonWriter, ValuesWithoutANameAndEdgesOfRange) {
    // An enum value that matches no described name goes out as its bare number, without quotes.
    EXPECT_EQ(write_json(static_cast<DmaType>(7)), "7");
    EXPECT_EQ(write_json(static_cast<StreamDirection>(5)), "5");
    EXPECT_EQ(write_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(write_json(std::numeric_limits<std::int32_t>::min()), "-2147483648");
    // The byte-wide integer types must come out as numbers and not as characters.
    EXPECT_EQ(write_json(std::uint8_t{255}), "255");
    EXPECT_EQ(write_json(std::int8_t{-1}), "-1");
    EXPECT_EQ(write_json(true), "true");
    EXPECT_EQ(write_json(std::array<std::string, 3>{"a", "", "b"}), R"(["a","","b"])");
    EXPECT_EQ(write_json(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xC3\xA9 \xFF")),
              "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f caf\xC3\xA9 \\ufffd\"");
}

// Answers are valid UTF-8 whatever bytes a text holds: well-formed sequences go out byte for byte, and
// each ill-formed one (its longest start that could have begun a character) becomes one U+FFFD.
TEST(JsonWriter, ReplacesIllFormedUtf8) {
    struct Case {
        std::string name;
        std::string text;
        std::string json;
    };
    // Some literals are split because a hex escape swallows every hex digit after it, so the b in
    // "a\xFF" "b" would otherwise join the escape. The number of replacements follows from where a
    // sequence breaks: E2 82 could have begun a character and gives one, but 80 may not follow E0,
    // so E0 80 AF gives three.
    const std::vector<Case> cases = {
        {"valid multi-byte text unchanged", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
        {"lone 0xFF", "a\xFF" "b", R"("a\ufffdb")"},
        {"lone continuation byte", "\x80", R"("\ufffd")"},
        {"truncated 2-byte sequence before ASCII", "\xC3" "A", R"("\ufffdA")"},
        {"truncated 2-byte sequence at the end", "x\xC3", R"("x\ufffd")"},
        {"truncated 3-byte sequence, one replacement", "\xE2\x82" "!", R"("\ufffd!")"},
        {"truncated sequence before a valid one", "\xE2\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
        {"overlong 2-byte slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"overlong 3-byte slash", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        {"UTF-16 surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const auto& [name, text, json] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(write_json(text), json);
        // What goes out reads back, through the reader's own UTF-8 check.
        std::string back;
        // A false result means no error. The string read back is not compared with text, since a
        // replaced byte returns as U+FFFD and so differs from the input.
        EXPECT_FALSE(read_json(back, json));
    }
}

struct FloatCase {
    float value;
    std::string_view text;
};

TEST(JsonWriter, FloatsInTheirShortestForm) {
    // Each text has the fewest digits that still name the same float, so 31.50390625 shrinks to
    // 31.503906. The rows also fix where the exponent form begins: 0.0001 and 1234567 are plain,
    // 0.00001 and 1e7 are not. JSON has no NaN or infinity, hence null.
    const std::vector<FloatCase> cases = {
        {-0.5f, "-0.5"},
        {330.0f, "330"},
        {31.50390625f, "31.503906"},
        {31.5f, "31.5"},
        {0.25f, "0.25"},
        {0.0001f, "0.0001"},
        {0.00001f, "1E-5"},
        {1.5e-5f, "1.5E-5"},
        {1234567.0f, "1234567"},
        {1e7f, "1E7"},
        {12345678.0f, "1.2345678E7"},
        {655.35f, "655.35"},
        {-128.0f, "-128"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::max(), "3.4028235E38"},
        {std::numeric_limits<float>::denorm_min(), "1E-45"},
    };
    for (const FloatCase& c : cases) {
        EXPECT_EQ(write_json(c.value), c.text) << c.value;
    }
    EXPECT_EQ(write_json(0.1), "0.1");
    EXPECT_EQ(write_json(-1.25e-300), "-1.25E-300");
}

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
    // The fixed seed repeats the same values on each run, so a failure can be reproduced. Drawing
    // raw bits instead of a numeric range reaches all exponents, very small and very large ones
    // alike.
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        const auto value = std::bit_cast<float>(bits(random));
        // Infinities and NaNs are written as null, which from_chars could not read as a number.
        if (!std::isfinite(value)) continue;
        const std::string text = write_json(value);
        float back = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(result.ec, std::errc{}) << text;
        // Bits are compared because -0 equals 0 as a value, which would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
    }
}

TEST(JsonWriter, NestedModelsReadBackUnchanged) {
    const RegisterStreamRequest request = make_registration(7);
    RegisterStreamRequest back{};
    const std::string text = write_json(request);
    const ErrorContext error = read_json(back, text);
    ASSERT_FALSE(error) << format_error(error, text);
    EXPECT_EQ(back, request);

    Sample sample{};
    sample.flag = true;
    sample.size = 200;
    sample.delay_ms = -17;
    sample.value = std::numeric_limits<std::uint64_t>::max();
    sample.ratio = 0.1;
    sample.level = -12.375f;
    sample.name = "tab\there \"quoted\" \xF0\x9F\x98\x80";
    // A set 0 differs from an unset optional, so the comparison fails if the writer drops it.
    sample.pi = 0;
    sample.extra = Nested{5, "x"};
    sample.pair = {1, 65535};
    // The order of an unordered_map is unspecified, so this model is checked by its round trip and
    // not against a fixed text. The keys include an empty one and one that needs an escape.
    sample.ports = {{"a", 1}, {"", 0}, {"c\n", 1023}};
    sample.type = VariableType::REAL;
    sample.nested = {9, "n"};
    // The first element is all defaults and must still keep its place in the array.
    sample.list = {{}, {3, "y"}};
    sample.names = {"", "z"};
    Sample sample_back{};
    const std::string sample_text = write_json(sample);
    ASSERT_FALSE(read_json(sample_back, sample_text)) << sample_text;
    EXPECT_EQ(sample_back, sample);
}

}  // namespace
}  // namespace vq::json::testing
