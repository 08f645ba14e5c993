/*
 * Compares what compute_stream_signature returns for lists of streams with far_end_signature of
 * the canonical text written out by hand, so a mistake in building the text shows up as a
 * different number. Fixed numbers then check the reference as well. The other tests cover the
 * order of the input, unknown types and directions, and a digest that cannot be computed; the last
 * two must end in a SignatureError, because both ends compare a bare number that cannot say it is
 * wrong. The digest failure needs its own OpenSSL configuration and therefore runs in a child
 * process.
 */
#include "service/stream/signature.hpp"

#include "tests/support/far_end_signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace vq {
namespace {

// In the canonical text IN is written d2h and OUT h2d, so {IN, 5, {}} becomes "d2h5_".
constexpr auto IN = StreamDirection::INCOMING;
constexpr auto OUT = StreamDirection::OUTGOING;
// BOOL, INT and REAL are written b, i and f in the text, followed by the size: {F, 8} becomes
// "f8".
constexpr auto B = VariableType::BOOL;
constexpr auto I = VariableType::INT;
constexpr auto F = VariableType::REAL;

using testing::far_end_signature;

struct SignatureCase {
    std::string name;
    std::vector<SignedStream> streams;
    std::string text;  // the canonical text, written out by hand
};

TEST(StreamSignatureTest, IsTheDigestOfTheCanonicalText) {
    constexpr std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max();
    // A stream is direction, port, an underscore and its variables joined by underscores; streams
    // are joined by one more. In "three streams" port 3 has no variables and gives "d2h3_", so the
    // joining underscore makes "d2h3__d2h7". Incoming streams come first, then ports ascend as
    // numbers: 9, 10, 100, where sorting as text would give 10, 100, 9.
    const std::vector<SignatureCase> cases = {
        {"no streams", {}, ""},
        {"three streams",
         {{OUT, 2, {{I, 4}}}, {IN, 7, {{B, 1}, {F, 8}}}, {IN, 3, {}}},
         "d2h3__d2h7_b1_f8_h2d2_i4"},
        {"one stream without variables", {{IN, 5, {}}}, "d2h5_"},
        {"outgoing without variables last", {{OUT, 4, {}}, {IN, 4, {{I, 1}}}}, "d2h4_i1_h2d4_"},
        {"incoming first whatever the ports", {{OUT, 1, {{B, 1}}}, {IN, 900, {{I, 2}}}}, "d2h900_i2_h2d1_b1"},
        {"ports sort as numbers", {{IN, 100, {}}, {IN, 9, {}}, {IN, 10, {}}}, "d2h9__d2h10__d2h100_"},
        {"port and size zero", {{IN, 0, {{F, 0}}}}, "d2h0_f0"},
        {"largest port and size", {{OUT, 65535, {{I, max_size}}}}, "h2d65535_i18446744073709551615"},
        {"variables keep their order", {{OUT, 3, {{B, 1}, {I, 2}, {F, 3}, {B, 4}}}}, "h2d3_b1_i2_f3_b4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compute_stream_signature(c.streams), far_end_signature(c.text));
    }
    // The same two values as any sha256 tool gives, so the reference above is itself right.
    EXPECT_EQ(far_end_signature("d2h3__d2h7_b1_f8_h2d2_i4"), 0xA4DC7E76u);
    EXPECT_EQ(compute_stream_signature({}), 0xE3B0C442u);
}

TEST(StreamSignatureTest, InputOrderDoesNotMatterButVariableOrderDoes) {
    std::vector<SignedStream> streams = {
        {IN, 1, {{I, 4}}},  {IN, 12, {{B, 1}, {F, 8}}}, {IN, 3, {}},
        {OUT, 1, {{F, 2}}}, {OUT, 7, {}},               {OUT, 1023, {{I, 16}, {I, 32}}},
    };
    const std::uint32_t reference = compute_stream_signature(streams);
    // The fixed seed repeats the same shuffles on every run, so a failing order can be reproduced.
    std::mt19937 random(5);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(streams.begin(), streams.end(), random);
        EXPECT_EQ(compute_stream_signature(streams), reference);
    }

    // Reversing changes just the two streams with two variables, incoming port 12 and outgoing
    // port 1023. The shuffled stream order left in the copy has no effect, as the loop has shown.
    auto swapped = streams;
    for (auto& stream : swapped) std::reverse(stream.variables.begin(), stream.variables.end());
    EXPECT_NE(compute_stream_signature(swapped), reference);
}

TEST(StreamSignatureTest, AnUnknownVariableTypeFailsTheWholeCall) {
    const auto unknown = static_cast<VariableType>(7);
    // The unknown type stands alone, then last in canonical order behind valid streams, then in
    // the stream listed first. Text already built from valid streams must not be signed.
    const std::vector<std::vector<SignedStream>> inputs = {
        {{IN, 1, {{unknown, 2}}}},
        {{IN, 1, {{I, 4}}}, {OUT, 2, {{B, 1}}}, {OUT, 3, {{F, 8}, {unknown, 2}}}},
        {{OUT, 3, {{F, 8}, {unknown, 2}}}, {IN, 1, {{I, 4}}}},
    };
    for (const auto& input : inputs) {
        try {
            (void)compute_stream_signature(input);
            // Reached when the call returns a number. The failure is not fatal, so the remaining
            // inputs still run.
            ADD_FAILURE() << "no error";
        } catch (const SignatureError& error) {
            EXPECT_STREQ(error.what(), "Unknown variable type in signature");
            const ProblemDetail problem = error.to_problem();
            EXPECT_EQ(problem.type, "urn:problem-type:VQ:StreamError");
            EXPECT_EQ(problem.title, "Signature error");
            EXPECT_EQ(problem.status, 500);
        }
    }
}

TEST(StreamSignatureTest, AnUnknownDirectionIsRefusedRatherThanSigned) {
    // The valid stream in front shows that one bad direction refuses the whole list.
    const std::vector<SignedStream> input = {{IN, 1, {}}, {static_cast<StreamDirection>(2), 2, {}}};
    EXPECT_THROW((void)compute_stream_signature(input), SignatureError);
}

// With no digest available (here: an OpenSSL configuration that activates only the null provider), the
// signature must fail rather than come out as the digest of nothing.
TEST(StreamSignatureTest, AFailedDigestIsAnErrorNotAValue) {
    // mkstemp replaces the X's in place with the name it created, so the template must be a
    // writable string and path holds the real name afterwards.
    std::string path = ::testing::TempDir() + "openssl-null-XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(path) << "openssl_conf = openssl_init\n"
                           "[openssl_init]\nproviders = provider_sect\n"
                           "[provider_sect]\nnull = null_sect\n"
                           "[null_sect]\nactivate = 1\n";

    // The configuration is read once per process, so the call runs in a freshly started child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("OPENSSL_CONF", path.c_str(), 1);
    // The threadsafe style executes the test binary again, and the new process inherits
    // OPENSSL_CONF. The exit code carries the outcome back: 0 for the expected error, 1 for a
    // returned value, 2 for another message.
    EXPECT_EXIT(
        {
            try {
                (void)compute_stream_signature({{IN, 1, {{I, 4}}}});
                std::_Exit(1);
            } catch (const SignatureError& error) {
                std::_Exit(std::string_view(error.what()) == "SHA-256 of the stream signature failed" ? 0 : 2);
            }
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("OPENSSL_CONF");
    // EXPECT_EXIT has waited for the child by now, so nobody still needs the file.
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vq
