/*
 * Runs asynchronous socket operations one at a time as if they were blocking: each sets a deadline
 * on the stream, starts the operation and runs the private io_context until it has completed, then
 * looks at the error its handler stored. The asynchronous form is needed because the deadlines of
 * a Beast stream act on asynchronous operations only. Bytes read past the end of one response stay
 * in the buffer for the next read.
 */
#include "tests/web/client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <stdexcept>

namespace vq::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

Client Client::tcp(std::uint16_t port, int receive_buffer) {
    return Client(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), receive_buffer);
}

Client Client::unix_socket(const std::filesystem::path& path, int receive_buffer) {
    return Client(asio::local::stream_protocol::endpoint(path.string()), receive_buffer);
}

Client::Client(const asio::generic::stream_protocol::endpoint& endpoint, int receive_buffer)
    : context_(std::make_unique<asio::io_context>()), stream_(*context_) {
    // The socket is opened by hand only to set the option; otherwise async_connect opens it.
    if (receive_buffer > 0) {
        // Before connecting, so that TCP does not grow it on its own.
        stream_.socket().open(endpoint.protocol());
        stream_.socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    // A value other than success, so that a handler that never ran would not pass for a completed
    // operation. The other operations start the same way.
    error_code result = asio::error::would_block;
    stream_.expires_after(timeout);
    stream_.async_connect(endpoint, [&](error_code error) { result = error; });
    finish();
    if (result) {
        throw boost::system::system_error(result, "connect");
    }
}

void Client::finish() {
    // run() leaves the context stopped when it runs out of work; without the restart the next
    // run() would return at once and the new operation would not progress.
    context_->restart();
    context_->run();
}

void Client::send(std::string_view bytes) {
    error_code result = asio::error::would_block;
    stream_.expires_after(timeout_);
    asio::async_write(stream_, asio::buffer(bytes), [&](error_code error, std::size_t) { result = error; });
    finish();
    if (result) {
        throw boost::system::system_error(result, "send");
    }
}

HttpResponse Client::read() {
    // A fresh parser for each response, as a parser takes one message only; the buffer is what
    // lasts between calls.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // tests fetch answers larger than Beast's default of 8 MB
    error_code result = asio::error::would_block;
    stream_.expires_after(timeout_);
    http::async_read(stream_, buffer_, parser, [&](error_code error, std::size_t) { result = error; });
    finish();
    if (result) {
        throw boost::system::system_error(result, "read");
    }
    return parser.release();
}

HttpResponse Client::request(http::verb method, std::string target, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers) {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "test");
    for (const auto& [name, value] : headers) {
        // set() replaces a field of the same name, so a caller can override Host, and of a name
        // given twice the last value stays.
        request.set(name, value);
    }
    request.body() = std::move(body);
    // After the body is in place, because Content-Length is worked out from it.
    request.prepare_payload();
    error_code result = asio::error::would_block;
    stream_.expires_after(timeout_);
    http::async_write(stream_, request, [&](error_code error, std::size_t) { result = error; });
    finish();
    if (result) {
        throw boost::system::system_error(result, "write");
    }
    return read();
}

bool Client::closed_by_server() {
    char byte = 0;
    error_code result = asio::error::would_block;
    stream_.expires_after(timeout_);
    // Bytes left over from an earlier read mean that the server did send more.
    if (buffer_.size() != 0) {
        return false;
    }
    stream_.async_read_some(asio::buffer(&byte, 1), [&](error_code error, std::size_t) { result = error; });
    finish();
    // A byte that arrives leaves success and a timeout leaves its own error, so both give false. A
    // reset counts as closing just as an orderly end does.
    return result == asio::error::eof || result == asio::error::connection_reset;
}

void Client::close() {
    error_code ignored;
    // The error is dropped because the server may have closed the connection first.
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.close();
}

}  // namespace vq::web::test
