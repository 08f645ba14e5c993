#pragma once
// Requests to the real service, each on a connection of its own, over TCP or over the Unix socket.

#include "tests/support/bitfile_writer.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/beast/http/verb.hpp>

#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <string>
#include <utility>
#include <vector>

namespace vq::testing {

enum class Transport { tcp, unix_socket };

// How often `what` stands in `text` from `from` on: a log line per request, per card.
inline std::size_t occurrences(const std::string& text, const std::string& what, std::size_t from = 0) {
    std::size_t count = 0;
    for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

struct Answer {
    int status = 0;
    std::string content_type;
    std::string location;
    std::string body;
};

inline web::test::Client connect(const ServiceProcess& service, Transport transport) {
    return transport == Transport::tcp ? web::test::Client::tcp(service.port())
                                       : web::test::Client::unix_socket(service.socket_path());
}

inline Answer ask(const ServiceProcess& service, Transport transport, boost::beast::http::verb method,
                  const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    namespace http = boost::beast::http;
    web::test::Client client = connect(service, transport);
    const auto response = client.request(method, target, body, std::move(headers));
    return Answer{.status = static_cast<int>(response.result_int()),
                  .content_type = std::string(response[http::field::content_type]),
                  .location = std::string(response[http::field::location]),
                  .body = response.body()};
}

// An FPGA update of a small generated image (`version` in its metadata), sent on a connection of its own
// whose answer the caller reads when it wants: the update holds each card it reaches, one at a time in
// the order the information lists them.
inline web::test::Client send_fpga_update(const ServiceProcess& service, Transport transport,
                                          const std::string& version, std::size_t bitstream_size = 64u << 10) {
    const std::vector<std::byte> image = bitfile(bitstream_size, 3);
    const std::string boundary = "velna-test-boundary";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                             R"({"version": ")" + version + R"(", "type": "Primary"})" + "\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                             std::string(reinterpret_cast<const char*>(image.data()), image.size()) + "\r\n--" +
                             boundary + "--\r\n";
    web::test::Client client = connect(service, transport);
    client.send("POST /v1/update/fpga HTTP/1.1\r\nHost: velna\r\nContent-Type: multipart/form-data; boundary=" +
                boundary + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    return client;
}

// A small well-formed FPGA image written to `folder` as "velna.bit"; its path. Writing it and reading it
// back takes a few hundred milliseconds a card on an idle machine: tests that wait for an update bound a
// hang, not the update's speed.
inline std::filesystem::path write_image_file(const std::filesystem::path& folder) {
    const auto path = folder / "velna.bit";
    const std::vector<std::byte> image = bitfile(4u << 10, 9);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

// An FPGA image sent with curl's own multipart upload, and what came back.
struct UploadAnswer {
    std::string status;  // curl's "%{http_code}": "000" when nothing came back
    std::string retry_after;
    std::string body;
};

// `folder` holds the image and the answer's files, named after `name`. Every argument is a path of the
// test's own temporary folder or a fixed text. With `verify`, each card's flash is read back after it is
// written.
inline UploadAnswer upload_fpga_image(const ServiceProcess& service, Transport transport,
                                      const std::filesystem::path& image, const std::filesystem::path& folder,
                                      const std::string& name, bool verify = false) {
    const auto headers = folder / (name + ".headers");
    const auto body = folder / (name + ".body");
    const std::string url =
        transport == Transport::tcp
            ? "http://127.0.0.1:" + std::to_string(service.port()) + "/v1/update/fpga"
            : "--unix-socket '" + service.socket_path().string() + "' http://localhost/v1/update/fpga";
    const std::string metadata =
        std::string(R"({"version": "VQ-9", "type": "Primary")") + (verify ? R"(, "verify": true})" : "}");
    const std::string command = "curl -s --max-time 280 -D '" + headers.string() + "' -o '" + body.string() +
                                "' -w '%{http_code}' -F 'metadata=" + metadata + ";type=application/json' -F 'file=@" +
                                image.string() + "' " + url;
    UploadAnswer answer;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> chunk{};
        while (const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
            answer.status.append(chunk.data(), count);
        }
        ::pclose(pipe);
    }
    if (std::filesystem::exists(headers)) {
        std::istringstream lines(read_text_file(headers));
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 12 && boost::algorithm::iequals(line.substr(0, 12), "Retry-After:")) {
                answer.retry_after = boost::algorithm::trim_copy(line.substr(12));
            }
        }
    }
    if (std::filesystem::exists(body)) answer.body = read_text_file(body);
    return answer;
}

}  // namespace vq::testing
