/*
 * Checks the bodies that the API returns: JSON text made from a described struct, and a zip
 * archive read from disk. Each ZIP test works in a new temporary directory, made in SetUp and
 * removed with its contents in TearDown.
 */
#include "service/api/responses.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

struct Versions {
    std::string sdk;
    std::string driver;
    std::string service;
};
BOOST_DESCRIBE_STRUCT(Versions, (), (sdk, driver, service))

TEST(Responses, JsonBodiesCarryTheirTextAndContentType) {
    const JsonReturnable body = to_json(Versions{"Unknown (Library not found)", "1.2", "1.0.1"});
    EXPECT_EQ(body.content_type(), "application/json");
    EXPECT_EQ(body.dump(), R"J({"sdk":"Unknown (Library not found)","driver":"1.2","service":"1.0.1"})J");
    // A second dump must give the same text, so dumping may not use up the body.
    EXPECT_EQ(body.dump(), body.dump());
}

class ZipReturnableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velna-responses-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

TEST_F(ZipReturnableTest, SendsTheWholeArchiveByteForByte) {
    std::string bytes("PK\x03\x04", 4);
    // A zero byte, a line break and 0xff would expose reading as a C string or in text mode.
    bytes += std::string("\0\r\n\xff", 4);
    bytes += std::string(200000, 'z');
    const auto path = directory_ / "velna-logs.zip";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(path, std::ios::binary) << bytes;

    const ZipReturnable body(path);
    EXPECT_EQ(body.content_type(), "application/zip");
    EXPECT_EQ(body.dump(), bytes);
}

TEST_F(ZipReturnableTest, AnArchiveThatCannotBeReadIsAnError) {
    // The second path exists but is a directory. Construction stays outside the try block, so the
    // error has to come from dump.
    for (const auto& path : {directory_ / "missing.zip", directory_}) {
        SCOPED_TRACE(path.string());
        const ZipReturnable body(path);
        try {
            body.dump();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to open zip file for reading");
        }
    }
}

}  // namespace
}  // namespace vq
