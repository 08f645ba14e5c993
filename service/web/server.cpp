#include "service/web/server.hpp"

#include "service/web/log.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vq::web {

namespace asio = boost::asio;
using boost::system::error_code;

Server::Server(ServerConfig config, Dispatcher dispatcher)
    : config_(std::move(config)),
      dispatcher_(std::move(dispatcher)),
      connections_(config_.max_connections),
      body_memory_(config_.body_memory_limit) {}

Server::~Server() = default;

void Server::stop() {
    std::lock_guard lock(stop_mutex_);
    if (!winding_up_) {
        accept_context_.stop();
    }
    // At once, not when the accepting thread winds up: until then a request on an open connection
    // could still start its handler. The requests already in their handlers are answered.
    if (threads_) {
        threads_->wind_down();
    }
}

std::expected<void, std::string> Server::listen() {
    if (listener_) {
        return {};
    }
    if (listen_failure_) {
        return std::unexpected(*listen_failure_);
    }
    {
        std::lock_guard lock(stop_mutex_);
        threads_.emplace(serving_threads(), config_.max_connections);
    }
    auto listener = open_listener();
    if (!listener) {
        log(LogLevel::Error, listener.error());
        listen_failure_ = listener.error();
        return std::unexpected(listener.error());
    }
    listener_ = std::move(*listener);
    return {};
}

unsigned Server::serving_threads() const { return std::max(config_.concurrency, 2u) - 1; }

std::uint16_t Server::port() const { return listener_ ? listener_->port() : 0; }

std::string Server::address() const { return listener_ ? listener_->description() : std::string(); }

bool Server::run(const std::function<void(std::uint16_t)>& on_listening) {
    if (!listen()) {
        return false;
    }

    session_settings_.emplace(SessionContext{.dispatcher = dispatcher_,
                                             .connections = connections_,
                                             .body_memory = body_memory_,
                                             .answers = answers_,
                                             .body_limit = config_.body_limit,
                                             .header_limit = config_.header_limit,
                                             .idle_timeout = config_.idle_timeout,
                                             .body_idle_timeout = config_.body_idle_timeout,
                                             .transfer_timeout = config_.transfer_timeout,
                                             .transfer_rate = config_.transfer_rate,
                                             .min_transfer_rate = config_.min_transfer_rate,
                                             .linger_time = config_.linger_time});
    threads_->start(accept_context_);
    listener_->start(*session_settings_);
    log(LogLevel::Info, "Server listening on " + listener_->description() + " with " +
                            std::to_string(serving_threads()) + " worker threads");
    on_listening(listener_->port());

    accept_context_.run();

    {
        std::lock_guard lock(stop_mutex_);
        winding_up_ = true;
    }
    listener_->close();
    error_code ignored;
    signals_.cancel(ignored);
    // The stop has wound the loops down already (this makes sure): no handler starts any more. Waiting
    // here for those running costs nothing, as the threads' stop below waits for them as well.
    threads_->wind_down();
    report_answers_going_out();
    // Stops the checks for held threads and waits for every serving thread: those inside a handler, and
    // those serving a loop until the answers of its handlers are out and its last connection has ended.
    threads_->stop();
    // Let the cancelled accept and check finish: the accept holds a socket of a serving loop, which goes
    // next. Once winding up, stop() leaves the io_context alone so that this runs to its end.
    accept_context_.restart();
    accept_context_.poll();
    // Open connections end with their sessions, which the loops own.
    {
        std::lock_guard lock(stop_mutex_);
        threads_.reset();
    }
    log(LogLevel::Info, "Server on " + listener_->description() + " stopped");
    return true;
}

void Server::report_answers_going_out() {
    if (!config_.on_answers_going_out) {
        return;
    }
    const AnswerTally::Outstanding outstanding = answers_.wait_until_made();
    if (outstanding.answers != 0) {
        const auto left = outstanding.ends_by - std::chrono::steady_clock::now();
        config_.on_answers_going_out(outstanding.answers, std::max(left, std::chrono::steady_clock::duration::zero()));
    }
}

// A TCP address that is not numeric fails before the signals are registered; anything else after.
std::expected<std::unique_ptr<Listener>, std::string> Server::open_listener() {
    if (const auto* tcp = std::get_if<TcpEndpoint>(&config_.endpoint)) {
        error_code error;
        const auto address = asio::ip::make_address(tcp->address, error);
        if (error) {
            return std::unexpected("Cannot listen on '" + tcp->address + "': not a numeric IPv4 or IPv6 address");
        }
        register_signals();
        return listen_tcp(accept_context_, *threads_, asio::ip::tcp::endpoint(address, tcp->port));
    }
    register_signals();
    return listen_unix(accept_context_, *threads_, std::get<UnixEndpoint>(config_.endpoint).path);
}

void Server::register_signals() {
    if (config_.stop_signals.empty()) {
        return;
    }
    for (const int signal : config_.stop_signals) {
        error_code error;
        signals_.add(signal, error);
        if (error) {
            log(LogLevel::Warning, "Cannot handle signal " + std::to_string(signal) + ": " + error.message());
        }
    }
    signals_.async_wait([this](error_code error, int signal) {
        if (!error) {
            log(LogLevel::Info, "Stopping on signal " + std::to_string(signal));
            stop();
        }
    });
}

}  // namespace vq::web
