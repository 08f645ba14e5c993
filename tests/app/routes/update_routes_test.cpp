// The update routes on the program's web application, over a stand-in for the cards' update
// operations that looks at what each operation receives while it runs. An FPGA image is up to 256 MiB,
// and each server's memory for bodies counts what the bodies of its uploads hold: the image must reach
// the operation as it lies in the request body, never as a second copy that nothing counts. What the
// cards do with an image is shown on emulated cards by the end-to-end tests.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/app/routes/update_routes.hpp"
#include "service/web/multipart.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/web/client.hpp"

#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own count of live allocations (its runtime serves malloc, so glibc's figures stay empty).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vq {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// What the process's live allocations hold now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// What one operation received, seen while it ran: the image is gone with its request afterwards.
struct ReceivedUpload {
    std::string operation;
    std::string version;
    bool verify = false;
    FlashType type = FlashType::Primary;
    bool image_as_sent = false;
    std::size_t heap_growth = 0;  // over what the process held before the upload was sent
};

// The server's handlers read it while they run, so it holds a copy of the image it expects rather than a
// view of the test's request: a handler still running when a failed test leaves its body reads nothing
// of the test's, and the fixture's stop waits for that handler before the recorder goes.
class UploadRecorder : public UpdateService {
public:
    // Before each upload: the image as the client sends it, then what the process holds with that copy.
    void expect(std::span<const std::byte> image) {
        const std::lock_guard lock(mutex_);
        expected_.assign(image.begin(), image.end());
        heap_before_ = heap_in_use();
        received_.reset();
    }

    std::optional<ReceivedUpload> received() {
        const std::lock_guard lock(mutex_);
        return received_;
    }

    void update_fpga(UpdateRequest request) override { record("update_fpga", request); }
    void verify_fpga(UpdateRequest request) override { record("verify_fpga", request); }
    void update_pll(UpdateRequest request) override { record("update_pll", request); }

private:
    void record(std::string operation, const UpdateRequest& request) {
        const std::size_t heap = heap_in_use();
        const std::lock_guard lock(mutex_);
        received_ = ReceivedUpload{.operation = std::move(operation),
                                   .version = request.version,
                                   .verify = request.verify,
                                   .type = request.type,
                                   .image_as_sent = std::ranges::equal(request.image, expected_),
                                   .heap_growth = heap > heap_before_ ? heap - heap_before_ : 0};
    }

    std::mutex mutex_;
    std::vector<std::byte> expected_;
    std::size_t heap_before_ = 0;
    std::optional<ReceivedUpload> received_;
};

class UpdateRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        application = std::make_unique<Application>("127.0.0.1", 0, socket_path());
        route_update_service(*application, recorder);
        running = std::async(std::launch::async, [this] { return application->run_forever(); });
        for (int attempt = 0; attempt < 2000; ++attempt) {
            if (application->tcp_port() != 0) {
                try {
                    web::test::Client::unix_socket(socket_path()).request(http::verb::get, "/");
                    return;
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the servers did not start";
    }

    void TearDown() override {
        application->request_stop();
        running.wait();
    }

    std::filesystem::path socket_path() const { return folder.path() / "run" / "velna.sock"; }

    web::test::Client connect(bool unix_socket) const {
        return unix_socket ? web::test::Client::unix_socket(socket_path())
                           : web::test::Client::tcp(application->tcp_port());
    }

    testing::TemporaryDirectory folder;
    UploadRecorder recorder;
    std::unique_ptr<Application> application;
    std::future<bool> running;
};

constexpr std::string_view boundary = "velna-upload-3f9c2e";

// Bytes that vary, none of them a line break, so the boundary cannot show up inside the image.
std::string image_of(std::size_t size) {
    std::string image(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(0x20 + (state >> 24) % 0x60);
    }
    return image;
}

std::string repeated(std::string_view text, std::size_t count) {
    std::string all;
    for (std::size_t done = 0; done < count; ++done) {
        all += text;
    }
    return all;
}

// A whole request with its body, as curl sends an upload.
std::string upload_request(std::string_view method, std::string_view target, std::string_view metadata,
                           std::string_view image) {
    std::string body;
    body.reserve(image.size() + 512);
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n");
    body.append(metadata).append("\r\n--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"file\"; filename=\"velna.bit\"\r\n");
    body.append("Content-Type: application/octet-stream\r\n\r\n");
    body.append(image).append("\r\n--").append(boundary).append("--\r\n");
    std::string request;
    request.reserve(body.size() + 256);
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: velna\r\n");
    request.append("Content-Type: multipart/form-data; boundary=").append(boundary).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    request.append(body);
    return request;
}

// While an operation runs, the process holds about one image more than before the upload was sent: the
// request body, which the server's memory for bodies counts. A copy of the image would make it two.
TEST_F(UpdateRoutesTest, EachOperationReadsTheImageInTheRequestBodyWithoutACopy) {
    constexpr std::size_t image_size = std::size_t{16} << 20;
    const std::string image = image_of(image_size);
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view operation;
    };
    for (const Case c : {Case{"POST", "/v1/update/fpga", "update_fpga"}, Case{"GET", "/v1/update/fpga", "verify_fpga"},
                         Case{"POST", "/v1/update/pll", "update_pll"}}) {
        for (const bool unix_socket : {false, true}) {
            SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + (unix_socket ? " (unix)" : " (tcp)"));
            const std::string request =
                upload_request(c.method, c.target, R"({"version": "VQ-7", "verify": true, "type": "Failsafe"})", image);
            // The image ends the body but for the closing delimiter.
            const std::size_t closing = std::string("\r\n--").append(boundary).append("--\r\n").size();
            const std::string_view sent_image(request.data() + request.size() - closing - image.size(), image.size());
            auto client = connect(unix_socket);
            // The upload and the operation's look at it take what the machine gives them; the limit only
            // ends a test whose server never answers, within ctest's time for the test.
            client.set_timeout(std::chrono::minutes(4));
            recorder.expect(std::as_bytes(std::span(sent_image)));
            client.send(request);
            EXPECT_EQ(client.read().result_int(), 200);

            const auto received = recorder.received();
            ASSERT_TRUE(received);
            EXPECT_EQ(received->operation, c.operation);
            EXPECT_EQ(received->version, "VQ-7");
            EXPECT_TRUE(received->verify);
            EXPECT_EQ(received->type, FlashType::Failsafe);
            EXPECT_TRUE(received->image_as_sent);
            EXPECT_LT(received->heap_growth, image_size + image_size / 2);
        }
    }
}

// A body that is no form the service can read is the caller's error: 400 with a problem that says what is
// wrong with it, logged as a warning without a stack trace, and no operation runs.
TEST_F(UpdateRoutesTest, AFormThatCannotBeReadIsTheCallersError) {
    const std::string multipart = "multipart/form-data; boundary=" + std::string(boundary);
    const std::string delimiter = "--" + std::string(boundary) + "\r\n";
    const std::string file_disposition = "Content-Disposition: form-data; name=\"file\"\r\n";
    const std::string closing = "\r\n--" + std::string(boundary) + "--\r\n";
    struct Case {
        const char* what;
        std::optional<std::string> content_type;
        std::string body;
        std::string detail;
    };
    const Case cases[] = {
        {"a body that is no form", multipart, "this is no form", "Unable to find delimiter in multipart message"},
        {"an empty body", multipart, "", "Empty body where a multipart message was expected"},
        {"a form without its closing delimiter", multipart,
         "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}",
         "Unable to find the delimiter that ends a part in multipart message"},
        {"a Content-Type that is not multipart", "application/json", "{}",
         "Content-Type 'application/json' where a multipart message was expected"},
        {"a multipart Content-Type without a boundary", "multipart/form-data", "--b\r\n\r\nx\r\n--b--",
         "Empty boundary in multipart message"},
        {"no Content-Type", std::nullopt, "--b\r\n\r\nx\r\n--b--", "No Content-Type for a multipart message"},
        // Shapes that no client sends and that a reader keeping what it reads would hold at many times
        // their size.
        {"a part with more header lines than a client sends", multipart,
         delimiter + file_disposition + repeated("a:\r\n", web::MultipartMessage::part_header_limit) + "\r\nx" +
             closing,
         "A part of the multipart message has more than 64 header lines"},
        {"a header line longer than a client sends", multipart,
         delimiter + file_disposition + "X-Long: " + std::string(web::MultipartMessage::header_line_limit, 'x') +
             "\r\n\r\nx" + closing,
         "A part of the multipart message has a header line longer than 8192 bytes"},
        {"more parts than a client sends", multipart,
         repeated(delimiter + file_disposition + "\r\nx\r\n", web::MultipartMessage::part_limit + 1) + "--" +
             std::string(boundary) + "--\r\n",
         "The multipart message has more than 256 parts"},
    };
    for (const Case& c : cases) {
        for (const bool unix_socket : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (unix_socket ? " (unix)" : " (tcp)"));
            testing::LogCapture log;
            recorder.expect({});
            std::string request = "POST /v1/update/fpga HTTP/1.1\r\nHost: velna\r\n";
            if (c.content_type) request.append("Content-Type: ").append(*c.content_type).append("\r\n");
            request.append("Content-Length: ").append(std::to_string(c.body.size())).append("\r\n\r\n").append(c.body);
            auto client = connect(unix_socket);
            client.send(request);
            const auto answer = client.read();
            EXPECT_EQ(answer.result_int(), 400);
            EXPECT_EQ(answer.body(), R"({"problem":{"type":"urn:problem-type:VQ:InvalidForm","href":")" +
                                         std::string(problem_documentation_link) +
                                         R"(","title":"Invalid Form","status":400,"detail":")" + c.detail +
                                         R"(","instance":"urn:error-class:InvalidForm"}})");
            EXPECT_FALSE(recorder.received());
            EXPECT_THAT(log.lines_at("warning"),
                        ::testing::ElementsAre("urn:problem-type:VQ:InvalidForm [400] - Invalid Form: " + c.detail));
            EXPECT_THAT(log.lines_at("error"), ::testing::IsEmpty());
        }
    }
}

}  // namespace
}  // namespace vq
