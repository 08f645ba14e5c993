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

Request form(std::string content_type, std::string body) {
    Request request;
    request.headers.emplace_back("content-type", std::move(content_type));
    request.body = std::move(body);
    return request;
}

std::string part(std::string_view disposition, std::string_view content) {
    return "Content-Disposition: " + std::string(disposition) + "\r\n\r\n" + std::string(content);
}

TEST(MultipartMessage, ReadsPartsByNameWithoutRegardToCase) {
    const auto named = form("multipart/form-data; charset=utf-8; BOUNDARY=\"XyZ\"",
                            "preamble\r\n--XyZ\r\n" + part("form-data; name=\"Metadata\"", "{\"v\":1}") +
                                "\r\n--XyZ  \r\n" + part("form-data; name=\"file\"; filename=\"a;b.bit\"", "first") +
                                "\r\n--XyZ\r\n" + part("form-data; name=FILE", "second") + "\r\n--XyZ--\r\nepilogue");
    const MultipartMessage message(named);
    ASSERT_EQ(message.parts().size(), 3U);
    EXPECT_EQ(message.content("metadata"), "{\"v\":1}");
    EXPECT_EQ(message.content("METADATA"), "{\"v\":1}");
    EXPECT_EQ(message.content("File"), "first");  // the first of a repeated name
    EXPECT_EQ(message.content("absent"), "");
    EXPECT_EQ(message.find("absent"), nullptr);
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

TEST(MultipartMessage, RefusesMalformedMessagesWithClearTexts) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string error;
    };
    const std::string ok_part = part("form-data; name=a", "x");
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
    };
    for (const auto& [content_type, body, error] : cases) {
        SCOPED_TRACE(content_type + " | " + body);
        try {
            const auto request = form(content_type, body);
            const MultipartMessage message(request);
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
    std::mt19937 random(11);
    for (auto& byte : image) {
        byte = static_cast<char>(random());
    }
    const std::string boundary = "------------------------d74496d66958873e";
    for (std::size_t at = 1000; at + 64 < image.size(); at += 100'003) {
        image.replace(at, 4 + boundary.size() - 1, "\r\n--" + boundary.substr(0, boundary.size() - 1));
    }
    const std::string body = "--" + boundary + "\r\n" + part("form-data; name=\"METADATA\"", "{\"version\":\"1\"}") +
                             "\r\n--" + boundary + "\r\n" +
                             "Content-Disposition: form-data; name=\"File\"; filename=\"image.bit\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             image + "\r\n--" + boundary + "--\r\n";

    Blueprint root("v1");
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
    EXPECT_TRUE(received == image);
}

INSTANTIATE_TEST_SUITE_P(Transports, MultipartUpload, ::testing::Values(test::Transport::Tcp, test::Transport::Unix),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace vq::web
