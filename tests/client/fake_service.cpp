/*
 * Runs an HTTP server on a Unix socket in its own thread and points the library at that socket
 * until the object is destroyed. Each GET, POST or DELETE is recorded and then answered by the
 * responder the test has set. The server's threads and the test share the responder and the
 * record, so both are touched only under the mutex.
 */
#include "tests/client/fake_service.hpp"

#include "client/detail/service_endpoint.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vq::testing {

FakeService::FakeService() : socket(folder.path() / "velna.sock"), server(std::make_unique<httplib::Server>()) {
    server->set_address_family(AF_UNIX);
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        const Answer answer = respond({request.method, request.target, request.get_header_value("Content-Type"),
                                       request.body});
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
    };
    server->Get(".*", handle);
    server->Post(".*", handle);
    server->Delete(".*", handle);
    // For a Unix socket the host is the file's path, and 80 is not a TCP port in use here. The
    // address family has to be set before this call.
    if (!server->bind_to_port(socket.string(), 80)) throw std::runtime_error("cannot bind " + socket.string());
    // Shared with the thread, which sets it long after the constructor has returned.
    const auto listening_ended = std::make_shared<std::atomic<bool>>(false);
    serving = std::thread([this, listening_ended] {
        server->listen_after_bind();
        *listening_ended = true;
    });
    // A server that is not listening yet ignores stop(), and its thread would never end: a test that
    // sends nothing would hang in the destructor. However long a busy machine takes to start the
    // thread, until it listens, or has stopped listening at once (it failed).
    while (!server->is_running() && !*listening_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Comes last, so the library is not sent to a socket that failed to bind.
    stream::detail::use_service_socket(socket.string());
}

// stop() makes listen_after_bind() return, which lets join() finish; destroying a thread that is
// still joinable would end the process.
FakeService::~FakeService() {
    stream::detail::use_service_socket({});
    server->stop();
    serving.join();
}

void FakeService::answer_with(Responder next) {
    std::lock_guard lock(mutex);
    responder = std::move(next);
}

void FakeService::list_cards(const std::vector<std::pair<std::string, int>>& cards) {
    nlohmann::json devices = nlohmann::json::array();
    nlohmann::json states = nlohmann::json::array();
    for (const auto& [serial, index] : cards) {
        devices.push_back({{"serial", serial}, {"device_index", index}});
        states.push_back({{"serial", serial}, {"state", "NonOperational"}});
    }
    const std::string information = nlohmann::json{{"devices", devices}}.dump();
    // The lambda owns copies of the finished texts, since it outlives this call and its cards
    // argument.
    answer_with([information, states = states.dump(), devices](const Request& request) {
        if (request.target == "/v1/info/") return Answer{200, information};
        if (request.target == "/v1/health/") return Answer{200, states};
        for (const nlohmann::json& device : devices) {
            if (request.target == "/v1/info/device/" + device["serial"].get<std::string>() + "/") {
                return Answer{200, device.dump()};
            }
        }
        // Must follow the loop: a listed serial has been answered by now, so what remains is
        // unknown.
        if (request.target.starts_with("/v1/info/device/")) {
            return Answer{404, R"({"problem":{"type":"urn:problem-type:VQ:UnknownDevice","href":"","title":"Unknown )"
                               R"(Device","status":404,"detail":"Failed to find serial","instance":""}})"};
        }
        return Answer{};
    });
}

std::vector<FakeService::Request> FakeService::requests() const {
    std::lock_guard lock(mutex);
    return received;
}

// Records before answering, and runs the responder with the mutex held: a responder must not call
// requests() or answer_with() on the same service.
FakeService::Answer FakeService::respond(const Request& request) {
    std::lock_guard lock(mutex);
    received.push_back(request);
    return responder ? responder(request) : Answer{};
}

}  // namespace vq::testing
