/*
 * Feeds hal::validate_xilinx_bitfile with headers built in memory and checks the returned length,
 * the stream position, the log and the error text. The images come from a default header that is
 * changed in a field or two or cut after some number of bytes, and stream_over presents them as a
 * stream. Good headers must leave the stream just after the bitstream length; bad ones must throw
 * BitfileHeaderError with the message for the first faulty field. The table-driven tests name each
 * case in a SCOPED_TRACE, so a failure can be told from its neighbours.
 */
#include "service/hal/bitfile.hpp"

#include "service/hal/bitfile_error.hpp"
#include "tests/support/bitfile_writer.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <spanstream>
#include <string>
#include <vector>

namespace vq {
namespace {

using testing::BitfileHeader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::ispanstream stream_over(const std::vector<std::byte>& bytes) {
    // The stream views the vector's memory without copying it, so the vector must outlive the
    // stream. Pass a named image or one held in a case table, not a temporary.
    return std::ispanstream(std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

BitfileHeader with(const std::function<void(BitfileHeader&)>& change) {
    BitfileHeader header;
    change(header);
    return header;
}

// The header alone, cut after `length` bytes.
std::vector<std::byte> header_cut_at(std::size_t length) {
    auto bytes = testing::bitfile_header({}, 0);
    // The cuts used here are shorter than the header; a longer length would append zero bytes
    // instead.
    bytes.resize(length);
    return bytes;
}

// Where each field begins in the default header: field 1 at 0, then 2 + 9, 2 + 1, 2 + 43 bytes; the
// keyed fields take 3 bytes more than their data.
constexpr std::size_t part_field = 11 + 3 + 45;
constexpr std::size_t date_field = part_field + 3 + 21;
// The part field begins at 59 and the date field at 83. Adding 14 bytes for the date field and 12
// for the time field gives 109, where the key of the bitstream length stands.
constexpr std::size_t length_field = date_field + 3 + 11 + 3 + 9;

TEST(BitfileHeaderTest, AWellFormedHeaderIsReadUpToTheBitstreamAndItsTextFieldsAreTraced) {
    const auto image = testing::bitfile(100);
    // One key byte and four length bytes follow offset 109, so the bitstream begins at 114. This
    // ties the constants above to the helper that builds the image; the cut positions in the
    // refusal test depend on them.
    ASSERT_EQ(testing::bitstream_offset(), length_field + 5);
    testing::LogCapture log(spdlog::level::trace);
    auto stream = stream_over(image);

    EXPECT_EQ(hal::validate_xilinx_bitfile(stream), 100u);  // the declared bitstream length

    EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(testing::bitstream_offset()));
    // The text fields without their terminating NUL, so that the log stays text.
    EXPECT_THAT(log.lines_at("trace"),
                ElementsAre("Xilinx field data: velna_top;UserID=0XFFFFFFFF;Version=2024.1",
                            "Xilinx field data: xcvu9p-flga2104-2L-e", "Xilinx field data: 2024/05/17",
                            "Xilinx field data: 12:34:56"));
    EXPECT_THAT(log.lines_at("warning"), IsEmpty());

    // The declared length is big-endian and takes all four bytes.
    for (const std::uint32_t declared : {0x01020304u, 0xFFFFFFFFu}) {
        // Read in the wrong byte order, 0x01020304 would come back as 0x04030201. No bitstream
        // follows this header, so the declared length is returned without being held against the
        // bytes that remain.
        const auto header = testing::bitfile_header({}, declared);
        auto header_stream = stream_over(header);
        EXPECT_EQ(hal::validate_xilinx_bitfile(header_stream), declared);
    }
}

// A header may carry any byte in its fields: the log shows each that is not printable ASCII as \xNN,
// so that the log file holds text only.
TEST(BitfileHeaderTest, FieldBytesThatAreNotPrintableAreTracedEscaped) {
    testing::LogCapture log(spdlog::level::trace);
    BitfileHeader header;
    // The count 13 is needed because the bytes hold NULs: built from the bare literal, the string
    // would end after "top".
    header.design_name = std::string("top\0\x01\x1F\x7F\xC3\xA9\\x\0\0", 13);
    // No NUL ends this field, so both bytes must show in the trace and nothing may be cut off.
    header.part_name = std::string("\n\t", 2);
    const auto image = testing::bitfile_header(header, 0);
    auto stream = stream_over(image);
    EXPECT_NO_THROW(hal::validate_xilinx_bitfile(stream));

    // A backslash in the data comes out doubled, so a literal backslash followed by x cannot be
    // mistaken for an escaped byte.
    const auto traced = log.lines_at("trace");
    // Design name, part name, date and time give one line each; the assertion also keeps the
    // indexing below in range.
    ASSERT_EQ(traced.size(), 4u);
    // Only the last NUL ends the text; the one before it is data.
    EXPECT_EQ(traced[0], "Xilinx field data: top\\x00\\x01\\x1F\\x7F\\xC3\\xA9\\\\x\\x00");
    EXPECT_EQ(traced[1], "Xilinx field data: \\x0A\\x09");
    for (const std::string& line : traced) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned, they fail the second.
        EXPECT_TRUE(std::ranges::all_of(line, [](char c) { return c >= 0x20 && c < 0x7F; })) << line;
    }
}

TEST(BitfileHeaderTest, HeadersAtTheEdgeOfTheRulesPass) {
    struct Case {
        const char* name;
        BitfileHeader header;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"a design name of 200 bytes", with([](auto& h) { h.design_name = std::string(200, 'n'); }), {}},
        {"an empty design name", with([](auto& h) { h.design_name.clear(); }), {}},
        {"any nine bytes as field 1", with([](auto& h) { h.field1 = "123456789"; }), {}},
        {"a part name of 200 bytes", with([](auto& h) { h.part_name = std::string(200, 'p'); }), {}},
        // Field 2's letter is only warned about.
        {"field 2 holding 'x'",
         with([](auto& h) { h.field2 = "x"; }),
         {"Xilinx bit file header field invalid: key 0x78 != expected 0x61"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log(spdlog::level::trace);
        const auto image = testing::bitfile_header(c.header, 0);
        auto stream = stream_over(image);
        EXPECT_NO_THROW(hal::validate_xilinx_bitfile(stream));
        EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(image.size()));
        // The whole list of captured warnings is compared, so a case with an empty vector allows
        // none at all.
        EXPECT_EQ(log.lines_at("warning"), c.warnings);
    }
}

TEST(BitfileHeaderTest, AMalformedHeaderIsRefusedAtItsFirstBadField) {
    struct Case {
        const char* name;
        std::vector<std::byte> image;
        std::string message;
    };
    const auto header = [](const std::function<void(BitfileHeader&)>& change) {
        return testing::bitfile_header(with(change), 0);
    };
    // The cuts are sums of field sizes: 11 + 3 + 2 + 10 leaves 10 of the design name's 43 bytes,
    // part_field + 2 leaves the key and one of two length bytes, and length_field + 4 leaves the
    // key and three of four. The first three fields report byte counts when their data ends early,
    // the keyed ones do not. The key 0xE5 must print as 0xE5, although a signed char holding it is
    // negative.
    const std::vector<Case> cases = {
        {"an empty image", {}, "Xilinx bit file header field length unexpected EOF: 0 != 2"},
        {"one byte", header_cut_at(1), "Xilinx bit file header field length unexpected EOF: 1 != 2"},
        {"five of field 1's nine bytes", header_cut_at(2 + 5),
         "Xilinx bit file header field data unexpected EOF: 5 != 9"},
        {"field 1 of eight bytes", header([](auto& h) { h.field1.pop_back(); }),
         "Xilinx bit file header field invalid: length != 9"},
        {"field 2 of two bytes", header([](auto& h) { h.field2 = "ab"; }),
         "Xilinx bit file header field invalid: length != 1"},
        {"a design name of 201 bytes", header([](auto& h) { h.design_name = std::string(201, 'n'); }),
         "Xilinx bit file header field buffer overflow: 201 > 200"},
        {"a design name cut short", header_cut_at(11 + 3 + 2 + 10),
         "Xilinx bit file header field data unexpected EOF: 10 != 43"},
        {"no part key", header_cut_at(part_field), "Xilinx bit file header field key unexpected EOF"},
        {"part key 'x'", header([](auto& h) { h.part_key = 'x'; }),
         "Xilinx bit file header field invalid: key 0x78 != expected 0x62"},
        {"a part name of 201 bytes", header([](auto& h) { h.part_name = std::string(201, 'p'); }),
         "Xilinx bit file header field buffer overflow: 201 > 200"},
        {"a part field cut in its length", header_cut_at(part_field + 2),
         "Xilinx bit file header field length unexpected EOF"},
        {"a part name cut short", header_cut_at(part_field + 3 + 4),
         "Xilinx bit file header field data unexpected EOF"},
        {"a date of ten bytes", header([](auto& h) { h.date.pop_back(); }),
         "Xilinx bit file header field invalid: length != 11"},
        // A wrong length is reported before an oversized one.
        {"a date of 300 bytes", header([](auto& h) { h.date = std::string(300, 'd'); }),
         "Xilinx bit file header field invalid: length != 11"},
        {"date key 'C'", header([](auto& h) { h.date_key = 'C'; }),
         "Xilinx bit file header field invalid: key 0x43 != expected 0x63"},
        {"a time of eight bytes", header([](auto& h) { h.time.pop_back(); }),
         "Xilinx bit file header field invalid: length != 9"},
        {"length key 0xE5", header([](auto& h) { h.length_key = static_cast<char>(0xE5); }),
         "Xilinx bit file header field invalid: key 0xE5 != expected 0x65"},
        {"the image ends after the length key", header_cut_at(length_field + 1),
         "Xilinx bit file header field length unexpected EOF"},
        {"the image ends inside the bitstream length", header_cut_at(length_field + 4),
         "Xilinx bit file header field length unexpected EOF"},
        // A bitstream without its header opens with 0xFFFF where field 1's length belongs.
        {"a bare bitstream", testing::bitstream(200), "Xilinx bit file header field invalid: length != 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = stream_over(c.image);
        try {
            hal::validate_xilinx_bitfile(stream);
            ADD_FAILURE() << "accepted";
        } catch (const BitfileHeaderError& error) {
            // message is a std::string, so this compares text and not pointers.
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(BitfileHeaderTest, HeaderErrorsAreBitfileErrorsWithTheirOwnTitle) {
    const BitfileHeaderError error("Xilinx bit file header field key unexpected EOF");
    const BitfileError& base = error;
    EXPECT_EQ(base.get_error_type(), ErrorType::BitfileError);
    // The title is that of the derived class even when asked for through the base reference.
    EXPECT_EQ(base.get_error_title(), "Bitfile Header Error");
    EXPECT_EQ(base.get_status(), 500);
    EXPECT_EQ(base.to_problem().detail, "Xilinx bit file header field key unexpected EOF");
    EXPECT_EQ(BitfileError("x").get_error_title(), "Bitfile Error");
}

}  // namespace
}  // namespace vq
