#pragma once
// A stand-in for velna-service on a temporary Unix socket: records every request it gets and answers
// as the test says. While it lives, the library sends its requests there.

#include "tests/support/emulated_card_fixture.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vq::testing {

class FakeService {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
    };
    struct Answer {
        int status = 200;
        std::string body;
    };
    using Responder = std::function<Answer(const Request&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Answers every later request; by default 200 with no body.
    void answer_with(Responder responder);
    // These cards (serial, device index) in GET /v1/info/, GET /v1/health/ and each card's
    // GET /v1/info/device/<serial>/ (404 for any other serial); other requests get 200.
    void list_cards(const std::vector<std::pair<std::string, int>>& cards);
    std::vector<Request> requests() const;
    std::string socket_path() const { return socket.string(); }

private:
    Answer respond(const Request& request);

    TemporaryDirectory folder;
    std::filesystem::path socket;
    std::unique_ptr<httplib::Server> server;
    std::thread serving;
    mutable std::mutex mutex;
    Responder responder;
    std::vector<Request> received;
};

}  // namespace vq::testing
