/*
 * Answers on a Unix socket as a test's script says. The constructor listens, starts one thread and
 * points the library at the socket; that thread accepts connections one after another and runs the
 * script on each. The waits go in short steps that look at the stop token, which is how the
 * destructor can end a script that is still waiting.
 */
#include "tests/client/scripted_service.hpp"

#include "client/detail/service_endpoint.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vq::testing {
namespace {

using namespace std::chrono_literals;

// How often a wait looks whether the service is going: only the service's end, never this, ends a wait.
constexpr std::chrono::milliseconds stop_check_interval{10};

// Whether `connection` has something to read (or has ended) within `wait`.
bool readable_within(int connection, std::chrono::milliseconds wait) {
    pollfd ready{connection, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

// The socket listens before the library is told of it, so a first request can connect even if the
// thread has not reached its loop yet.
ScriptedService::ScriptedService(Script script) : socket(folder.path() / "velna.sock"), script(std::move(script)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0) {
        // No destructor runs for an object whose constructor throws, so the listener is closed
        // here.
        if (listener >= 0) ::close(listener);
        throw std::runtime_error("cannot listen on " + socket.string());
    }
    serving = std::jthread([this](std::stop_token stop) { serve(stop); });
    stream::detail::use_service_socket(socket.string());
}

ScriptedService::~ScriptedService() {
    stream::detail::use_service_socket({});
    serving.request_stop();
    // Joined before the listener is closed, since the thread polls it until then.
    serving.join();
    ::close(listener);
}

void ScriptedService::serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        if (!readable_within(listener, stop_check_interval)) continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Numbers start at 0, while connections() already counts this connection when its script
        // runs.
        const std::size_t number = accepted++;
        script(connection, number, stop);
        ::close(connection);
    }
}

std::string ScriptedService::read_request(int connection, const std::stop_token& stop) {
    std::string request;
    char chunk[4096];
    // The whole text is searched each time, as the blank line may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
        if (!readable_within(connection, stop_check_interval)) continue;
        const ssize_t received = ::recv(connection, chunk, sizeof(chunk), 0);
        if (received <= 0) break;
        request.append(chunk, static_cast<std::size_t>(received));
    }
    return request;
}

void ScriptedService::answer(int connection, std::string_view answer, const std::stop_token& stop) {
    // Without MSG_NOSIGNAL, sending to a client that has gone would end the test process with
    // SIGPIPE.
    static_cast<void>(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL));
    ::shutdown(connection, SHUT_WR);
    char ignored[4096];
    while (!stop.stop_requested()) {
        if (readable_within(connection, stop_check_interval) && ::recv(connection, ignored, sizeof(ignored), 0) <= 0) {
            break;
        }
    }
}

void ScriptedService::wait_for_close(int connection, const std::stop_token& stop) {
    // POLLIN would be ready as soon as a request arrives; POLLRDHUP waits for the client to close
    // its end.
    pollfd closed{connection, POLLRDHUP, 0};
    while (!stop.stop_requested()) {
        if (::poll(&closed, 1, static_cast<int>(stop_check_interval.count())) > 0) break;
    }
}

}  // namespace vq::testing
