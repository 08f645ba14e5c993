#include "service/app/application.hpp"

#include "service/base/error.hpp"
#include "service/base/request_wait.hpp"
#include "service/api/error_handling.hpp"
#include "service/app/caller_time_left.hpp"
#include "service/app/routes/update_routes.hpp"
#include "service/app/start_pause.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vq {
namespace {

web::Response problem_answer(std::exception_ptr exception) {
    ErrorResponse answer = error_handling_callback(std::move(exception));
    web::Response response{
        .status = answer.status, .content_type = answer.body.content_type(), .body = answer.body.dump()};
    if (answer.retry_after) response.headers.emplace_back("Retry-After", std::string(*answer.retry_after));
    return response;
}

// Counted from the arrival of the request's header, not from its handler's start: the caller's limit
// counts the time its request spent in the body's transfer and in the server's queue too. A caller that
// says how long it still waits is never waited for past that, whatever the budget.
RequestWait request_wait_of(const web::Request& request, std::optional<std::chrono::milliseconds> budget,
                            std::stop_token stop) {
    RequestWait wait{.budget = budget, .counted_from = request.arrival, .stop = std::move(stop)};
    if (const auto time_left = caller_time_left(request)) wait.caller_limit = caller_limit(request.arrival, *time_left);
    return wait;
}

// "/" between the elements, repeated separators collapsed.
std::filesystem::path generic_form(const std::filesystem::path& path) {
    std::filesystem::path joined;
    for (const auto& element : path) {
        if (!element.empty()) joined /= element;
    }
    return joined;
}

// A stop's line for a server whose answers still go out once its handlers are done, in the service's log
// beside the stop's other lines (the HTTP layer's own lines go to the web log): "Stopping: 3 answers still
// being sent on 'internal', for at most 41 s", the time rounded up.
std::function<void(std::size_t, std::chrono::steady_clock::duration)> answers_going_out_line(std::string name) {
    return [name = std::move(name)](std::size_t answers, std::chrono::steady_clock::duration at_most) {
        SPDLOG_INFO("Stopping: {} {} still being sent on '{}', for at most {} s", answers,
                    answers == 1 ? "answer" : "answers", name,
                    std::chrono::ceil<std::chrono::seconds>(at_most).count());
    };
}

}  // namespace

web::ServerConfig default_server_limits() {
    web::ServerConfig limits;
    // Each server receives two full uploads at once; more wait for their turn (503 with Retry-After), as
    // they would anyway: an update locks every card.
    limits.body_memory_limit = 2 * upload_body_limit;
    return limits;
}

unsigned server_threads_for(unsigned hardware_threads) { return hardware_threads > 9 ? hardware_threads / 2 : 4; }

const unsigned SERVER_THREADS = server_threads_for(std::thread::hardware_concurrency());

Application::Application(std::string_view host, std::uint16_t port, std::filesystem::path socket_path,
                         std::string socket_group, web::ServerConfig server_limits)
    : socket_path_(std::move(socket_path)), socket_group_(std::move(socket_group)) {
    web::set_log_handler(&log_adapter_);
    web::set_log_level(web::LogLevel::Info);
    tcp_app_.config() = server_limits;
    unix_app_.config() = std::move(server_limits);
    // The program takes the stop signals in one place and stops both servers through request_stop: a
    // server that took them itself would stop only itself, and only once it had started.
    tcp_app_.config().stop_signals = {};
    unix_app_.config().stop_signals = {};
    tcp_app_.config().on_answers_going_out = answers_going_out_line("http");
    unix_app_.config().on_answers_going_out = answers_going_out_line("internal");

    tcp_app_.config().endpoint = web::TcpEndpoint{.address = std::string(host), .port = port};
    tcp_app_.config().concurrency = SERVER_THREADS;
    tcp_app_.exception_handler(problem_answer);
    tcp_app_.register_blueprint(tcp_root_);

    web::set_log_level(web::LogLevel::Info);
    unix_app_.config().concurrency = SERVER_THREADS;

    if (auto prepared = unix_socket::prepare(socket_path_); !prepared) {
        web::set_log_handler(nullptr);
        throw std::runtime_error(prepared.error());
    }

    unix_app_.config().endpoint = web::UnixEndpoint{.path = generic_form(socket_path_)};
    unix_app_.exception_handler(problem_answer);
    unix_app_.register_blueprint(unix_root_);
}

// Normally both threads have ended in run_forever; after an exception they may still run, and they
// use the members below them.
Application::~Application() {
    tcp_app_.stop();
    unix_app_.stop();
    if (http_thread_.joinable()) {
        http_thread_.request_stop();
        http_thread_.join();
    }
    if (internal_thread_.joinable()) {
        internal_thread_.request_stop();
        internal_thread_.join();
    }
    web::set_log_handler(nullptr);
}

void Application::add_service_routes(const std::string& name, Servers servers,
                                     const std::function<void(web::Blueprint&)>& add_routes) {
    if (servers == Servers::BOTH) add_routes(tcp_children_.emplace_back(name));
    add_routes(unix_children_.emplace_back(name));
}

void Application::set_request_waits(std::stop_token stop, std::chrono::milliseconds internal_budget) {
    tcp_app_.handler_wrapper([stop](const web::Request& request, const std::function<web::Response()>& handler) {
        const RequestWaitScope wait(request_wait_of(request, std::nullopt, stop));
        return handler();
    });
    unix_app_.handler_wrapper(
        [stop, internal_budget](const web::Request& request, const std::function<web::Response()>& handler) {
            const RequestWaitScope wait(request_wait_of(request, internal_budget, stop));
            return handler();
        });
}

bool Application::run_forever() {
    if (!listen_on_both()) return false;
    start_server_thread(http_thread_, [this](std::stop_token stop) {
        http_ran_ = thread_method(stop, "http", tcp_app_);
    });
    pause_start_for_tests("http started");
    start_server_thread(internal_thread_, [this](std::stop_token stop) {
        internal_ran_ = thread_method(stop, "internal", unix_app_);
    });
    pause_start_for_tests("internal started");
    open_socket_to_its_group();
    pause_start_for_tests("serving");

    http_thread_.join();
    internal_thread_.join();
    SPDLOG_INFO("All server threads finished");
    return http_ran_ || internal_ran_;
}

// Both endpoints are taken before either server serves, so that a service that cannot have both never
// serves at all: a supervisor would otherwise see a running service without its REST API, and a
// client of the port would reach whichever program holds it. TCP goes first: its failure leaves no
// socket file behind.
bool Application::listen_on_both() {
    attach_children(tcp_root_, tcp_children_);
    attach_children(unix_root_, unix_children_);
    const std::pair<const char*, web::App*> servers[] = {{"http", &tcp_app_}, {"internal", &unix_app_}};
    for (const auto& [name, app] : servers) {
        if (auto listened = app->listen(); !listened) {
            SPDLOG_ERROR("Server '{}' cannot start: {}", name, listened.error());
            return false;
        }
    }
    // Once both listen, so that a start that fails never says it listened. With port 0 this is where
    // the port taken is told; the start line gives the port as it was asked for. None after a stop.
    for (const auto& [name, app] : servers) {
        if (const std::string address = app->address(); !address.empty()) {
            SPDLOG_INFO("Server '{}' listening on {}", name, address);
        }
    }
    return true;
}

void Application::attach_children(web::Blueprint& root, std::deque<web::Blueprint>& children) {
    for (web::Blueprint& child : children) {
        root.register_blueprint(child);
    }
}

void Application::start_server_thread(std::jthread& thread, std::function<void(std::stop_token)> body) {
    std::lock_guard lock(stop_mutex_);
    // The thread passes the mutex before it looks at its stop token, so that a stop requested before
    // the thread existed is on its token by then.
    thread = std::jthread([this, body = std::move(body)](std::stop_token stop) {
        { std::lock_guard started(stop_mutex_); }
        body(stop);
    });
    if (stop_requested_) thread.request_stop();
}

// The socket came into being without group or other write (the program's file-creation mask), so until
// it is given to its group here only its owner and root can connect to it. Only the socket that this
// service's server bound is opened to its group: after a stop that came before the listen, whatever is at
// the path is somebody else's.
void Application::open_socket_to_its_group() {
    if (unix_app_.start_outcome() != web::App::StartOutcome::Listened) return;
    // A server stopped since has left its socket file in place, which is still ours to remove.
    auto allowed = unix_socket::open_to_group(socket_path_, socket_group_, socket_appearance_limit_ms);
    if (!allowed) {
        SPDLOG_WARN("{}", allowed.error());
        return;
    }
    std::lock_guard lock(stop_mutex_);
    bound_socket_ = *allowed;
    // A stop that came first could not tell the socket apart from any other file.
    if (stop_requested_) unix_socket::cleanup(socket_path_, bound_socket_);
}

void Application::request_stop() {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
    http_thread_.request_stop();
    internal_thread_.request_stop();
    tcp_app_.stop();
    unix_app_.stop();
    unix_socket::cleanup(socket_path_, bound_socket_);
}

bool Application::thread_method(std::stop_token stop, const std::string& name, web::App& app) {
    SPDLOG_INFO("Starting server: {}", name);
    bool ran = false;
    try {
        ran = app.run();
    } catch (const std::exception& error) {
        SPDLOG_ERROR("exception in {}: {}", name, error.what());
        if (const auto* vq_error = dynamic_cast<const VqError*>(&error)) {
            if (const std::string trace = to_string(vq_error->stacktrace); !trace.empty()) {
                SPDLOG_ERROR("Stacktrace:\n{}", trace);
            }
        }
        return false;
    } catch (...) {
        SPDLOG_CRITICAL("unknown exception in {}", name);
        return false;
    }
    if (stop.stop_requested()) {
        SPDLOG_INFO("Server '{}' finished successfully", name);
    } else {
        SPDLOG_INFO("Server '{}' stopped unexpectedly", name);
    }
    return ran;
}

}  // namespace vq
