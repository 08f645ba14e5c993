#include "service/web/listener.hpp"

#include "service/web/log.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace vq::web {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// After a failed accept (out of descriptors, for one), wait before the next try instead of spinning.
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

template <class Protocol>
class BasicListener final : public Listener {
public:
    BasicListener(asio::io_context& accept_context, ServingThreads& threads, std::string description)
        : acceptor_(accept_context),
          retry_timer_(accept_context),
          threads_(threads),
          description_(std::move(description)) {}

    error_code open(const typename Protocol::endpoint& endpoint) {
        error_code error = open_close_on_exec(endpoint.protocol());
        if (!error && std::is_same_v<Protocol, asio::ip::tcp>) {
            acceptor_.set_option(asio::socket_base::reuse_address(true), error);
        }
        if (!error) {
            acceptor_.bind(endpoint, error);
        }
        if (!error) {
            acceptor_.listen(asio::socket_base::max_listen_connections, error);
        }
        if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
            if (!error) {
                description_ = to_string(acceptor_.local_endpoint(error));  // the port taken for port 0
            }
        }
        return error;
    }

    void start(const SessionContext& context) override {
        context_ = &context;
        accept();
    }

    void close() override {
        error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
    }

    std::uint16_t port() const override {
        if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
            error_code error;
            return acceptor_.local_endpoint(error).port();
        } else {
            return 0;
        }
    }

    const std::string& description() const override { return description_; }

private:
    // The socket is made close-on-exec from its creation on, which the library's own open does not ask
    // for: a program started from the process, by any of its threads at any moment, must not inherit the
    // listening socket, or the port or the socket file would stay taken for as long as that program runs.
    error_code open_close_on_exec(const Protocol& protocol) {
        const int descriptor = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
        if (descriptor < 0) {
            return error_code(errno, boost::system::system_category());
        }
        error_code error;
        acceptor_.assign(protocol, descriptor, error);
        if (error) {
            ::close(descriptor);  // not the acceptor's: it took nothing
        }
        return error;
    }

    // The connection's loop is chosen when the accept starts, so that its socket opens there at once.
    void accept() {
        auto& loop = threads_.least_loaded();
        auto on_accept = [this, &loop](error_code error, SessionSocket<Protocol> socket) {
            if (!acceptor_.is_open()) {
                return;
            }
            if (!error) {
                // The library accepts without asking for close-on-exec: a program started from the process
                // must not keep a client's connection open once the server has ended it.
                ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
                if (auto slot = context_->connections.try_acquire()) {
                    refusing_ = false;
                    start_session(std::move(socket), peer_, *context_, loop, std::move(*slot));
                } else {
                    refuse(socket);
                }
                return accept();
            }
            log(LogLevel::Warning, "Accepting on " + description_ + " failed: " + error.message());
            retry_timer_.expires_after(accept_retry_delay);
            retry_timer_.async_wait([this](error_code timer_error) {
                if (!timer_error && acceptor_.is_open()) {
                    accept();
                }
            });
        };
        // The peer's address comes with the accepted connection, without asking the system again.
        acceptor_.async_accept(loop.context(), peer_, std::move(on_accept));
    }

    // Over the cap, a connection is closed at once: answering it would hold its descriptor until the
    // client has read the answer, which is what the cap must not allow. One warning per run of refusals.
    void refuse(SessionSocket<Protocol>& socket) {
        if (!std::exchange(refusing_, true)) {
            log(LogLevel::Warning, "Refusing connections on " + description_ + ": " +
                                       std::to_string(context_->connections.max_connections()) +
                                       " are open, the most it takes");
        }
        error_code ignored;
        socket.close(ignored);
    }

    typename Protocol::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    ServingThreads& threads_;
    typename Protocol::endpoint peer_;  // of the connection being accepted
    std::string description_;
    const SessionContext* context_ = nullptr;
    bool refusing_ = false;  // on the accepting thread only
};

template <class Protocol>
std::expected<std::unique_ptr<Listener>, std::string> open_listener(asio::io_context& accept_context,
                                                                    ServingThreads& threads,
                                                                    const typename Protocol::endpoint& endpoint,
                                                                    std::string description) {
    auto listener = std::make_unique<BasicListener<Protocol>>(accept_context, threads, description);
    if (const auto error = listener->open(endpoint)) {
        return std::unexpected("Could not listen on " + description + ": " + error.message());
    }
    return listener;
}

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> listen_tcp(asio::io_context& accept_context,
                                                                 ServingThreads& threads,
                                                                 const asio::ip::tcp::endpoint& endpoint) {
    return open_listener<asio::ip::tcp>(accept_context, threads, endpoint, to_string(endpoint));
}

std::expected<std::unique_ptr<Listener>, std::string> listen_unix(asio::io_context& accept_context,
                                                                  ServingThreads& threads,
                                                                  const std::filesystem::path& path) {
    const auto description = "unix:" + path.string();
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(path.string());
    } catch (const boost::system::system_error& error) {
        return std::unexpected("Could not listen on " + description + ": " + error.code().message());
    }
    return open_listener<asio::local::stream_protocol>(accept_context, threads, endpoint, description);
}

}  // namespace vq::web
