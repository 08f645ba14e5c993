// The HTTP session over a real socket. One application serves a few routes of the shapes the service
// has (typed segments, a final slash, a query, a body echoed, a multipart upload, a handler that
// throws) on a Unix socket for the whole run. Each input is sent as the bytes of one connection, which
// the client then half-closes: the server must answer or close, within a bound, and must then still
// answer a well-formed request on a new connection. A crash, a sanitizer report or a hang of the server
// ends the run.

#include "service/web/app.hpp"
#include "service/web/blueprint.hpp"
#include "service/web/log.hpp"
#include "service/web/multipart.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vq::web::Method;
using vq::web::Request;
using vq::web::Response;

// How long the server may take to answer or close after the client has sent everything.
constexpr auto answer_bound = 10s;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

class FuzzedServer {
public:
    FuzzedServer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velna-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fault("mkdtemp failed");
        directory_ = pattern;
        socket_path_ = directory_ / "web.sock";

        vq::web::set_log_level(vq::web::LogLevel::Critical);
        v1_.route(Method::GET, "/health", [](const Request&) { return Response{.body = "ok"}; });
        v1_.route(Method::GET, "/items/<uint>", [](const Request& request) {
            return Response{.body = std::to_string(request.uint_parameter(0))};
        });
        v1_.route(Method::GET, "/names/<string>/", [](const Request& request) {
            return Response{.body = request.string_parameter(0) + ":" + std::string(request.query.get("view").value_or(""))};
        });
        v1_.route(Method::POST, "/echo", [](const Request& request) {
            return Response{.content_type = "application/octet-stream", .body = request.body};
        });
        v1_.route(
            Method::POST, "/upload",
            [](const Request& request) {
                const vq::web::MultipartMessage message(request);
                std::string names;
                for (const auto& part : message.parts()) names += part.name + "=" + std::to_string(part.content.size()) + ";";
                return Response{.body = names};
            },
            {.body_limit = std::size_t{4} << 20});
        v1_.route(Method::PUT, "/fail", [](const Request&) -> Response { throw std::logic_error("handler failed"); });

        app_.config().endpoint = vq::web::UnixEndpoint{socket_path_};
        app_.config().stop_signals = {};  // libFuzzer handles the signals
        app_.register_blueprint(v1_);
        app_.exception_handler([](std::exception_ptr exception) {
            try {
                std::rethrow_exception(exception);
            } catch (const std::runtime_error& error) {
                return Response{.status = 400, .content_type = "text/plain", .body = error.what()};
            } catch (...) {
                return Response{.status = 500};
            }
        });
        run_ = std::thread([this] { app_.run(); });
        if (!app_.wait_for_start(20s)) fault("the server did not start");
    }

    ~FuzzedServer() {
        app_.stop();
        run_.join();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    FuzzedServer(const FuzzedServer&) = delete;
    FuzzedServer& operator=(const FuzzedServer&) = delete;

    // Sends the bytes on a new connection, half-closes it and returns all the server sent until it closed.
    std::string exchange(std::string_view bytes) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fault("socket failed");
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fault(std::string("connect failed: ") + std::strerror(errno));
        }
        const auto deadline = std::chrono::steady_clock::now() + answer_bound;
        std::string answer;
        // Reads what has come so far; false once the server has closed.
        const auto drain = [&](int timeout_ms) {
            pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, timeout_ms) <= 0) return true;
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;  // closed, or reset because the server left bytes unread
            answer.append(buffer, static_cast<std::size_t>(got));
            return true;
        };
        // The server may answer (and stop reading) before it has everything: keep reading while sending.
        while (!bytes.empty()) {
            pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
            if (::poll(&writable, 1, 100) > 0) {
                const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno != EAGAIN) return answer;  // the server has closed
                if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
            }
            if (!drain(0)) return answer;
            if (std::chrono::steady_clock::now() > deadline) fault("the server stopped reading a request and kept the connection");
        }
        ::shutdown(fd, SHUT_WR);
        while (drain(100)) {
            if (std::chrono::steady_clock::now() > deadline) fault("the server neither answered nor closed");
        }
        return answer;
    }

private:
    std::filesystem::path directory_;
    std::filesystem::path socket_path_;
    vq::web::Blueprint v1_{"v1"};
    vq::web::App app_;
    std::thread run_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FuzzedServer server;
    server.exchange(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto answer = server.exchange("GET /v1/health HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("\r\n\r\nok")) {
        fault("a well-formed request after the input was not answered: " + answer);
    }
    return 0;
}
