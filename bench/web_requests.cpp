// Requests per second that the HTTP layer serves for a trivial route, over TCP and over the Unix
// socket, each client on one keep-alive connection.

#include "service/web/app.hpp"
#include "service/web/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace web = vq::web;

// One server per transport for the whole run, with the concurrency the service gives its servers.
class BenchServer {
public:
    explicit BenchServer(bool unix_socket) {
        web::set_log_level(web::LogLevel::Warning);
        root_.route(web::Method::GET, "/ping", [](const web::Request&) {
            return web::Response{.status = 200, .content_type = "application/json", .body = "{}"};
        });
        if (unix_socket) {
            std::string directory = (std::filesystem::temp_directory_path() / "velna-bench-XXXXXX").string();
            if (::mkdtemp(directory.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            socket_path_ = std::filesystem::path(directory) / "bench.sock";
            app_.config().endpoint = web::UnixEndpoint{socket_path_};
        }
        app_.config().concurrency = std::max(4u, std::thread::hardware_concurrency() / 2);
        app_.config().stop_signals = {};
        app_.register_blueprint(root_);
        runner_ = std::jthread([this] { app_.run(); });
        if (!app_.wait_for_start(std::chrono::seconds(10))) {
            throw std::runtime_error("the benchmark server did not start");
        }
    }

    ~BenchServer() {
        app_.stop();
        runner_.join();
        if (!socket_path_.empty()) {
            std::filesystem::remove_all(socket_path_.parent_path());
        }
    }

    std::uint16_t port() const { return app_.port(); }
    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    web::Blueprint root_{"v1"};
    web::App app_;
    std::filesystem::path socket_path_;
    std::jthread runner_;
};

template <class Socket>
void ping_loop(benchmark::State& state, Socket& socket) {
    http::request<http::string_body> request(http::verb::get, "/v1/ping", 11);
    request.set(http::field::host, "bench");
    request.prepare_payload();
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() != 200) {
            state.SkipWithError("unexpected status");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpKeepAlive(benchmark::State& state) {
    static BenchServer server(false);
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    socket.set_option(asio::ip::tcp::no_delay(true));
    ping_loop(state, socket);
}

void BM_UnixKeepAlive(benchmark::State& state) {
    static BenchServer server(true);
    asio::io_context context;
    asio::local::stream_protocol::socket socket(context);
    socket.connect(asio::local::stream_protocol::endpoint(server.socket_path().string()));
    ping_loop(state, socket);
}

BENCHMARK(BM_TcpKeepAlive)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_UnixKeepAlive)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
