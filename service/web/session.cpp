#include "service/web/session.hpp"

#include "service/web/body_deadlines.hpp"
#include "service/web/log.hpp"
#include "service/web/request_framing.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vq::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// At a stop, a closing connection looks whether the client has taken its last answer this long after
// the answer went out, and then at twice the interval each time: a few looks however long the linger.
constexpr auto first_linger_look = std::chrono::milliseconds(1);

// Room for a whole header and as much again. Body bytes of a chunked body leave the buffer as they are
// parsed, so only text that the parser must see whole stays in it beyond the header: a chunk header
// with its extensions, the trailer lines. Beast sets no limit of its own on those, so this one keeps a
// client from growing the buffer without end; running into it fails the read with buffer_overflow.
// Tied to the header limit, the room scales with it: a server given small limits refuses these early.
std::size_t buffer_limit(std::size_t header_limit) { return header_limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * header_limit; }

// What the buffer takes in one read from the start: a header and a small body (a JSON request)
// come in one system call.
constexpr std::size_t first_read_size = std::size_t{16} << 10;

// A chunked body is read through the buffer this much at a time at least, and so is a header once the
// first read did not bring it whole.
constexpr std::size_t chunked_read_size = std::size_t{64} << 10;

// When a body does not fit the memory left for bodies, the client may try again this many seconds
// later: by then an upload that holds the memory has usually been handled.
constexpr std::string_view busy_retry_after_seconds = "10";

// A body of several megabytes (an FPGA image) lands in freshly mapped memory, where a page fault for
// every 4 KiB costs more than reading the body itself: huge pages spare most of them.
constexpr std::uintptr_t huge_page_size = std::uintptr_t{2} << 20;
constexpr std::size_t huge_body_size = 2 * huge_page_size;

void advise_huge_pages(std::string& storage) {
    const auto start = reinterpret_cast<std::uintptr_t>(storage.data());
    const auto begin = (start + huge_page_size - 1) & ~(huge_page_size - 1);
    const auto end = (start + storage.size()) & ~(huge_page_size - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice: a refusal changes nothing
    }
}

constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_parse_error(const error_code& error) {
    return &error.category() == &http::make_error_code(http::error::bad_target).category();
}

// The answer's framing is the layer's: it writes these from the body and the connection's state.
bool is_framing_field(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

void append_number(std::string& text, std::uint64_t number) {
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    text.append(digits.data(), end);
}

void append_field(std::string& text, std::string_view name, std::string_view value) {
    text.append(name);
    text.append(": ");
    text.append(value);
    text.append("\r\n");
}

template <class Protocol>
class Session final : public ServingLoop::Connection {
public:
    Session(SessionSocket<Protocol> socket, const SessionContext& context, ServingLoop& loop,
            ConnectionLimit::Slot slot, std::string peer_name, std::optional<PeerCredentials> peer)
        : Connection(loop, [](Connection& connection) { static_cast<Session&>(connection).end_unless_answering(); }),
          slot_(std::move(slot)),
          loop_(loop),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          buffer_(buffer_limit(context.header_limit)),
          context_(context),
          body_rules_{.idle_timeout = context.body_idle_timeout,
                      .transfer_timeout = context.transfer_timeout,
                      .transfer_rate = context.transfer_rate,
                      .min_transfer_rate = context.min_transfer_rate},
          peer_name_(std::move(peer_name)),
          peer_(peer),
          body_memory_(context.body_memory),
          tallied_answer_(context.answers),
          take_chunk_bytes_([this](std::uint64_t, beast::string_view bytes, error_code& error) {
              return append_chunk_bytes(std::string_view(bytes.data(), bytes.size()), error);
          }) {
        buffer_.reserve(std::min(buffer_.max_size(), first_read_size));
        // The answer is first written without waiting (see send); the loop must never block in a write.
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    // On the accepting thread, right after make_shared: everything else happens on the loop's.
    void start() {
        made();
        asio::post(socket_.get_executor(), [self = shared()] { self->read_header(); });
    }

private:
    std::shared_ptr<Session> shared() { return std::static_pointer_cast<Session>(shared_from_this()); }

    // A stop waits for the answer that is being made or sent; a connection that waits for the client's
    // next request, or is in the middle of receiving it, ends at once.
    void end_unless_answering() {
        if (!answering_) {
            return close();
        }
        if (lingering_) {
            look_at_answer();
        }
    }

    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

    // One deadline per connection: moving it costs a store, and the timer is armed again only when it
    // fires before the deadline, or when the deadline moves before the time it is armed for.
    void expire_at(Clock::time_point when) {
        deadline_ = when;
        if (when < timer_expiry_) {
            timer_expiry_ = when;
            timer_.expires_at(when);
            timer_.async_wait([self = shared()](error_code error) { self->on_timer(error); });
        }
    }

    void expire_after(Clock::duration duration) { expire_at(Clock::now() + duration); }

    void on_timer(error_code error) {
        if (error) {
            return;  // superseded by an earlier expiry, or the connection closed
        }
        timer_expiry_ = Clock::time_point::max();
        if (!socket_.is_open() || deadline_ == Clock::time_point::max()) {
            return;
        }
        const auto now = Clock::now();
        if (now >= deadline_) {
            if (lingering_ && now < linger_end_) {
                return look_at_answer();
            }
            if (reading_body_) {
                log_body_cut(now);
            } else if (answering_ && !lingering_) {
                send_time_over_ = true;  // the write ends with operation_aborted and logs the cut
            }
            return close();  // the pending operation ends with operation_aborted
        }
        expire_at(deadline_);
    }

    // What the parser is read for: a request's header, or the rest of a chunked body.
    enum class Reading { Header, Chunks };

    void read_header() {
        if (loop_.winding_down()) {
            return close();  // the server stops: no next request
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(context_.header_limit, UINT32_MAX)));
        // The body limit depends on the route, which is known once the header is read.
        parser_->body_limit(boost::none);
        expire_after(context_.idle_timeout);
        if (buffer_.size() != 0) {
            // The client sent the next request with the last one. It is parsed from the loop, so that a
            // long run of such requests does not deepen the call stack by one request each.
            return asio::post(socket_.get_executor(),
                              [self = shared()] { self->parse(Reading::Header); });
        }
        receive(Reading::Header);
    }

    // Hands what the buffer holds to the parser, and reads more while the parser needs more, until
    // what `reading` asks for is parsed.
    void parse(Reading reading) {
        if (!socket_.is_open()) {
            return;  // ended by a stop while the parse was on its way
        }
        while (buffer_.size() != 0) {
            error_code error;
            std::size_t used = 0;
            // The parser reports most faults as errors, but throws for a few (a field, in the header or
            // in a chunked body's trailer, longer than it can store): either way the request is answered.
            try {
                used = parser_->put(buffer_.data(), error);
            } catch (const std::length_error& fault) {
                return reject(431, fault.what());
            } catch (const std::exception& fault) {
                return reject(400, fault.what());
            }
            buffer_.consume(used);
            if (body_over_memory_) {
                return refuse_for_memory("its chunks would pass the memory left for bodies");
            }
            if (error == http::error::need_more) {
                break;
            }
            if (error) {
                return on_read_error(error);
            }
            if (reading == Reading::Header && parser_->is_header_done()) {
                return on_header();
            }
            if (parser_->is_done()) {
                return respond();
            }
            if (used == 0) {
                break;
            }
        }
        receive(reading);
    }

    void receive(Reading reading) {
        const std::size_t size = beast::read_size(buffer_, chunked_read_size);
        if (size == 0) {
            // A header, chunk header or trailer that does not fit the buffer.
            return on_read_error(http::error::buffer_overflow);
        }
        // A header must come whole within the idle timeout; a chunked body may pause for the body's idle
        // timeout between any two reads.
        if (reading == Reading::Chunks) {
            expire_within_body_deadline();
        }
        socket_.async_read_some(buffer_.prepare(size),
                                [self = shared(), reading](error_code error, std::size_t bytes) {
                                    if (error) {
                                        // The client went away, left a request unfinished or stayed silent
                                        // too long: nobody to answer.
                                        return self->close();
                                    }
                                    self->buffer_.commit(bytes);
                                    if (reading == Reading::Chunks) {
                                        self->chunks_read_at_ = Clock::now();
                                        self->body_deadlines_->arrived(0, self->chunks_read_at_);
                                    }
                                    self->parse(reading);
                                });
    }

    void on_header() {
        header_arrival_ = Clock::now();
        const auto& request = parser_->get();
        if (const auto fault = framing_fault(request)) {
            return reject(400, *fault);
        }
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
        if (parser_->is_done()) {
            return respond();
        }
        // Counted before a byte of it is read, and before the client is invited to send it.
        if (length && !body_memory_.resize(static_cast<std::size_t>(*length))) {
            return refuse_for_memory("its " + std::to_string(*length) + " bytes would pass the memory left for bodies");
        }
        body_limit_ = limit;
        parser_->body_limit(limit);  // counts chunked bodies as they come
        reading_body_ = true;
        // Each body starts its time rules afresh. A chunked body may take the time of the largest one
        // the route accepts.
        const auto declared = length ? std::optional<std::size_t>(*length) : std::nullopt;
        body_deadlines_.emplace(body_rules_, header_arrival_, declared, declared.value_or(limit));
        chunks_read_at_ = header_arrival_;
        if (request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            expire_within_body_deadline();
            return asio::async_write(socket_, asio::buffer(continue_answer),
                                     [self = shared()](error_code write_error, std::size_t) {
                                         if (write_error) {
                                             return self->close();
                                         }
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        if (const auto length = parser_->content_length()) {
            // The parser stops after the header, so the body is read straight into its storage: what
            // came with the header first, the rest in as large reads as the socket gives.
            // Sized without filling it first: every byte comes from the client before the body is used.
            // The size is the one asked for, not the one passed to the callback: g++ 12's library passes
            // the capacity it allocated.
            const auto size = static_cast<std::size_t>(*length);
            body_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
            if (body_.size() >= huge_body_size) {
                advise_huge_pages(body_);
            }
            const std::size_t with_header = std::min(buffer_.size(), body_.size());
            std::memcpy(body_.data(), buffer_.data().data(), with_header);
            buffer_.consume(with_header);
            body_deadlines_->arrived(with_header, header_arrival_);
            return read_body_bytes();
        }
        // The chunks' data goes straight to the body's storage, where its memory is counted.
        parser_->on_chunk_body(take_chunk_bytes_);
        parser_->eager(true);
        buffer_.reserve(std::min(buffer_.max_size(), buffer_.size() + chunked_read_size));
        parse(Reading::Chunks);
    }

    void read_body_bytes() {
        const std::size_t received = body_deadlines_->received();
        if (received == body_.size()) {
            return respond();
        }
        expire_within_body_deadline();
        socket_.async_read_some(asio::buffer(body_.data() + received, body_.size() - received),
                                [self = shared()](error_code error, std::size_t bytes) {
                                    if (error) {
                                        // The client went away or stayed silent too long: nobody to answer.
                                        return self->close();
                                    }
                                    self->body_deadlines_->arrived(bytes, Clock::now());
                                    self->read_body_bytes();
                                });
    }

    // Appends data of a chunked body. Its storage grows by doubling, never past the route's limit, and
    // each growth is counted before it is made, the old storage too while the body moves over.
    std::size_t append_chunk_bytes(std::string_view bytes, error_code& error) {
        const std::size_t needed = body_.size() + bytes.size();  // within the route's limit: the parser checks
        if (needed > body_.capacity()) {
            const std::size_t grown = std::max(needed, std::min(2 * body_.capacity(), body_limit_));
            if (!body_memory_.resize(body_memory_.bytes() + grown)) {
                body_over_memory_ = true;
                error = asio::error::no_buffer_space;
                return 0;
            }
            std::string storage;
            storage.reserve(grown);
            storage.append(body_);
            body_.swap(storage);
            std::string().swap(storage);
            body_memory_.resize(grown);
        }
        body_.append(bytes);
        body_deadlines_->arrived(bytes.size(), chunks_read_at_);
        return bytes.size();
    }

    // Until the body's time rules cut it, unless more of it arrives first.
    void expire_within_body_deadline() { expire_at(body_deadlines_->next()); }

    // A body cut off by one of its time rules: the client gets no answer, as it may not be reading,
    // and its memory goes with the connection; the log says which rule ended it.
    void log_body_cut(Clock::time_point now) {
        const auto& request = parser_->get();
        log(LogLevel::Warning, "Cut off " + std::string(request.method_string()) + " " + std::string(request.target()) +
                                   " from " + peer_name_ + " " + body_deadlines_->cut_text(now));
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
        if (loop_.winding_down()) {
            return close();  // no handler starts once the server stops
        }
        answering_ = true;
        reading_body_ = false;
        tallied_answer_.making();
        auto& message = parser_->get();
        version_ = message.version();
        keep_alive_ = message.keep_alive();

        Request request;
        request.method = message.method_string();
        request.target = message.target();
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) {
            request.query = QueryParameters(std::string_view(request.target).substr(question + 1));
        }
        request.parameters = std::move(match_.parameters);
        request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
        for (const auto& field : message) {
            request.headers.emplace_back(field.name_string(), field.value());
        }
        request.body = std::move(body_);
        request.arrival = header_arrival_;
        request.peer = peer_;

        if (log_enabled(LogLevel::Info)) {
            log(LogLevel::Info, "Request: " + peer_name_ + " HTTP/" + std::to_string(version_ / 10) + "." +
                                    std::to_string(version_ % 10) + " " + request.method + " " + request.target);
            answered_target_ = request.target;
        }
        deadline_ = Clock::time_point::max();  // a handler takes the time it takes
        // Nothing of this session may be touched after this call: when the handler held the thread
        // long enough for the loop to be handed over, the answer is sent from the loop's new thread.
        loop_.run_handler(
            [this, &request]() noexcept {
                answer_ = call_handler(request);
                // Done with: the body's memory is free for other requests now, not once the answer is out.
                std::string().swap(request.body);
                body_memory_.release();
            },
            [self = shared()](bool handled) {
                if (handled) {
                    self->send_answer();
                } else {
                    self->close();  // the server stopped just now: as above
                }
            });
    }

    Response call_handler(const Request& request) noexcept {
        try {
            return context_.dispatcher.respond(match_, request);
        } catch (...) {
            // The dispatcher catches what a handler throws; this is running out of memory on its way.
            return Response{.status = 500};
        }
    }

    void send_answer() {
        if (log_enabled(LogLevel::Info)) {
            log(LogLevel::Info,
                "Response: " + peer_name_ + " " + answered_target_ + " " + std::to_string(answer_.status));
        }
        // A stop that came while the handler ran lets the answer out, then ends the connection.
        send(version_, keep_alive_ && !loop_.winding_down());
    }

    // Answers a request that could not be read whole; what follows it on the connection cannot be
    // trusted, so the connection closes.
    void reject(int status, const std::string& reason) { refuse(Response{.status = status}, reason); }

    // A body that would pass the memory left for bodies: the client may send it again later.
    void refuse_for_memory(const std::string& reason) {
        refuse(Response{.status = 503, .headers = {{"Retry-After", std::string(busy_retry_after_seconds)}}}, reason);
    }

    void refuse(Response answer, const std::string& reason) {
        // A warning, not an info line: the application writes warnings out at once, as it does the
        // lines of the handlers' own error answers, so the line that explains a refusal outlives a
        // crash that follows it.
        log(LogLevel::Warning, "Refused a request from " + peer_name_ + " with " + std::to_string(answer.status) + ": " +
                                reason);
        answering_ = true;
        reading_body_ = false;
        tallied_answer_.making();
        // No read is pending: what was received of the body goes at once.
        std::string().swap(body_);
        body_memory_.release();
        answer_ = std::move(answer);
        send(parser_->is_header_done() ? parser_->get().version() : 11, false);
    }

    // Writes `answer_`: the status line and fields into one text, sent with the body in one gather write.
    void send(unsigned version, bool keep_alive) {
        if (answer_.status < 100 || answer_.status > 599) {
            log(LogLevel::Error, "A handler answered the invalid status " + std::to_string(answer_.status));
            answer_ = Response{.status = 500};
        }
        // These statuses have no body on the wire.
        if (answer_.status / 100 == 1 || answer_.status == 204 || answer_.status == 304) {
            answer_.body.clear();
        }
        head_.assign("HTTP/");
        append_number(head_, version / 10);
        head_ += '.';
        append_number(head_, version % 10);
        head_ += ' ';
        append_number(head_, static_cast<std::uint64_t>(answer_.status));
        head_ += ' ';
        head_.append(http::obsolete_reason(static_cast<http::status>(answer_.status)));
        head_.append("\r\n");
        if (!answer_.content_type.empty()) {
            append_field(head_, "Content-Type", answer_.content_type);
        }
        for (const auto& [name, value] : answer_.headers) {
            if (!is_framing_field(name)) {
                append_field(head_, name, value);
            }
        }
        head_.append("Content-Length: ");
        append_number(head_, answer_.body.size());
        head_.append("\r\n");
        if (version >= 11 && !keep_alive) {
            head_.append("Connection: close\r\n");
        } else if (version < 11 && keep_alive) {
            head_.append("Connection: keep-alive\r\n");
        }
        head_.append("\r\n");
        keep_alive_ = keep_alive;
        // A large answer (a log archive) to a slow client needs the time its size takes at the rate.
        send_time_ = std::max(context_.idle_timeout, transfer_time(body_rules_, answer_.body.size()));
        send_time_over_ = false;
        expire_after(send_time_);
        // Most answers fit the socket's buffer: written at once, they go on to the next request without a
        // round through the loop. What the socket does not take now goes out asynchronously.
        const std::array buffers{asio::const_buffer(head_.data(), head_.size()),
                                 asio::const_buffer(answer_.body.data(), answer_.body.size())};
        error_code error;
        const std::size_t sent = socket_.write_some(buffers, error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            log_answer_cut(0, error);
            return on_sent(error);
        }
        const std::size_t head_sent = std::min(sent, head_.size());
        const std::size_t body_sent = sent - head_sent;
        if (head_sent == head_.size() && body_sent == answer_.body.size()) {
            return answered();
        }
        const std::array rest{asio::const_buffer(head_.data() + head_sent, head_.size() - head_sent),
                              asio::const_buffer(answer_.body.data() + body_sent, answer_.body.size() - body_sent)};
        // Until the client takes it: the write's deadline, and then at most the linger.
        tallied_answer_.going_out_until(deadline_ + context_.linger_time);
        asio::async_write(socket_, rest, [self = shared(), sent](error_code write_error, std::size_t bytes) {
            if (write_error) {
                self->log_answer_cut(sent + bytes, write_error);
            }
            self->on_sent(write_error);
        });
    }

    // An answer that did not go out whole: its client got only a part, which may look whole to it (a
    // JSON list, an archive), and the response line in the log says the answer was given. This line
    // says it was cut, where and why.
    void log_answer_cut(std::size_t sent, const error_code& error) {
        std::string request = "a request whose header was not read";
        if (parser_ && parser_->is_header_done()) {
            const auto& message = parser_->get();
            request = std::string(message.method_string()) + " " + std::string(message.target());
        }
        const std::string reason = send_time_over_
                                       ? "it was not taken within its send time of " + seconds_text(send_time_)
                                       : error.message();
        log(LogLevel::Warning, "Cut off the " + std::to_string(answer_.status) + " answer to " + request + " from " +
                                   peer_name_ + " after " + std::to_string(sent) + " of " +
                                   std::to_string(head_.size() + answer_.body.size()) + " bytes: " + reason);
    }

    // Goes on from an answer the socket took at once. On a Unix socket the write has woken the client
    // on this processor, and it has usually sent its next request by the time the write returns: the
    // read goes on at once and finds it. Over TCP the client wakes elsewhere and its request is
    // rarely there yet, so a read tried at once would mostly come back empty; going on through the
    // loop lets its other connections have their turn first.
    void answered() {
        if constexpr (std::is_same_v<Protocol, asio::local::stream_protocol>) {
            on_sent({});
        } else {
            asio::post(socket_.get_executor(), [self = shared()] { self->on_sent({}); });
        }
    }

    void on_sent(error_code error) {
        if (error) {
            return close();
        }
        answer_ = Response{};
        if (keep_alive_ && !loop_.winding_down()) {
            answering_ = false;
            tallied_answer_.done();
            return read_header();
        }
        linger();
    }

    void linger() {
        error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        lingering_ = true;
        linger_end_ = Clock::now() + context_.linger_time;
        linger_look_ = first_linger_look;
        // Written whole: what holds the connection now is the linger, short and cut shorter at a stop.
        tallied_answer_.done();
        expire_at(linger_end_);
        drain();
        if (loop_.winding_down()) {
            look_at_answer();
        }
    }

    // At a stop the linger lasts only until the client has taken the answer: a client that keeps its
    // end open after reading it must not hold the stop for the whole linger.
    void look_at_answer() {
        if (!socket_.is_open()) {
            return;
        }
        if (answer_taken()) {
            return close();
        }
        expire_at(std::min(Clock::now() + linger_look_, linger_end_));
        linger_look_ *= 2;
    }

    // Whether the client has the whole answer: on a Unix socket it has read every byte, over TCP its
    // system has acknowledged every byte and the end of the stream and holds them for it. Nothing the
    // client sent may wait unread here either: closing over it would send a reset, which the client's
    // system may take for a reason to drop what it holds.
    bool answer_taken() {
        const int descriptor = socket_.native_handle();
        int unsent = 0;
        int unread = 0;
        return ::ioctl(descriptor, SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
               ::ioctl(descriptor, FIONREAD, &unread) == 0 && unread == 0;
    }

    void drain() {
        socket_.async_read_some(asio::buffer(drain_buffer_),
                                [self = shared()](error_code error, std::size_t) {
                                    if (error) {
                                        return self->close();
                                    }
                                    self->drain();
                                });
    }

    void close() {
        tallied_answer_.done();  // nothing more goes out
        if (!socket_.is_open()) {
            return;
        }
        error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
    }

    ConnectionLimit::Slot slot_;  // given back once the socket below is closed
    ServingLoop& loop_;
    SessionSocket<Protocol> socket_;
    Timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timer_expiry_ = Clock::time_point::max();  // of the armed wait; max when none
    beast::flat_buffer buffer_;
    const SessionContext& context_;
    const BodyTimeRules body_rules_;  // from the context, for each body's deadlines
    const std::string peer_name_;
    const std::optional<PeerCredentials> peer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    RouteMatch match_;
    Clock::time_point header_arrival_;  // of the request being read
    std::optional<BodyDeadlines> body_deadlines_;  // of the body being read, or the last one
    Clock::time_point chunks_read_at_;             // when the last read of a chunked body ended
    std::size_t body_limit_ = 0;           // of the request being read
    BodyMemory::Reservation body_memory_;  // of the body below, given back after it is freed
    AnswerTally::Answer tallied_answer_;   // from its handler (or refusal) until its last byte is written
    std::string body_;
    bool body_over_memory_ = false;
    // The parser keeps a reference to it for the chunks of each request.
    std::function<std::size_t(std::uint64_t, beast::string_view, error_code&)> take_chunk_bytes_;
    bool reading_body_ = false;  // from the end of a header that announces a body until it is whole
    unsigned version_ = 11;
    bool keep_alive_ = false;
    std::string answered_target_;  // for the log line of the answer
    // From the moment a request goes to its handler, or is refused, until the connection waits for the
    // next one; through the linger after the last answer too, which lets the client read it.
    bool answering_ = false;
    bool lingering_ = false;  // after the last answer
    Clock::time_point linger_end_;
    Clock::duration linger_look_{};  // until the next look at a stop
    Response answer_;
    std::string head_;
    Clock::duration send_time_{};  // for the answer being written
    bool send_time_over_ = false;  // the answer being written ran out of it
    std::array<char, 4096> drain_buffer_{};
};

}  // namespace

std::string to_string(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

void start_session(SessionSocket<asio::ip::tcp> socket, const asio::ip::tcp::endpoint& peer,
                   const SessionContext& context, ServingLoop& loop, ConnectionLimit::Slot slot) {
    std::make_shared<Session<asio::ip::tcp>>(std::move(socket), context, loop, std::move(slot), to_string(peer),
                                             std::nullopt)
        ->start();
}

void start_session(SessionSocket<asio::local::stream_protocol> socket, const asio::local::stream_protocol::endpoint&,
                   const SessionContext& context, ServingLoop& loop, ConnectionLimit::Slot slot) {
    std::optional<PeerCredentials> peer;
    std::string peer_name = "local process";
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        peer = PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
        peer_name = "local process " + std::to_string(credentials.pid);
    }
    std::make_shared<Session<asio::local::stream_protocol>>(std::move(socket), context, loop, std::move(slot),
                                                            std::move(peer_name), peer)
        ->start();
}

}  // namespace vq::web
