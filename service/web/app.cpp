#include "service/web/app.hpp"

#include <stdexcept>
#include <utility>

namespace vq::web {

App::App() = default;

// A run on another thread ends before the application goes, also one that has not made its server
// yet: it still reads the blueprints and the configuration until then.
App::~App() {
    std::unique_lock lock(mutex_);
    stop_requested_ = true;
    if (server_) {
        server_->stop();
    }
    state_changed_.wait(lock, [this] { return !ran_ || state_ == State::Ended; });
}

void App::exception_handler(ExceptionHandler handler) { exception_handler_ = std::move(handler); }

void App::handler_wrapper(HandlerWrapper wrapper) { handler_wrapper_ = std::move(wrapper); }

void App::register_blueprint(Blueprint& blueprint) { blueprints_.push_back(&blueprint); }

Server* App::make_server() {
    {
        std::lock_guard lock(mutex_);
        if (server_ || stop_requested_) {
            return server_.get();
        }
    }
    Router router;
    for (const auto* blueprint : blueprints_) {
        blueprint->add_routes_to(router);
    }
    std::lock_guard lock(mutex_);
    if (!stop_requested_) {
        server_ =
            std::make_unique<Server>(config_, Dispatcher(std::move(router), exception_handler_, handler_wrapper_));
    }
    return server_.get();
}

std::expected<void, std::string> App::listen() {
    Server* server = make_server();
    if (server == nullptr) {
        return {};
    }
    auto listened = server->listen();
    if (listened) {
        report_listening(*server);
    }
    return listened;
}

void App::report_listening(const Server& server) {
    std::lock_guard lock(mutex_);
    address_ = server.address();
    set_state_locked(State::Listening, server.port());
}

bool App::run() {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(ran_, true)) {
            throw std::logic_error("an application runs once");
        }
    }
    // However the run ends, whoever waits for its start or its end learns of it.
    struct EndOnExit {
        App& app;
        ~EndOnExit() { app.set_state(State::Ended); }
    } end_on_exit{*this};

    Server* server = make_server();
    if (server == nullptr) {
        return true;
    }
    // Reported once the server accepts and has said so in its log, where a waiter for the start looks.
    return server->run([this, server](std::uint16_t) { report_listening(*server); });
}

void App::stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    if (server_) {
        server_->stop();
    }
}

bool App::wait_for_start(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    state_changed_.wait_for(lock, timeout, [this] { return state_ != State::Idle; });
    return state_ == State::Listening;
}

App::StartOutcome App::start_outcome() const {
    std::lock_guard lock(mutex_);
    if (listened_) {
        return StartOutcome::Listened;
    }
    return state_ == State::Ended ? StartOutcome::NotListened : StartOutcome::Pending;
}

std::uint16_t App::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string App::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

void App::set_state(State state, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    set_state_locked(state, port);
}

void App::set_state_locked(State state, std::uint16_t port) {
    state_ = state;
    if (state == State::Listening) {
        port_ = port;
        listened_ = true;
    }
    state_changed_.notify_all();
}

}  // namespace vq::web
