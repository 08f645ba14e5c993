#pragma once
// Runs an application on a thread of its own for a test, on TCP (127.0.0.1, a free port) or on a
// Unix socket in a fresh temporary directory, and connects clients to it.

#include "service/web/app.hpp"
#include "tests/web/client.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <ostream>

namespace vq::web::test {

enum class Transport { Tcp, Unix };

std::ostream& operator<<(std::ostream& out, Transport transport);

// A directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TestServer {
public:
    // `configure` may change the configuration (the endpoint is set already) and install hooks.
    TestServer(Transport transport, Blueprint& root, const std::function<void(App&)>& configure = {});
    // Stops the server and waits for its run to end.
    ~TestServer();

    // `receive_buffer` as Client takes it.
    Client connect(int receive_buffer = 0) const;
    App& app() { return app_; }
    // Stops the server and waits (bounded) for run() to return; true when it did.
    bool stop_and_wait();

private:
    TemporaryDirectory directory_;
    Transport transport_;
    App app_;
    std::future<bool> run_;
};

}  // namespace vq::web::test
