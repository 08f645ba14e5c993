/*
 * Exercises the multipart reader first on requests built in memory, then on an upload through a
 * running server. Small helpers write out the bytes of a message, so that each case controls its
 * delimiters, headers and line breaks. Reading happens in the constructor of the message: a good
 * one is then asked for its parts by name, a bad one must throw a MultipartError with an exact
 * text. The upload test runs once per transport and compares what the handler read with what the
 * client sent.
 */
#include "service/web/multipart.hpp"

#include "service/web/blueprint.hpp"
#include "tests/web/server_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace vq::web {
namespace {

namespace http = boost::beast::http;

// Puts the header straight into the request, under a lower-case name, with no server in between.
// The callers keep the result in a variable that outlives the MultipartMessage made from it, so
// the message may point into the body.
Request form(std::string content_type, std::string body) {
    Request request;
    request.headers.emplace_back("content-type", std::move(content_type));
    request.body = std::move(body);
    return request;
}

std::string repeated(std::string_view text, std::size_t count) {
    std::string all;
    for (std::size_t done = 0; done < count; ++done) {
        all += text;
    }
    return all;
}

// The blank line ends the headers. No line break follows the content, as the one before the next
// delimiter belongs to that delimiter: callers add both together.
std::string part(std::string_view disposition, std::string_view content) {
    return "Content-Disposition: " + std::string(disposition) + "\r\n\r\n" + std::string(content);
}

// Media types and parameter names are case-insensitive, and so are the part names that the routes ask for.
TEST(MultipartMessage, ReadsTheMediaTypeAndPartNamesWithoutRegardToCase) {
    for (const char* content_type : {"multipart/form-data; charset=utf-8; BOUNDARY=\"XyZ\"",
                                     "Multipart/Form-Data; boundary=XyZ", "MULTIPART/FORM-DATA; Boundary=XyZ"}) {
        SCOPED_TRACE(content_type);
        // Text before the first delimiter and after the closing one is no part, and spaces may
        // follow a delimiter on its line, so three parts are expected. The names come quoted and
        // unquoted, in mixed case.
        const auto named =
            form(content_type, "preamble\r\n--XyZ\r\n" + part("form-data; name=\"Metadata\"", "{\"v\":1}") +
                                   "\r\n--XyZ  \r\n" + part("form-data; name=\"file\"; filename=\"a;b.bit\"", "first") +
                                   "\r\n--XyZ\r\n" + part("form-data; name=FILE", "second") +
                                   "\r\n--XyZ--\r\nepilogue");
        const MultipartMessage message(named);
        ASSERT_EQ(message.parts().size(), 3U);
        EXPECT_EQ(message.content("metadata"), "{\"v\":1}");
        EXPECT_EQ(message.content("METADATA"), "{\"v\":1}");
        EXPECT_EQ(message.content("File"), "first");  // the first of a repeated name
        EXPECT_EQ(message.content("absent"), "");
        // content() gives an empty text for an absent name, so it takes find() to tell that there
        // is no such part.
        EXPECT_EQ(message.find("absent"), nullptr);
    }
}

// A quoted value before the name may hold ";" and even "name=": neither ends the value or names the part.
TEST(MultipartMessage, AQuotedValueBeforeTheNameNeitherSplitsNorNamesThePart) {
    const auto quoted = form("multipart/form-data; boundary=b",
                             "--b\r\n" + part(R"(form-data; filename="x; name=decoy; \"y\".bit"; name="file")", "image") +
                                 "\r\n--b--");
    const MultipartMessage message(quoted);
    ASSERT_EQ(message.parts().size(), 1U);
    EXPECT_EQ(message.parts()[0].name, "file");
    EXPECT_EQ(message.content("file"), "image");
    EXPECT_EQ(message.find("decoy"), nullptr);
}

// A form at every limit of the reader at once is read whole: the limits refuse only what no client sends.
TEST(MultipartMessage, ReadsAFormAtItsLimits) {
    const std::string disposition = "Content-Disposition: form-data; name=";
    // Fills the line to exactly 8192 bytes without its line break: 37 of header text and 8155 of
    // name.
    const std::string long_name(MultipartMessage::header_line_limit - disposition.size(), 'n');
    std::string lines = disposition + long_name + "\r\n";
    // Starts at 1 because the disposition is the first header line: 63 more make 64.
    for (std::size_t line = 1; line < MultipartMessage::part_header_limit; ++line) {
        lines += "X-Line: " + std::to_string(line) + "\r\n";
    }
    std::string body = "--b\r\n" + lines + "\r\nfirst";
    // Starts at 1 as well: the part above and p1 to p255 make 256.
    for (std::size_t index = 1; index < MultipartMessage::part_limit; ++index) {
        body += "\r\n--b\r\n" + part("form-data; name=p" + std::to_string(index), std::to_string(index));
    }
    body += "\r\n--b--";
    const auto request = form("multipart/form-data; boundary=b", body);
    const MultipartMessage message(request);
    ASSERT_EQ(message.parts().size(), MultipartMessage::part_limit);
    EXPECT_EQ(message.parts()[0].name, long_name);
    EXPECT_EQ(message.content(long_name), "first");
    EXPECT_EQ(message.content("p255"), "255");
}

TEST(MultipartMessage, RefusesMalformedMessagesWithClearTexts) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string error;
    };
    const std::string ok_part = part("form-data; name=a", "x");
    const std::string disposition = "Content-Disposition: form-data; name=";
    const std::string too_long_name(MultipartMessage::header_line_limit + 1 - disposition.size(), 'n');
    // The limit rows go one past: the disposition and 64 short lines make 65 header lines, and 257
    // parts follow one another. Their texts spell out 64, 8192 and 256 while the bodies use the
    // constants, so a changed limit must be carried into the texts by hand.
    const Case cases[] = {
        {"multipart/form-data", "--b\r\n" + ok_part + "\r\n--b--", "Empty boundary in multipart message"},
        {"multipart/form-data; boundary=", "--b\r\n" + ok_part + "\r\n--b--", "Empty boundary in multipart message"},
        {"", "--b\r\n" + ok_part + "\r\n--b--", "No Content-Type for a multipart message"},
        {"application/json; boundary=b", "--b\r\n" + ok_part + "\r\n--b--",
         "Content-Type 'application/json' where a multipart message was expected"},
        {"multipart/form-data; boundary=b", "", "Empty body where a multipart message was expected"},
        {"multipart/form-data; boundary=b", "no delimiter at all", "Unable to find delimiter in multipart message"},
        {"multipart/form-data; boundary=b", "--b\r\n" + ok_part,
         "Unable to find the delimiter that ends a part in multipart message"},
        {"multipart/form-data; boundary=b", "--b\r\n" + ok_part + "\r\n--b",
         "Malformed delimiter line in multipart message"},
        {"multipart/form-data; boundary=b", "--bx\r\n" + ok_part + "\r\n--b--",
         "Malformed delimiter line in multipart message"},
        {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\nx\r\n--b--",
         "Malformed part headers in multipart message"},
        {"multipart/form-data; boundary=b", "--b\r\nno colon\r\n\r\nx\r\n--b--",
         "Malformed part headers in multipart message"},
        {"multipart/form-data; boundary=b", "--b\r\n" + part("form-data", "x") + "\r\n--b--",
         "Part without a name in multipart message"},
        {"multipart/form-data; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
         "Part without a name in multipart message"},
        // Shapes that a reader keeping what it reads would hold at many times their size: empty parts (the
        // first is refused), and one step past each limit.
        {"multipart/form-data; boundary=b", repeated("--b\r\n\r\n\r\n", 1000) + "--b--",
         "Part without a name in multipart message"},
        {"multipart/form-data; boundary=b",
         "--b\r\n" + disposition + "a\r\n" + repeated("a:\r\n", MultipartMessage::part_header_limit) + "\r\nx\r\n--b--",
         "A part of the multipart message has more than 64 header lines"},
        {"multipart/form-data; boundary=b", "--b\r\n" + disposition + too_long_name + "\r\n\r\nx\r\n--b--",
         "A part of the multipart message has a header line longer than 8192 bytes"},
        {"multipart/form-data; boundary=b",
         repeated("--b\r\n" + ok_part + "\r\n", MultipartMessage::part_limit + 1) + "--b--",
         "The multipart message has more than 256 parts"},
    };
    for (const auto& [content_type, body, error] : cases) {
        SCOPED_TRACE(content_type + " | " + body.substr(0, 100));
        try {
            const auto request = form(content_type, body);
            const MultipartMessage message(request);
            // Reached only when the constructor accepts the message; an exception of another type
            // leaves the try block uncaught and fails the test too.
            ADD_FAILURE() << "no error";
        } catch (const MultipartError& thrown) {
            EXPECT_EQ(thrown.what(), error);
        }
    }
}

class MultipartUpload : public ::testing::TestWithParam<test::Transport> {};

// Several MiB of random bytes, seeded with line breaks and near-delimiters, arrive byte for byte.
TEST_P(MultipartUpload, ArrivesByteForByte) {
    std::string image(6 << 20, '\0');
    // A fixed seed gives the same image on each run, so a failure can be repeated.
    std::mt19937 random(11);
    for (auto& byte : image) {
        byte = static_cast<char>(random());
    }
    const std::string boundary = "------------------------d74496d66958873e";
    // Each of the 63 places gets a line break, two dashes and the boundary without its last
    // character, which a search must pass over. The text replaces as many bytes as it has, so the
    // image keeps its size, and the 64 bytes of room keep the last one inside it.
    for (std::size_t at = 1000; at + 64 < image.size(); at += 100'003) {
        image.replace(at, 4 + boundary.size() - 1, "\r\n--" + boundary.substr(0, boundary.size() - 1));
    }
    const std::string body = "--" + boundary + "\r\n" + part("form-data; name=\"METADATA\"", "{\"version\":\"1\"}") +
                             "\r\n--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"File\"; filename=\"image.bit\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             image + "\r\n--" + boundary + "--\r\n";

    Blueprint root("v1");
    // Written by the handler on a thread of the server and read here only once the response is
    // back. Declared before the server, they outlive it.
    std::string received;
    std::string metadata;
    root.route(
        Method::GET, "/update/fpga",
        [&](const Request& request) {
            const MultipartMessage message(request);
            metadata = message.content("metadata");
            received = message.content("file");
            return Response{};
        },
        RouteOptions{.body_limit = 64 << 20});
    test::TestServer server(GetParam(), root);
    auto client = server.connect();
    const auto response = client.request(http::verb::get, "/v1/update/fpga", body,
                                         {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(metadata, "{\"version\":\"1\"}");
    EXPECT_EQ(received.size(), image.size());
    // Compared as a bool, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(received == image);
}

// The suffixes Tcp and Unix in the test names come from the stream operator of Transport.
INSTANTIATE_TEST_SUITE_P(Transports, MultipartUpload, ::testing::Values(test::Transport::Tcp, test::Transport::Unix),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace vq::web
