// What the HTTP layer costs per request: a GET answering 61 bytes of JSON and a POST of 4 KiB of JSON
// on 1, 4 and 64 keep-alive connections, and a 32 MiB multipart upload on one, over TCP and over the
// Unix socket. Besides requests per second it reports the server's CPU time per request
// (`server_cpu_us`), so that the figures compare with another server's measured the same way.
//
// The servers run in a child process forked before anything else starts, so that their getrusage
// holds their own work only, never the clients'. The concurrency is the one the service gives its
// servers.

#include "service/web/app.hpp"
#include "service/web/log.hpp"
#include "service/web/multipart.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace web = vq::web;

// Sizes the file part of the upload body and the byte rate, and sets the upload route's limit, so
// the three stay in step.
constexpr std::size_t upload_size = std::size_t{32} << 20;

// 61 bytes, like a small status answer of the service.
constexpr std::string_view status_json = R"({"serial":"VQ0000001","state":"ready","temperature":41.50000})";
static_assert(status_json.size() == 61);

// Called once for each server, so that both transports answer the same routes. Under the blueprint
// "v1", "/status" becomes the "/v1/status" that the clients ask for.
void register_routes(web::Blueprint& root) {
    root.route(web::Method::GET, "/status", [](const web::Request&) {
        return web::Response{.content_type = "application/json", .body = std::string(status_json)};
    });
    root.route(web::Method::POST, "/settings", [](const web::Request& request) {
        // The JSON is never parsed, only its first byte is looked at, so the figure holds the cost
        // of carrying the body. A 400 here ends the run as an error in request_loop.
        if (request.body.empty() || request.body.front() != '{') {
            return web::Response{.status = 400};
        }
        return web::Response{.content_type = "application/json", .body = std::string(status_json)};
    });
    // The limit leaves 1 MiB above the file's 32 MiB for the boundaries, the part headers and the
    // metadata part, which count towards the body too.
    root.route(
        web::Method::POST, "/upload",
        [](const web::Request& request) {
            // Taking the multipart body apart happens inside the handler, so its cost is part of
            // the server's CPU time per upload.
            const web::MultipartMessage message(request);
            return web::Response{.content_type = "application/json",
                                 .body = "{\"size\":" + std::to_string(message.content("file").size()) + "}"};
        },
        web::RouteOptions{.body_limit = upload_size + (1 << 20)});
}

// A pipe may take fewer bytes than offered, so the rest is offered again until all are written. A
// result of 0 or below throws.
void write_all(int descriptor, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const auto written = ::write(descriptor, bytes, size);
        if (written <= 0) {
            throw std::runtime_error("pipe write failed");
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Returns false on end of file as well as on an error, even after part of the data came. The child
// takes that as the order to stop, the parent as a sign that the child has gone.
bool read_all(int descriptor, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const auto got = ::read(descriptor, bytes, size);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Runs in the child: both servers until the parent closes its end of the command pipe; each byte on
// it asks for the process's CPU time so far, in microseconds.
[[noreturn]] void serve(const std::filesystem::path& socket_path, int commands, int answers) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    web::set_log_level(web::LogLevel::Warning);
    web::Blueprint tcp_root("v1");
    web::Blueprint unix_root("v1");
    register_routes(tcp_root);
    register_routes(unix_root);
    web::App tcp;
    web::App local;
    for (auto* app : {&tcp, &local}) {
        // Half the processors but at least 4: 16 processors give 8, while 4, or 0 when the number
        // is unknown, give 4.
        app->config().concurrency = std::max(4u, std::thread::hardware_concurrency() / 2);
        // No signal is left to stop the servers: serve() stops them itself once the command pipe
        // closes.
        app->config().stop_signals = {};
    }
    tcp.register_blueprint(tcp_root);
    local.config().endpoint = web::UnixEndpoint{socket_path};
    local.register_blueprint(unix_root);
    // Each server runs on a thread of its own, which leaves this one free to answer the commands.
    std::jthread tcp_runner([&] { tcp.run(); });
    std::jthread local_runner([&] { local.run(); });
    // Exiting here closes the child's end of the answer pipe, so the parent's wait for the port
    // fails instead of lasting forever.
    if (!tcp.wait_for_start(std::chrono::seconds(10)) || !local.wait_for_start(std::chrono::seconds(10))) {
        std::fputs("the benchmark servers did not start\n", stderr);
        std::_Exit(1);
    }
    const std::uint16_t port = tcp.port();
    // The port doubles as the ready signal: it is sent only once both servers have started. Raw
    // bytes will do, as both ends are the same program.
    write_all(answers, &port, sizeof port);
    char command = 0;
    while (read_all(commands, &command, 1)) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto micros = [](const timeval& time) {
            return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(time.tv_usec);
        };
        // User and system time of all the child's threads together, so both servers are in it. 1 s
        // and 250,000 us of user time count as 1,250,000.
        const std::uint64_t cpu = micros(usage.ru_utime) + micros(usage.ru_stime);
        write_all(answers, &cpu, sizeof cpu);
    }
    tcp.stop();
    local.stop();
    tcp_runner.join();
    local_runner.join();
    // Ends the child without returning into the constructor that forked it, and without running
    // exit handlers or static destructors copied from the parent.
    std::_Exit(0);
}

// Owns the child, the parent's ends of both pipes and the socket's folder. Create it while the
// process has a single thread, since fork carries only the calling thread into the child.
class ServerProcess {
public:
    ServerProcess() {
        // mkdtemp writes the unique name over the X's in place, so it needs a string of its own
        // that can be changed. Runs side by side thus get separate sockets.
        std::string directory = (std::filesystem::temp_directory_path() / "velna-bench-XXXXXX").string();
        if (::mkdtemp(directory.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        socket_path_ = std::filesystem::path(directory) / "bench.sock";
        int commands[2];
        int answers[2];
        if (::pipe(commands) != 0 || ::pipe(answers) != 0) {
            throw std::runtime_error("pipe failed");
        }
        child_ = ::fork();
        if (child_ < 0) {
            throw std::runtime_error("fork failed");
        }
        // The child must drop its copy of the command pipe's write end: with it open, its read
        // would never see end of file, and the destructor would wait forever.
        if (child_ == 0) {
            ::close(commands[1]);
            ::close(answers[0]);
            serve(socket_path_, commands[0], answers[1]);
        }
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        // Blocks until both servers are up, so connections may be made as soon as the constructor
        // returns.
        if (!read_all(answers_, &port_, sizeof port_)) {
            throw std::runtime_error("the benchmark servers did not start");
        }
    }

    // The order matters: closing the command pipe makes the child stop, waitpid then waits for its
    // end, and only after that is the folder with the socket removed.
    ~ServerProcess() {
        ::close(commands_);
        ::close(answers_);
        ::waitpid(child_, nullptr, 0);
        std::filesystem::remove_all(socket_path_.parent_path());
    }

    // A running total, so callers subtract two readings. The answers carry nothing to tell callers
    // apart, so only one thread may ask at a time; request_loop leaves it to thread 0.
    std::uint64_t cpu_microseconds() const {
        const char command = 'c';
        write_all(commands_, &command, 1);
        std::uint64_t cpu = 0;
        if (!read_all(answers_, &cpu, sizeof cpu)) {
            throw std::runtime_error("the benchmark servers are gone");
        }
        return cpu;
    }

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    std::filesystem::path socket_path_;
    pid_t child_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    std::uint16_t port_ = 0;
};

ServerProcess* server = nullptr;

std::string request_text(std::string_view method, std::string_view target, std::string_view content_type,
                         std::string_view body) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: bench\r\n";
    if (!content_type.empty()) {
        text += "Content-Type: " + std::string(content_type) + "\r\n";
    }
    // A POST states its length even when the body is empty, while a GET without a body carries no
    // length at all.
    if (!body.empty() || method == "POST") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + std::string(body);
}

std::string settings_json() {
    std::string json = R"({"name":"bench","values":[)";
    // The opening takes 26 bytes and each value 9, so the loop stops after 451 values at 4,085
    // bytes. The closing text brings that to 4,092 and four spaces fill it to 4,096. The loop can
    // end at 4,088 at most, so the resize never cuts the JSON.
    while (json.size() < 4096 - 16) {
        json += "12345678,";
    }
    json.back() = ']';
    json += ",\"v\":1}";
    json.resize(4096, ' ');
    return json;
}

// The header and the body must name the same boundary, and it must not occur in the file, which is
// one repeated byte.
constexpr std::string_view boundary = "velna-bench-boundary";

std::string upload_body() {
    std::string body = "--" + std::string(boundary) +
                       "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"version\":\"1.0\"}\r\n--" +
                       std::string(boundary) +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"image.bit\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    body.append(upload_size, '\xa5');
    // The line break before the closing boundary belongs to the boundary, so the file part stays
    // exactly upload_size bytes long.
    return body + "\r\n--" + std::string(boundary) + "--\r\n";
}

enum class Load { Get, Post, Upload };

// All three requests are built on the first call, whichever is asked for, and then shared
// read-only by every client thread. Initialization of local statics is thread-safe, and
// request_loop calls this before its timed loop.
const std::string& request_for(Load load) {
    static const std::string get = request_text("GET", "/v1/status", {}, {});
    static const std::string post = request_text("POST", "/v1/settings", "application/json", settings_json());
    static const std::string upload = request_text(
        "POST", "/v1/upload", "multipart/form-data; boundary=" + std::string(boundary), upload_body());
    switch (load) {
    case Load::Get:
        return get;
    case Load::Post:
        return post;
    case Load::Upload:
        break;
    }
    return upload;
}

// Each thread sends one request and waits for its answer before the next, so the number of threads
// is the number of requests under way at most.
template <class Socket>
void request_loop(benchmark::State& state, Socket& socket, Load load) {
    const std::string& request = request_for(load);
    // Lives across the iterations, because a read may take in bytes past the current message and
    // the next read must find them.
    boost::beast::flat_buffer buffer;
    std::uint64_t cpu_before = 0;
    // Read before the loop, where the threads wait for each other, so no request of this run has
    // been sent yet.
    if (state.thread_index() == 0) {
        cpu_before = server->cpu_microseconds();
    }
    for (auto _ : state) {
        asio::write(socket, asio::buffer(request));
        // A parser takes in one message only, so each response needs a new one.
        http::response_parser<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.get().result_int() != 200) {
            // The loop has to be left by hand after SkipWithError, which does not end a
            // range-based loop itself.
            state.SkipWithError("unexpected status");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (load == Load::Upload) {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(upload_size));
    }
    // The threads leave the loop together, so thread 0 sees every thread's requests done.
    if (state.thread_index() == 0) {
        // iterations() counts one thread's share: 1,000 iterations on 64 threads are 64,000
        // requests. Only thread 0 sets the counter, since the library adds up the threads' values.
        // The floor of 1 keeps the division from being by zero.
        const auto requests = static_cast<double>(state.iterations() * state.threads());
        state.counters["server_cpu_us"] =
            static_cast<double>(server->cpu_microseconds() - cpu_before) / std::max(requests, 1.0);
    }
}

// Each benchmark thread opens its own connection before the timing starts. The context is never
// run, as blocking calls do not need it.
void BM_Tcp(benchmark::State& state, Load load) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Otherwise the kernel may hold back a small last segment until earlier data is acknowledged,
    // and that wait would count as request time.
    socket.set_option(asio::ip::tcp::no_delay(true));
    request_loop(state, socket, load);
}

void BM_Unix(benchmark::State& state, Load load) {
    asio::io_context context;
    asio::local::stream_protocol::socket socket(context);
    socket.connect(asio::local::stream_protocol::endpoint(server->socket_path().string()));
    request_loop(state, socket, load);
}

// The single-connection runs go first: after a run on many connections, the scheduler wakes the
// server's threads on other processors for some seconds, which slows a single connection down.
BENCHMARK_CAPTURE(BM_Tcp, Get, Load::Get)->Threads(1)->UseRealTime();
// Wall-clock time is what counts here: a client thread spends much of a request blocked on the
// server, which its own CPU time would not show.
BENCHMARK_CAPTURE(BM_Unix, Get, Load::Get)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tcp, Post4KiB, Load::Post)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unix, Post4KiB, Load::Post)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tcp, Upload32MiB, Load::Upload)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Unix, Upload32MiB, Load::Upload)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Registers two runs, one with 4 connections and one with 64.
BENCHMARK_CAPTURE(BM_Tcp, Get, Load::Get)->Threads(4)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unix, Get, Load::Get)->Threads(4)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tcp, Post4KiB, Load::Post)->Threads(4)->Threads(64)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unix, Post4KiB, Load::Post)->Threads(4)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that the child can run the servers.
    ServerProcess process;
    server = &process;
    benchmark::Initialize(&argc, argv);
    // Returning here still destroys `process`, which stops the child and removes its folder.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
