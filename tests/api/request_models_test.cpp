/*
 * Reads request bodies into the API models and checks both the values taken and the errors given.
 * Good bodies go through read_ok and are compared with a model built by hand; bad ones go through
 * expect_errors as rows of body, error name and the text at the place of the error. The last test
 * covers a rule that the reader does not enforce: a negative reset delay is read without error and
 * is refused only by reset_delay_ms.
 */
#include "service/api/calibration_models.hpp"
#include "service/api/control_models.hpp"
#include "service/api/developer_models.hpp"
#include "service/api/update_models.hpp"

#include "service/base/error.hpp"
#include "tests/api/json/read_cases.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vq {
namespace {

using json::testing::expect_errors;
using json::testing::read_ok;

// The comma fold calls one lambda for each model type in turn. An empty object must equal
// Models{}, so no key of these models is required, and a model that makes a key mandatory would
// fail here.
template <class... Models>
void expect_empty_objects_read_value_initialised() {
    ([] { EXPECT_EQ(read_ok<Models>("{}"), Models{}); }(), ...);
}

TEST(RequestModels, ReadTheExampleBodies) {
    expect_empty_objects_read_value_initialised<BitmapModel, EnableModel, GtInitRequest, QsfpEnableRequest,
                                                 EyeScanValue, LatencyRequest, ResetRequest, ConnectionInformation,
                                                 ClusterInformation, ClusterStateContainer, UpdateMetadata, RegisterValue,
                                                 RegisterReadRequest, FlowSendRequest>();

    EXPECT_EQ(read_ok<BitmapModel>(R"({"bitmap":15})"), BitmapModel{15});
    EXPECT_EQ(read_ok<EnableModel>(R"({"enable":true})"), EnableModel{true});
    // The extra parentheses around the expected value keep the macro from taking the commas inside
    // the braces as separators of its arguments.
    EXPECT_EQ(read_ok<GtInitRequest>(R"({"bitmap":255,"lock_all_quad":false,"full_reset":true})"),
              (GtInitRequest{255, false, true}));
    EXPECT_EQ(read_ok<QsfpEnableRequest>(R"({"qsfp":5,"enable":false})"), (QsfpEnableRequest{5, false}));
    EXPECT_EQ(read_ok<EyeScanBody>(R"([{"tx_port":0,"diffctl":12,"pre":3,"post":4}])"),
              (EyeScanBody{{0, 12, 3, 4}}));
    EXPECT_EQ(read_ok<LatencyRequest>(R"({"latency":10})"), LatencyRequest{10});
    EXPECT_EQ(read_ok<ResetRequest>(R"({"type":"Failsafe","delay_ms":100})"), (ResetRequest{FlashType::Failsafe, 100}));
    EXPECT_EQ(read_ok<ClusterInformation>(
                  R"({"name":"c\u00e9ll","gw":{"ip":"10.0.0.1","port":5000},"cpm":{"ip":"::1","port":-1}})"),
              (ClusterInformation{"c\xC3\xA9ll", {"10.0.0.1", 5000}, {"::1", -1}}));
    EXPECT_EQ(read_ok<ClusterStateContainer>(R"({"cluster-state":"Operational"})").cluster_state,
              ClusterState::Operational);
    EXPECT_EQ(read_ok<ClusterStateContainer>(R"({"cluster-state":"Failed"})").cluster_state, ClusterState::Failed);
    EXPECT_EQ(read_ok<UpdateMetadata>(R"({"version":"2.1","verify":true,"type":"Primary"})"),
              (UpdateMetadata{"2.1", true, FlashType::Primary}));
    EXPECT_EQ(read_ok<RegisterValue>(R"({"value":3,"size":1})"), (RegisterValue{3, 1}));
    EXPECT_EQ(read_ok<RegisterReadRequest>(R"({"size":2})"), RegisterReadRequest{2});
    EXPECT_EQ(read_ok<FlowSendRequest>(R"({"data":7})"), FlowSendRequest{7});
}

TEST(RequestModels, EdgesOfTheValueForms) {
    // An exponent is accepted when the result is whole, so 1e2 gives 100, while the error tables
    // below refuse 1.5 and even 1.0.
    EXPECT_EQ(read_ok<BitmapModel>(R"({"bitmap":1e2})"), BitmapModel{100});
    // A repeated key is no error: the later value overwrites the earlier one.
    EXPECT_EQ(read_ok<BitmapModel>(R"({"bitmap":3,"bitmap":5})"), BitmapModel{5});
    // Reading ends with the closing brace, and what follows it is ignored.
    EXPECT_EQ(read_ok<BitmapModel>(R"({"bitmap":3} and then anything)"), BitmapModel{3});
    // Both numbers are the largest that fit. One more is refused in the tables below, for value
    // here and for the size of RegisterReadRequest.
    EXPECT_EQ(read_ok<RegisterValue>(R"({"value":18446744073709551615,"size":255})"),
              (RegisterValue{std::numeric_limits<std::uint64_t>::max(), 255}));
    EXPECT_EQ(read_ok<ResetRequest>(R"({"delay_ms":-2147483648})").delay_ms, std::numeric_limits<std::int32_t>::min());
    // The eye-scan body: elements in order, each key it leaves out 0.
    EXPECT_EQ(read_ok<EyeScanBody>("[]"), EyeScanBody{});
    // Keys are matched by name and not by position, so post before tx_port still gives {9, 0, 0,
    // 31}.
    EXPECT_EQ(read_ok<EyeScanBody>(R"([{"tx_port":1}, {"post":31,"tx_port":9}])"),
              (EyeScanBody{{1, 0, 0, 0}, {9, 0, 0, 31}}));

    // 4294967296 is 2^32, one more than a 32-bit field can hold, and must be refused instead of
    // wrapping to 0. For an unknown key the third column is the key itself.
    expect_errors<BitmapModel>({
        {"", "no_read_input", ""},
        {R"({"bitmap":1.5})", "parse_number_failure", "1.5"},
        {R"({"bitmap":-1})", "parse_number_failure", "-1"},
        {R"({"bitmap":"3"})", "parse_number_failure", "\"3\""},
        {R"({"bitmap":4294967296})", "parse_number_failure", "4294967296"},
        {R"({"bitmap":3,"extra":1})", "unknown_key", "extra"},
    });
    expect_errors<RegisterReadRequest>({
        {"", "no_read_input", ""},
        {R"({"size":256})", "parse_number_failure", "256"},
    });
    expect_errors<RegisterValue>({{R"({"value":18446744073709551616})", "parse_number_failure", "18446744073709551616"}});
    // Enum names must match exactly: lower-case primary is not Primary, and in the next table a
    // trailing blank is enough to refuse Failsafe. An enum's number is not taken either.
    expect_errors<ResetRequest>({
        {R"({"type":"primary"})", "unexpected_enum", "primary"},
        {R"({"type":0})", "expected_quote", "0}"},
        {R"({"delay_ms":2147483648})", "parse_number_failure", "2147483648"},
    });
    expect_errors<UpdateMetadata>({
        {R"({"type":"Failsafe ","verify":true})", "unexpected_enum", "Failsafe "},
        {R"({"version":2.1})", "expected_quote", "2.1"},
    });
    expect_errors<EnableModel>({{R"({"enable":1})", "expected_true_or_false", "1}"}});
    expect_errors<ClusterInformation>({
        {R"({"name":"c","gw":{"ip":"a","Port":1}})", "unknown_key", "Port"},
        {R"({"gw":"10.0.0.1"})", "expected_brace", "\"10.0.0.1\""},
        {R"({"cpm":{"port":1.0}})", "parse_number_failure", "1.0"},
    });
    // Only the hyphenated key counts; the member's own name, with an underscore, is unknown.
    expect_errors<ClusterStateContainer>({
        {R"({"cluster-state":"Fail"})", "unexpected_enum", "Fail"},
        {R"({"cluster_state":"Failed"})", "unknown_key", "cluster_state"},
        {R"({"cluster-state":3})", "expected_quote", "3}"},
    });
    // The end of the input gives different errors by position: after an element a comma or bracket
    // is due, so expected_bracket, but after a comma another element is due, so unexpected_end.
    expect_errors<EyeScanBody>({
        {R"({"tx_port":1})", "expected_bracket", "{"},
        {R"([{"tx_port":1})", "expected_bracket", ""},
        {R"([{"tx_port":1},)", "unexpected_end", ""},
        {R"([{"tx_port":1} {"tx_port":2}])", "expected_bracket", "{\"tx_port\":2"},
        {R"([3])", "expected_brace", "3"},
        {R"([{"tx_port":1,"gain":2}])", "unknown_key", "gain"},
    });
}

TEST(RequestModels, AResetDelayMustNotBeNegative) {
    EXPECT_EQ(reset_delay_ms(ResetRequest{}), 0u);
    EXPECT_EQ(reset_delay_ms(ResetRequest{FlashType::Failsafe, 100}), 100u);
    EXPECT_EQ(reset_delay_ms(ResetRequest{.delay_ms = std::numeric_limits<std::int32_t>::max()}), 2147483647u);

    // The two ends of the refused range: the value next to 0 and the lowest one, whose positive
    // counterpart does not fit in 32 bits.
    for (const std::int32_t delay : {-1, std::numeric_limits<std::int32_t>::min()}) {
        try {
            // Doubled braces are fmt's escape for single ones, so a delay of -1 gives
            // {"delay_ms":-1}.
            reset_delay_ms(read_ok<ResetRequest>(fmt::format(R"({{"delay_ms":{}}})", delay)));
            // Reached only when nothing was thrown; without it the test would pass silently.
            ADD_FAILURE() << delay << " was taken";
        } catch (const InvalidResetDelayError& error) {
            const ProblemDetail problem = error.to_problem();
            EXPECT_EQ(problem.status, 400);
            EXPECT_EQ(problem.type, "urn:problem-type:VQ:JsonError");
            EXPECT_EQ(problem.title, "Invalid reset delay");
            EXPECT_EQ(problem.detail, fmt::format("delay_ms must not be negative, got {}", delay));
        }
    }
}

}  // namespace
}  // namespace vq
