/*
 * Starts a server for a test on a thread of its own and ends it again. The constructor sets the
 * endpoint, attaches the routes, lets the test adjust the configuration, and returns only once the
 * server has started. Clients then connect over the same transport.
 */
#include "tests/web/server_fixture.hpp"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vq::web::test {

std::ostream& operator<<(std::ostream& out, Transport transport) {
    return out << (transport == Transport::Tcp ? "Tcp" : "Unix");
}

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp writes the chosen name over the six X in this buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velna-web-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TestServer::TestServer(Transport transport, Blueprint& root, const std::function<void(App&)>& configure)
    : transport_(transport) {
    if (transport == Transport::Tcp) {
        app_.config().endpoint = TcpEndpoint{.address = "127.0.0.1", .port = 0};
    } else {
        app_.config().endpoint = UnixEndpoint{directory_.path() / "web.sock"};
    }
    app_.register_blueprint(root);
    if (configure) {
        configure(app_);
    }
    run_ = std::async(std::launch::async, [this] { return app_.run(); });
    if (!app_.wait_for_start(std::chrono::seconds(20))) {
        // A constructor that throws does not get its destructor run, so the run is ended here.
        app_.stop();
        run_.wait();
        throw std::runtime_error("the test server did not start");
    }
}

TestServer::~TestServer() { stop_and_wait(); }

Client TestServer::connect(int receive_buffer) const {
    if (transport_ == Transport::Tcp) {
        return Client::tcp(app_.port(), receive_buffer);
    }
    return Client::unix_socket(directory_.path() / "web.sock", receive_buffer);
}

bool TestServer::stop_and_wait() {
    app_.stop();
    // Leaves the result in the future, so that this can be called again, as the destructor does.
    return run_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

}  // namespace vq::web::test
