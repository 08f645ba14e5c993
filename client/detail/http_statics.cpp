// The HTTP library makes what it reads answers with (regular expressions in statics of its own) when it
// reads its first answer, and destroys them at exit in the reverse order of making, among the program's
// statics. Device handlers that an application keeps in a static are destroyed at exit too, and
// unregister their streams over HTTP then: the library's statics must be made before any static of the
// application, or they are gone by then. So the library reads its first answers when libvelna is
// loaded: a redirect and a success, each answered from memory over a socket pair, nothing sent anywhere.

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace vq::stream::detail {
namespace {

class AnsweredFromMemory final : public httplib::ClientImpl {
public:
    AnsweredFromMemory() : httplib::ClientImpl("localhost", 80) {
        set_keep_alive(false);
        set_follow_location(true);
    }
    AnsweredFromMemory(const AnsweredFromMemory&) = delete;
    AnsweredFromMemory& operator=(const AnsweredFromMemory&) = delete;
    ~AnsweredFromMemory() override {
        for (const int end : answering_ends) {
            if (end >= 0) ::close(end);
        }
    }

private:
    // The connection is one end of a socket pair; the answer waits at the other, which stays open until
    // the request is done, so that writing the request never meets a closed peer.
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
        static constexpr std::array<std::string_view, 2> answers{
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /answered\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"};
        int ends[2] = {-1, -1};
        if (connections == answers.size() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            error = httplib::Error::Connection;
            return false;
        }
        const std::string_view answer = answers[connections];
        answering_ends[connections++] = ends[1];
        if (::send(ends[1], answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
            ::close(ends[0]);
            error = httplib::Error::Connection;
            return false;
        }
        socket.sock = ends[0];
        return true;
    }

    std::size_t connections = 0;
    std::array<int, 2> answering_ends{-1, -1};
};

bool read_first_answers() {
    try {
        AnsweredFromMemory client;
        return static_cast<bool>(client.Get("/"));
    } catch (...) {
        // Without them, only handlers that live until exit lose their unregistration.
        return false;
    }
}

[[maybe_unused]] const bool first_answers_read = read_first_answers();

}  // namespace
}  // namespace vq::stream::detail
