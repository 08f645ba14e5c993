#pragma once
// A small HTTP client for the tests: one connection over TCP or a Unix socket, raw bytes or whole
// requests out, whole responses in, every wait bounded so that a faulty server fails a test instead
// of hanging it.

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::web::test {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class Client {
public:
    static constexpr auto timeout = std::chrono::seconds(20);

    // `receive_buffer` fixes the size of the client's receive buffer (0 leaves it to the system).
    static Client tcp(std::uint16_t port, int receive_buffer = 0);
    static Client unix_socket(const std::filesystem::path& path, int receive_buffer = 0);

    // Each later send and read of this client may take `limit` in place of `timeout`: a hang guard for
    // an answer that comes after work whose time no test may bound (a flash update, a large upload).
    void set_timeout(std::chrono::steady_clock::duration limit) { timeout_ = limit; }

    // Sends the bytes as they are.
    void send(std::string_view bytes);
    // Reads one response (an interim "100 Continue" is one too); throws on timeout or a closed connection.
    HttpResponse read();
    HttpResponse request(boost::beast::http::verb method, std::string target, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {});
    // True when the server closes the connection without sending anything more.
    bool closed_by_server();
    void close();

private:
    Client(const boost::asio::generic::stream_protocol::endpoint& endpoint, int receive_buffer);
    // Runs the pending operation to its end.
    void finish();

    std::unique_ptr<boost::asio::io_context> context_;  // on the heap, so that clients move
    boost::beast::basic_stream<boost::asio::generic::stream_protocol> stream_;
    boost::beast::flat_buffer buffer_;
    std::chrono::steady_clock::duration timeout_ = timeout;
};

}  // namespace vq::web::test
