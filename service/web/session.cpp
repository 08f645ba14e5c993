#include "service/web/session.hpp"

#include "service/web/log.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vq::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// How long a closing connection may take to drain what the client still sends, so that the client
// reads our answer instead of a reset.
constexpr auto linger_time = std::chrono::seconds(2);

// Room for a whole header plus this much. Body bytes leave the buffer as they are parsed, so only text
// that the parser must see whole stays in it beyond the header: a chunk header with its extensions,
// the trailer lines. Beast sets no limit of its own on those, so this one keeps a client from growing
// the buffer without end; running into it fails the read with buffer_overflow.
constexpr std::size_t buffer_slack = std::size_t{64} << 10;

std::size_t buffer_limit(std::size_t header_limit) {
    return header_limit > SIZE_MAX - buffer_slack ? SIZE_MAX : header_limit + buffer_slack;
}

// Bounds what the transfer rate adds, so that a deadline for an unlimited body stays representable.
constexpr auto longest_transfer = std::chrono::hours(24);

bool is_parse_error(const error_code& error) {
    return &error.category() == &http::make_error_code(http::error::bad_target).category();
}

template <class Protocol>
class Session : public std::enable_shared_from_this<Session<Protocol>> {
public:
    Session(typename Protocol::socket socket, const SessionContext& context, ConnectionLimit::Slot slot,
            std::string peer_name, std::optional<PeerCredentials> peer)
        : slot_(std::move(slot)),
          stream_(std::move(socket)),
          buffer_(buffer_limit(context.header_limit)),
          context_(context),
          peer_name_(std::move(peer_name)),
          peer_(peer) {}

    void start() {
        asio::dispatch(stream_.get_executor(),
                       beast::bind_front_handler(&Session::read_header, this->shared_from_this()));
    }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(context_.header_limit, UINT32_MAX)));
        // The body limit depends on the route, which is known once the header is read.
        parser_->body_limit(boost::none);
        stream_.expires_after(context_.idle_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, this->shared_from_this()));
    }

    void on_header(error_code error, std::size_t) {
        if (error) {
            return on_read_error(error);
        }
        const auto& request = parser_->get();
        const std::string_view target = request.target();
        match_ = context_.dispatcher.route(request.method_string(), target.substr(0, target.find('?')));
        std::size_t limit = context_.body_limit;
        if (match_.outcome == RouteMatch::Outcome::Found && match_.route->options.body_limit) {
            limit = *match_.route->options.body_limit;
        }
        const auto length = parser_->content_length();
        if (length && *length > limit) {
            return reject(413,
                          "body of " + std::to_string(*length) + " bytes over the limit of " + std::to_string(limit));
        }
        parser_->body_limit(limit);  // counts chunked bodies as they come
        // Set once: however steadily the body trickles in, it must be whole by then. A chunked body
        // may take the time of the largest one the route accepts.
        body_deadline_ = std::chrono::steady_clock::now() + transfer_time(length ? *length : limit);
        if (parser_->is_done()) {
            return respond();
        }
        if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            continue_.emplace(http::status::continue_, request.version());
            expire_within_body_deadline();
            return http::async_write(stream_, *continue_,
                                     beast::bind_front_handler(&Session::on_continue_sent, this->shared_from_this()));
        }
        read_body();
    }

    void on_continue_sent(error_code error, std::size_t) {
        if (error) {
            return close();
        }
        read_body();
    }

    void read_body() {
        expire_within_body_deadline();
        http::async_read_some(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&Session::on_body, this->shared_from_this()));
    }

    // The client may stay silent for the idle timeout, but never past the body's deadline.
    void expire_within_body_deadline() {
        stream_.expires_at(std::min(body_deadline_, std::chrono::steady_clock::now() + context_.idle_timeout));
    }

    // The transfer timeout plus the time for `bytes` at the transfer rate.
    std::chrono::steady_clock::duration transfer_time(std::size_t bytes) const {
        using Seconds = std::chrono::duration<double>;
        const auto rate = static_cast<double>(std::max<std::size_t>(context_.transfer_rate, 1));
        const Seconds at_rate = std::min(Seconds(static_cast<double>(bytes) / rate), Seconds(longest_transfer));
        return context_.transfer_timeout + std::chrono::duration_cast<std::chrono::steady_clock::duration>(at_rate);
    }

    void on_body(error_code error, std::size_t) {
        if (error) {
            return on_read_error(error);
        }
        if (!parser_->is_done()) {
            return read_body();
        }
        respond();
    }

    void on_read_error(const error_code& error) {
        if (error == http::error::header_limit) {
            return reject(431, error.message());
        }
        if (error == http::error::body_limit) {
            return reject(413, error.message());
        }
        // Includes buffer_overflow: a chunk header or trailer line that does not fit the buffer.
        if (is_parse_error(error) && error != http::error::end_of_stream && error != http::error::partial_message) {
            return reject(400, error.message());
        }
        // The client went away or stayed silent too long: nobody to answer.
        close();
    }

    void respond() {
        auto& message = parser_->get();
        const auto version = message.version();
        const bool keep_alive = message.keep_alive();

        Request request;
        request.method = message.method_string();
        request.target = message.target();
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) {
            request.query = QueryParameters(std::string_view(request.target).substr(question + 1));
        }
        request.parameters = std::move(match_.parameters);
        for (const auto& field : message) {
            request.headers.emplace_back(field.name_string(), field.value());
        }
        request.body = std::move(message.body());
        request.peer = peer_;

        if (log_enabled(LogLevel::Info)) {
            log(LogLevel::Info, "Request: " + peer_name_ + " HTTP/" + std::to_string(version / 10) + "." +
                                    std::to_string(version % 10) + " " + request.method + " " + request.target);
        }
        Response response;
        {
            const WorkerPool::Busy busy(context_.workers);
            stream_.expires_never();
            response = context_.dispatcher.respond(match_, request);
        }
        if (log_enabled(LogLevel::Info)) {
            log(LogLevel::Info,
                "Response: " + peer_name_ + " " + request.target + " " + std::to_string(response.status));
        }
        send(std::move(response), version, keep_alive);
    }

    // Answers a request that could not be read whole; what follows it on the connection cannot be
    // trusted, so the connection closes.
    void reject(int status, const std::string& reason) {
        log(LogLevel::Info, "Refused a request from " + peer_name_ + " with " + std::to_string(status) + ": " + reason);
        const auto version = parser_->is_header_done() ? parser_->get().version() : 11;
        send(Response{.status = status}, version, false);
    }

    void send(Response response, unsigned version, bool keep_alive) {
        if (response.status < 100 || response.status > 599) {
            log(LogLevel::Error, "A handler answered the invalid status " + std::to_string(response.status));
            response = Response{.status = 500};
        }
        auto& message = response_.emplace(static_cast<http::status>(response.status), version);
        if (!response.content_type.empty()) {
            message.set(http::field::content_type, response.content_type);
        }
        for (const auto& [name, value] : response.headers) {
            message.insert(name, value);
        }
        // These statuses have no body on the wire.
        if (response.status / 100 != 1 && response.status != 204 && response.status != 304) {
            message.body() = std::move(response.body);
        }
        message.keep_alive(keep_alive);
        message.prepare_payload();
        // A large answer (a log archive) to a slow client needs the time its size takes at the rate.
        stream_.expires_after(std::max(context_.idle_timeout, transfer_time(message.body().size())));
        http::async_write(stream_, message,
                          beast::bind_front_handler(&Session::on_sent, this->shared_from_this(), keep_alive));
    }

    void on_sent(bool keep_alive, error_code error, std::size_t) {
        if (error) {
            return close();
        }
        response_.reset();
        if (keep_alive) {
            return read_header();
        }
        linger();
    }

    void linger() {
        error_code ignored;
        stream_.socket().shutdown(Protocol::socket::shutdown_send, ignored);
        stream_.expires_after(linger_time);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(drain_buffer_),
                                [self = this->shared_from_this()](error_code error, std::size_t) {
                                    if (!error) {
                                        self->drain();
                                    }
                                });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(Protocol::socket::shutdown_both, ignored);
        stream_.close();
    }

    ConnectionLimit::Slot slot_;  // given back once the socket below is closed
    beast::basic_stream<Protocol> stream_;
    beast::flat_buffer buffer_;
    const SessionContext& context_;
    const std::string peer_name_;
    const std::optional<PeerCredentials> peer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    RouteMatch match_;
    std::chrono::steady_clock::time_point body_deadline_;
    std::optional<http::response<http::empty_body>> continue_;
    std::optional<http::response<http::string_body>> response_;
    std::array<char, 4096> drain_buffer_{};
};

}  // namespace

std::string to_string(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

void start_session(asio::ip::tcp::socket socket, const SessionContext& context, ConnectionLimit::Slot slot) {
    error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    std::string peer_name = error ? std::string("unknown peer") : to_string(endpoint);
    std::make_shared<Session<asio::ip::tcp>>(std::move(socket), context, std::move(slot), std::move(peer_name),
                                             std::nullopt)
        ->start();
}

void start_session(asio::local::stream_protocol::socket socket, const SessionContext& context,
                   ConnectionLimit::Slot slot) {
    std::optional<PeerCredentials> peer;
    std::string peer_name = "local process";
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        peer = PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
        peer_name = "local process " + std::to_string(credentials.pid);
    }
    std::make_shared<Session<asio::local::stream_protocol>>(std::move(socket), context, std::move(slot),
                                                            std::move(peer_name), peer)
        ->start();
}

}  // namespace vq::web
