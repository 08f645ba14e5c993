#pragma once
// A stand-in for velna-service at the level of the socket, for what an HTTP server will not do: closing
// a connection before reading anything, answering a little at a time, going silent. It takes one
// connection at a time and hands each to the test's script with its number (from 0). While it lives,
// the library sends its requests there.

#include "tests/support/emulated_card_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vq::testing {

class ScriptedService {
public:
    // Runs on the service's thread; the connection is closed after it. `stop` is set when the service
    // goes.
    using Script = std::function<void(int connection, std::size_t number, const std::stop_token& stop)>;

    explicit ScriptedService(Script script);
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // Connections accepted so far.
    std::size_t connections() const noexcept { return accepted.load(); }
    std::string socket_path() const { return socket.string(); }

    // For scripts: the request's head, up to its blank line, or what came before the client closed.
    // However long the client takes (a busy machine may hold it for seconds), until the service goes.
    static std::string read_request(int connection, const std::stop_token& stop);
    // For scripts: sends `answer`, then waits for the client to close, until the service goes, so that
    // the answer is not cut short by a close with the client's bytes still unread.
    static void answer(int connection, std::string_view answer, const std::stop_token& stop);
    // For scripts: takes nothing and sends nothing until the client closes or the service goes, as a
    // service does with a connection it has not yet taken.
    static void wait_for_close(int connection, const std::stop_token& stop);

private:
    void serve(const std::stop_token& stop);

    TemporaryDirectory folder;
    std::filesystem::path socket;
    Script script;
    int listener = -1;
    std::atomic<std::size_t> accepted{0};
    std::jthread serving;
};

}  // namespace vq::testing
