// The HTTP session of the real application over a real socket. The service's web application, with every
// route the program serves, runs over two emulated cards in a temporary folder (on virtual time) for the
// whole run, and each input is sent as the bytes of one connection: the server must answer or close,
// within a bound, and must then still answer a well-formed request on a new connection. A crash, a
// sanitizer report or a hang of the server ends the run.
//
// Both servers keep limits far below the program's (see small_limits), so that short inputs reach what
// guards them: a body over its route's limit, the memory for bodies running out, a chunk header or a
// trailer too long for the read buffer, and every deadline.
//
// An input may start with markers, in any order, that say how it is sent: "@@TCP@@" over TCP (which
// serves the API without the developer routes) rather than the Unix socket (which serves every route),
// and "@@OPEN@@" with the connection left open after the bytes, silent, until the server closes it,
// rather than half-closed at once. Without them an input is the connection's bytes as they stand.
//
// Inputs carry state over: the cards and their streams stay as earlier inputs left them. A registration
// is only taken from the process it names, so the seven bytes "@@PID@@" in an input stand for this
// process's id, written in seven characters: with leading zeros right after a "=" (a query), else with
// leading blanks (a JSON number may not start with a zero).

#include "emu/emulator.hpp"
#include "emu/service_emulation.hpp"
#include "service/app/application.hpp"
#include "service/logs/log_settings.hpp"
#include "service/app/service_assembly.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How long the server may take to answer or close after the client has sent everything. A run at low
// priority on a busy machine has seen a process stand still for over ten seconds; a hang is for ever.
constexpr auto answer_bound = 25s;
constexpr std::string_view pid_placeholder = "@@PID@@";
constexpr std::string_view tcp_marker = "@@TCP@@";
constexpr std::string_view open_marker = "@@OPEN@@";
constexpr std::string_view well_formed_request = "GET /v1/info/ HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n";

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

enum class Transport { Unix, Tcp };

// How an input goes to the server: the markers at its start, and the bytes after them.
struct Connection {
    Transport transport = Transport::Unix;
    bool stays_open = false;
    std::string_view bytes;
};

Connection connection_for(std::string_view input) {
    Connection connection;
    for (;;) {
        if (input.starts_with(tcp_marker)) {
            connection.transport = Transport::Tcp;
            input.remove_prefix(tcp_marker.size());
        } else if (input.starts_with(open_marker)) {
            connection.stays_open = true;
            input.remove_prefix(open_marker.size());
        } else {
            break;
        }
    }
    connection.bytes = input;
    return connection;
}

// Far below the program's limits, each for a path that guards it. The deadlines are short enough for an
// input to run into them, and long enough that the bytes of an input, sent at once, beat them.
vq::web::ServerConfig small_limits() {
    vq::web::ServerConfig limits = vq::default_server_limits();
    // The read buffer holds twice this: a chunk header or a trailer over 4 KiB is refused.
    limits.header_limit = 2048;
    // For the routes without a limit of their own; the update routes keep theirs.
    limits.body_limit = 2048;
    // Above the limit of a route without its own, below that of an upload, which meets it first.
    limits.body_memory_limit = 4096;
    limits.idle_timeout = 100ms;
    limits.body_idle_timeout = 100ms;
    // A short body's deadline (this plus its time at the transfer rate) comes before the idle timeout; the
    // least rate's (this plus the time of what has come at a quarter of the transfer rate) comes before the
    // body's own deadline for a body left open with under a quarter of its length sent.
    limits.transfer_timeout = 50ms;
    return limits;
}

std::string with_own_pid(std::string_view input) {
    const std::string blanks = fmt::format("{:>7}", ::getpid());
    const std::string zeros = fmt::format("{:07}", ::getpid());
    std::string bytes(input);
    for (std::size_t at = bytes.find(pid_placeholder); at != std::string::npos;
         at = bytes.find(pid_placeholder, at + pid_placeholder.size())) {
        bytes.replace(at, pid_placeholder.size(), at > 0 && bytes[at - 1] == '=' ? zeros : blanks);
    }
    return bytes;
}

class FuzzedService {
public:
    FuzzedService() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velna-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fault("mkdtemp failed");
        directory_ = pattern;
        socket_path_ = directory_ / "run" / "velna.sock";
        std::filesystem::create_directories(directory_ / "logs");

        spdlog::set_level(spdlog::level::off);
        // The cards' slow operations (a PLL flash erase takes seconds a card) run on virtual time, which
        // passes as the service waits, so that every input is answered in a moment.
        vq::emu::Emulator::instance().use_virtual_time(true);
        emulation_ = vq::emu::start_service_emulation(directory_ / "dev");
        service_.emplace(emulation_->device_directory(), vq::LogSettings{.level = 4,
                                                                          .log_directory = directory_ / "logs",
                                                                          .log_file_name = "velna.log"});
        application_.emplace("127.0.0.1", 0, socket_path_, std::string(vq::unix_socket::default_socket_group),
                             small_limits());
        vq::route_every_service(*application_, *service_);

        // The servers take SIGINT and SIGTERM to stop; libFuzzer's own handlers get them back once both
        // listen, so that an interrupted run ends with its statistics rather than a server gone.
        std::array<struct sigaction, 2> fuzzer_handlers{};
        ::sigaction(SIGINT, nullptr, &fuzzer_handlers[0]);
        ::sigaction(SIGTERM, nullptr, &fuzzer_handlers[1]);
        running_ = std::async(std::launch::async, [this] { return application_->run_forever(); });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (application_->tcp_port() == 0 || !answers_well_formed_request(Transport::Unix) ||
               !answers_well_formed_request(Transport::Tcp)) {
            if (std::chrono::steady_clock::now() > deadline) fault("the service did not start");
            std::this_thread::sleep_for(10ms);
        }
        ::sigaction(SIGINT, &fuzzer_handlers[0], nullptr);
        ::sigaction(SIGTERM, &fuzzer_handlers[1], nullptr);
    }

    ~FuzzedService() {
        application_->request_stop();
        running_.wait();
        application_.reset();
        service_.reset();
        emulation_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    FuzzedService(const FuzzedService&) = delete;
    FuzzedService& operator=(const FuzzedService&) = delete;

    // Tried again on an answer that is empty: a client held up between its connect and its send (on a
    // loaded machine) finds its connection closed by the short idle timeout. A server that closes every
    // new connection still fails.
    bool answers_well_formed_request(Transport transport) const {
        std::string answer;
        for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
            answer = exchange(Connection{.transport = transport, .bytes = well_formed_request}, false);
        }
        return answer.starts_with("HTTP/1.1 200") && answer.find("\r\n\r\n{") != std::string::npos;
    }

    // Sends the bytes on a new connection, half-closes it unless it is to stay open, and returns all the
    // server sent until it closed. Before the service has started, a refused connection is an empty answer.
    std::string exchange(const Connection& connection, bool must_connect = true) const {
        const int fd = connect_to(connection.transport);
        if (fd < 0) {
            if (!must_connect) return {};
            fault(std::string("connect failed: ") + std::strerror(errno));
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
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
        std::string_view bytes = connection.bytes;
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
        // Left open, the connection ends when the server's deadlines end it.
        if (!connection.stays_open) ::shutdown(fd, SHUT_WR);
        while (drain(100)) {
            if (std::chrono::steady_clock::now() > deadline) fault("the server neither answered nor closed");
        }
        return answer;
    }

private:
    // A connected socket, or -1 with errno set.
    int connect_to(Transport transport) const {
        const int fd = ::socket(transport == Transport::Unix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fault("socket failed");
        int connected = -1;
        if (transport == Transport::Unix) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
            connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(application_->tcp_port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        if (connected != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    std::filesystem::path directory_;
    std::filesystem::path socket_path_;
    std::unique_ptr<vq::emu::ServiceEmulation> emulation_;
    std::optional<vq::ServiceObjects> service_;
    std::optional<vq::Application> application_;
    std::future<bool> running_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FuzzedService service;
    const std::string input = with_own_pid(std::string_view(reinterpret_cast<const char*>(data), size));
    const Connection connection = connection_for(input);
    service.exchange(connection);
    if (!service.answers_well_formed_request(connection.transport)) {
        fault("a well-formed request after the input was not answered: " +
              service.exchange(Connection{.transport = connection.transport, .bytes = well_formed_request}));
    }
    return 0;
}
