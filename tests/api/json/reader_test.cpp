/*
 * Checks which bodies the JSON reader accepts, what values it stores, and which error it reports
 * at which byte offset for the rest. Bodies that must read go through read_ok, which records a
 * failure on an error but still returns the model, so the member checks after it run either way.
 * Bodies that must fail sit in tables given to expect_errors, which reads each one into a fresh
 * model and compares the error's name and offset. The nesting test calls read_json itself, because
 * its bodies are generated and its offset is computed. The tests share no state, so their order
 * does not matter.
 */
#include "service/api/json/reader.hpp"

#include "tests/api/json/read_cases.hpp"
#include "tests/api/json/sample_model.hpp"
#include "tests/support/json_models.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vq::json::testing {
namespace {

// A model that contains itself: the only kind whose reading goes as deep as the body does.
struct Tree {
    // A vector may be declared here while Tree is still incomplete, which is what lets the type
    // hold itself by value.
    std::vector<Tree> children;
    friend bool operator==(const Tree&, const Tree&) = default;
};
// The empty list stands for the base classes; the last one names the member to describe, and that
// name is also the key in the bodies built below.
BOOST_DESCRIBE_STRUCT(Tree, (), (children))

std::string nested_trees(std::size_t levels, std::string_view innermost) {
    // Builds a chain with one child per level: all the openings, then the innermost text, then as
    // many closings. A level costs 13 bytes in front and 2 behind, and the depth tests compute
    // with both figures. With an empty innermost text the deepest array is simply empty.
    std::string body;
    for (std::size_t i = 0; i < levels; ++i) body += R"({"children":[)";
    body += innermost;
    for (std::size_t i = 0; i < levels; ++i) body += "]}";
    return body;
}

// An absent key is not an error: the member keeps the value it had from value-initialisation,
// which read_ok supplies with T value{}.
TEST(JsonReader, EmptyObjectsReadAsValueInitialisedModels) {
    EXPECT_EQ(read_ok<RegisterStreamRequest>("{}"), RegisterStreamRequest{});
    EXPECT_EQ(read_ok<Sample>(" \t\r\n{ } "), Sample{});

    // A map entry that the body names starts value-initialised too.
    const auto request = read_ok<RegisterStreamRequest>(R"({"streams":{"d2h1":{}}})");
    // This has to be an ASSERT: with no entry, the calls to at() below would throw instead of
    // reporting a plain failure.
    ASSERT_EQ(request.streams.size(), 1u);
    EXPECT_EQ(request.streams.at("d2h1"), RegisterStream{});
    EXPECT_EQ(request.streams.at("d2h1").direction, StreamDirection::INCOMING);
    EXPECT_FALSE(request.streams.at("d2h1").dma.pi.has_value());
}

TEST(JsonReader, ReadsARegistrationBodyWhateverItsLayout) {
    const auto request = read_ok<RegisterStreamRequest>(R"(
    {
      "streams": {
        "h2d1": {"direction": "Outgoing", "dma_type": "GPU",
                 "signature": [{"type": "REAL", "size": 2}, {"size": 3}],
                 "dma": {"packet_size": 64, "allocation_size": 1e2, "buffer_size": 18446744073709551615,
                         "buffer": [{"physical_address": 4096, "length": 8192}], "pi": null}},
        "d2h1": {"dma": {"pi": 0}},
        "d2h2": {"dma": {"pi": 305419896}},
        "caf\u00e9 \ud83d\ude00 \"q\"": {}
      },
      "pid": -2147483648
    } trailing text is not examined)");
    EXPECT_EQ(request.pid, std::numeric_limits<std::int32_t>::min());
    ASSERT_EQ(request.streams.size(), 4u);
    const RegisterStream& outgoing = request.streams.at("h2d1");
    EXPECT_EQ(outgoing.direction, StreamDirection::OUTGOING);
    EXPECT_EQ(outgoing.dma_type, DmaType::GPU);
    // The second signature entry names only its size, so its type stays at the default, BOOL.
    EXPECT_EQ(outgoing.signature, (std::vector<Variable>{{VariableType::REAL, 2}, {VariableType::BOOL, 3}}));
    EXPECT_EQ(outgoing.dma.packet_size, 64u);
    // An integer member takes an exponent as long as the result is whole and fits: 1e2 is stored
    // as 100.
    EXPECT_EQ(outgoing.dma.allocation_size, 100u);
    EXPECT_EQ(outgoing.dma.buffer_size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(outgoing.dma.buffer, (std::vector<PhysicalEntry>{{4096, 8192}}));
    EXPECT_FALSE(outgoing.dma.pi.has_value());
    // A pi of 0 must stay distinct from null and from an absent key: it gives an engaged optional
    // holding 0, while null leaves the optional empty.
    EXPECT_EQ(request.streams.at("d2h1").dma.pi, std::optional<std::uint64_t>(0));
    EXPECT_EQ(request.streams.at("d2h2").dma.pi, std::optional<std::uint64_t>(305419896));
    EXPECT_TRUE(request.streams.contains("caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\""));
}

TEST(JsonReader, AKeyGivenTwiceIsReadTwice) {
    // The later scalar wins; a repeated map entry is read again into the same entry, so it keeps what
    // the second occurrence does not name; an array is replaced.
    const auto request = read_ok<RegisterStreamRequest>(
        R"({"pid":1,"pid":2,"streams":{)"
        R"("a":{"dma_type":"GPU","signature":[{"size":1},{"size":2}],"dma":{"packet_size":64,"pi":7}},)"
        R"("a":{"signature":[{"size":3}],"dma":{"allocation_size":128,"pi":null}}}})");
    EXPECT_EQ(request.pid, 2);
    const RegisterStream& stream = request.streams.at("a");
    // Only the first occurrence of "a" names dma_type, so GPU here shows that the entry was not
    // reset before the second read.
    EXPECT_EQ(stream.dma_type, DmaType::GPU);
    EXPECT_EQ(stream.signature, (std::vector<Variable>{{VariableType::BOOL, 3}}));
    EXPECT_EQ(stream.dma.packet_size, 64u);
    EXPECT_EQ(stream.dma.allocation_size, 128u);
    // The first occurrence set pi to 7, so null has to clear an optional that already holds a
    // value, not merely leave it alone.
    EXPECT_FALSE(stream.dma.pi.has_value());
}

TEST(JsonReader, ReadsEveryKindOfMember) {
    // Each member gets a value that differs from its default or sits at an edge, such as 255 for
    // size and 65535 for a port. A signed member accepts -0, whereas the unsigned size refuses it
    // in the number table further down.
    const auto sample = read_ok<Sample>(
        R"({"flag":true,"size":255,"delay_ms":-0,"value":2e3,"ratio":-1.25e-3,"level":31.5,"name":"a\/b\n",)"
        R"("pi":0,"extra":{"a":1},"pair":[7],"ports":{"x":65535,"y":0},"type":"INT",)"
        R"("nested":{"b":"z"},"list":[{},{"a":2}],"names":["", "n"]})");
    EXPECT_TRUE(sample.flag);
    EXPECT_EQ(sample.size, 255);
    EXPECT_EQ(sample.delay_ms, 0);
    EXPECT_EQ(sample.value, 2000u);
    EXPECT_DOUBLE_EQ(sample.ratio, -1.25e-3);
    EXPECT_FLOAT_EQ(sample.level, 31.5f);
    EXPECT_EQ(sample.name, "a/b\n");
    EXPECT_EQ(sample.pi, std::optional<std::uint64_t>(0));
    EXPECT_EQ(sample.extra, (Nested{1, ""}));
    // A fixed-size array may be given fewer elements than it holds: [7] fills the first and the
    // second stays 0. Too many elements is an error, checked further down.
    EXPECT_EQ(sample.pair, (std::array<std::uint16_t, 2>{7, 0}));
    EXPECT_EQ(sample.ports, (std::unordered_map<std::string, std::uint16_t>{{"x", 65535}, {"y", 0}}));
    EXPECT_EQ(sample.type, VariableType::INT);
    EXPECT_EQ(sample.nested, (Nested{0, "z"}));
    EXPECT_EQ(sample.list, (std::vector<Nested>{{0, ""}, {2, ""}}));
    EXPECT_EQ(sample.names, (std::vector<std::string>{"", "n"}));

    // The key has a hyphen and the member an underscore, so the name in the body need not be the
    // C++ name.
    EXPECT_EQ(read_ok<ClusterStateContainer>(R"({"cluster-state":"Failed"})").cluster_state, ClusterState::Failed);
    // The outermost value may also be an array when the model is a vector.
    EXPECT_EQ(read_ok<std::vector<Nested>>("[]"), std::vector<Nested>{});
    EXPECT_EQ(read_ok<std::vector<Nested>>(R"([{"a":1}])"), (std::vector<Nested>{{1, ""}}));
}

TEST(JsonReader, MalformedRegistrationBodiesNameTheErrorAndWhereReadingStopped) {
    // The last field says where the error must lie. Key and enum errors point just past the
    // opening quote, so "Pid" is reported at offset 2; number errors point at the number's first
    // character, so 1.5 is at offset 7 and 2147483648 at its first digit, not where it overflows.
    // An empty field means the end of the body: {"pid":5 stops at offset 8 wanting a comma, while
    // one more comma makes it unexpected_end at offset 9.
    expect_errors<RegisterStreamRequest>({
        {"", "no_read_input", ""},
        {"  ", "expected_brace", ""},
        {R"(["pid"])", "expected_brace", "["},
        {R"({"pid":1,"streams":[]})", "expected_brace", "[]"},
        {R"({pid:1})", "expected_quote", "pid"},
        {R"({"pid":1,})", "expected_quote", "}"},
        {R"({"pid" 1})", "expected_colon", "1}"},
        {R"({"pid":1 "streams":{}})", "expected_comma", "\"streams"},
        {R"({"pid":5)", "expected_comma", ""},
        {R"({"pid":5,)", "unexpected_end", ""},
        {R"({"Pid":1})", "unknown_key", "Pid"},
        {R"({"streams":{"a":{"dma":{"pi":1,"extra":2}}}})", "unknown_key", "extra"},
        {R"({"streams":{"a":{"Direction":"Incoming"}}})", "unknown_key", "Direction"},
        {R"({"pid":1.5})", "parse_number_failure", "1.5"},
        {R"({"pid":"3"})", "parse_number_failure", "\"3\""},
        {R"({"pid":null})", "parse_number_failure", "null"},
        {R"({"pid":2147483648})", "parse_number_failure", "2147483648"},
        {R"({"pid":-2147483649})", "parse_number_failure", "-2147483649"},
        {R"({"streams":{"a":{"direction":"incoming"}}})", "unexpected_enum", "incoming"},
        {R"({"streams":{"a":{"direction":"INCOMING"}}})", "unexpected_enum", "INCOMING"},
        {R"({"streams":{"a":{"direction":0}}})", "expected_quote", "0}"},
        {R"({"streams":{"a":{"dma":{"pi":nul}}}})", "syntax_error", "nul}"},
        {R"({"streams":{"a":{"dma":{"pi":none}}}})", "syntax_error", "none"},
        {R"({"streams":{"a":{"dma":{"buffer":[{"length":1} {}]}}}})", "expected_bracket", "{}]"},
        {R"({"streams":{"a":{"dma":{"buffer":[1]}}}})", "expected_brace", "1]"},
        {R"({"streams":{"a":{"dma":{"buffer":null}}}})", "expected_bracket", "null"},
        {R"({"streams":{"a":{"dma":null}}})", "expected_brace", "null"},
        {R"({"streams":{"abc)", "unexpected_end", ""},
    });
}

TEST(JsonReader, NumbersMustFitTheirMember) {
    // The size member holds 0 to 255, so 256 and 1e3 are out of range, while 1.0 is refused for
    // its form although its value is whole. For value, 18446744073709551616 is one above the
    // 64-bit maximum. In 12x the number itself ends properly after 12, so the error is a missing
    // comma at the x.
    expect_errors<Sample>({
        {R"({"size":256})", "parse_number_failure", "256"},
        {R"({"size":-1})", "parse_number_failure", "-1"},
        {R"({"size":-0})", "parse_number_failure", "-0"},
        {R"({"size":01})", "parse_number_failure", "01"},
        {R"({"size":1.0})", "parse_number_failure", "1.0"},
        {R"({"size":1e-1})", "parse_number_failure", "1e-1"},
        {R"({"size":1e3})", "parse_number_failure", "1e3"},
        {R"({"size":1e})", "parse_number_failure", "1e"},
        {R"({"size":+1})", "parse_number_failure", "+1"},
        {R"({"value":18446744073709551616})", "parse_number_failure", "18446744073709551616"},
        {R"({"value":1e20})", "parse_number_failure", "1e20"},
        {R"({"value":2e99999999999999999999})", "parse_number_failure", "2e9"},
        {R"({"ratio":.5})", "parse_number_failure", ".5"},
        {R"({"ratio":1.})", "parse_number_failure", "1."},
        {R"({"ratio":1e400})", "parse_number_failure", "1e400"},
        {R"({"ratio":NaN})", "parse_number_failure", "NaN"},
        {R"({"level":-})", "parse_number_failure", "-}"},
        {R"({"ports":{"a":70000}})", "parse_number_failure", "70000"},
        {R"({"size":12x})", "expected_comma", "x"},
    });
    // Zero stays zero under any exponent, so this huge one must not count as overflow, unlike the
    // same kind of exponent after a 2 in the table above.
    EXPECT_EQ(read_ok<Sample>(R"({"value":0e99999999999999999999,"size":255E+0})").size, 255);
    EXPECT_EQ(read_ok<Sample>(R"({"value":18446744073709551615})").value, std::numeric_limits<std::uint64_t>::max());
}

TEST(JsonReader, OtherValuesMustBeOfTheirMembersKind) {
    // Control and non-UTF-8 bytes are spliced in as ordinary literals, since a raw literal would
    // keep \x01 as four characters. Escape errors point at the backslash and UTF-8 errors at the
    // first byte of the bad sequence: C3 without a continuation byte, C0 AF as an overlong form,
    // ED A0 80 as an encoded surrogate. For pair, the error is at the third element, the first
    // that has no room.
    expect_errors<Sample>({
        {R"({"flag":1})", "expected_true_or_false", "1}"},
        {R"({"flag":"true"})", "expected_true_or_false", "\"true\""},
        {R"({"flag":tru})", "expected_true_or_false", "tru"},
        {R"({"flag":null})", "expected_true_or_false", "null"},
        {R"({"name":null})", "expected_quote", "null"},
        {R"({"name":"a)" "\x01" R"("})", "syntax_error", "\x01"},
        {R"({"name":"a\qb"})", "invalid_escape", "\\q"},
        {R"({"name":"\u12G4"})", "unicode_escape_conversion_failure", "\\u"},
        {R"({"name":"\udc00"})", "unicode_escape_conversion_failure", "\\u"},
        {R"({"name":"\ud83d x"})", "unicode_escape_conversion_failure", "\\u"},
        {R"({"name":"a)" "\xC3\x28" R"("})", "invalid_utf8", "\xC3"},
        {R"({"name":")" "\xC0\xAF" R"("})", "invalid_utf8", "\xC0"},
        {R"({"name":")" "\xED\xA0\x80" R"("})", "invalid_utf8", "\xED"},
        {R"({"name":"\)", "unexpected_end", ""},
        {R"({"type":"int"})", "unexpected_enum", "int"},
        {R"({"extra":{"a":1,"c":2}})", "unknown_key", "c\""},
        {R"({"pair":[1,2,3]})", "exceeded_static_array_size", "3]"},
        {R"({"list":[{"a":1}])", "expected_comma", ""},
        {R"({"list":[{"a":1})", "expected_bracket", ""},
    });
    // At the end of the body, an unclosed array asks for a bracket, but after a comma the next
    // element is missing and the error is unexpected_end.
    expect_errors<std::vector<Nested>>({
        {R"([{"a":1},)", "unexpected_end", ""},
        {R"([{"a":1})", "expected_bracket", ""},
        {R"([1])", "expected_brace", "1"},
        {R"({})", "expected_bracket", "{"},
    });
    expect_errors<ClusterStateContainer>({
        {R"({"cluster-state":"Fail"})", "unexpected_enum", "Fail"},
        {R"({"cluster_state":"Failed"})", "unknown_key", "cluster_state"},
    });
}

// Each level of a tree is an object and an array: 128 levels are the 256 containers the reader takes.
TEST(JsonReader, NestingIsBoundedWhateverTheModel) {
    // 127 wrapping levels plus the innermost object make 128 levels, exactly the limit, so this
    // body must still read.
    const Tree deepest = read_ok<Tree>(nested_trees(127, R"({"children":[]})"));
    std::size_t levels = 1;
    // Every array in the chain holds at most one child, so following the first child visits each
    // level. The count starts at 1 for the root.
    for (const Tree* tree = &deepest; !tree->children.empty(); tree = &tree->children.front()) ++levels;
    EXPECT_EQ(levels, 128u);

    // One level more, and a body of 400 KB that would overflow the stack if it were followed: the
    // error is at the first opening brace too deep, the 257th container.
    const std::size_t too_deep = 128 * std::string_view(R"({"children":[)").size();
    // At 15 bytes a level, 400'000 / 15 gives 26666 levels. The first body exceeds the limit by a
    // single level, so the pair covers both the exact boundary and a depth far past it.
    for (const std::string& body : {nested_trees(128, R"({"children":[]})"), nested_trees(400'000 / 15, "")}) {
        SCOPED_TRACE(body.size());
        Tree tree;
        const ErrorContext error = read_json(tree, body);
        EXPECT_EQ(error_name(error.code), "exceeded_max_recursive_depth");
        EXPECT_EQ(error.offset, too_deep);
        // Cross-checks the computed offset against the body itself, in case the text of a level
        // changes and the arithmetic no longer lands on a brace.
        EXPECT_EQ(body[error.offset], '{');
    }
}

}  // namespace
}  // namespace vq::json::testing
