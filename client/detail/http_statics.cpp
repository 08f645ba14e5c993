// The HTTP library makes what it reads answers with (regular expressions in statics of its own) when it
// reads its first answer, and destroys them at exit in the reverse order of making, among the program's
// statics. Device handlers that an application keeps in a static are destroyed at exit too, and
// unregister their streams over HTTP then: the library's statics must be made before any static of the
// application, or they are gone by then. So the library reads its first answer when libvelna is loaded:
// one answered from memory over a socket pair, nothing sent anywhere.

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace vq::stream::detail {
namespace {

class AnsweredFromMemory final : public httplib::ClientImpl {
public:
    AnsweredFromMemory() : httplib::ClientImpl("localhost", 80) {
        set_keep_alive(false);
        set_follow_location(true);
        // The answer is there before the request goes out: no read waits.
        set_read_timeout(0, 0);
    }
    AnsweredFromMemory(const AnsweredFromMemory&) = delete;
    AnsweredFromMemory& operator=(const AnsweredFromMemory&) = delete;
    ~AnsweredFromMemory() override {
        if (answering_end >= 0) ::close(answering_end);
    }

private:
    // The connection is one end of a socket pair, with a redirect waiting at the other: reading it makes
    // the statics of both the answer's first line and the redirect. The other end stays open until the
    // client goes, so that writing the request never meets a closed peer; the redirected request finds
    // no answer and fails at once, which is all the same.
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
        static constexpr std::string_view redirect =
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /answered\r\nContent-Length: 0\r\n\r\n";
        int ends[2] = {-1, -1};
        if (answering_end >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            error = httplib::Error::Connection;
            return false;
        }
        answering_end = ends[1];
        if (::send(answering_end, redirect.data(), redirect.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(redirect.size())) {
            ::close(ends[0]);
            error = httplib::Error::Connection;
            return false;
        }
        socket.sock = ends[0];
        return true;
    }

    int answering_end = -1;
};

bool read_first_answer() {
    try {
        AnsweredFromMemory client;
        static_cast<void>(client.Get("/"));
        return true;
    } catch (...) {
        // Without them, only handlers that live until exit lose their unregistration.
        return false;
    }
}

[[maybe_unused]] const bool first_answer_read = read_first_answer();

}  // namespace
}  // namespace vq::stream::detail
