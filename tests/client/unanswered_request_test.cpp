// What the application is told when the service gives no answer, and which requests the library sends
// again: a connection the service closes before any of its answer (as over its connection cap) and the
// HTTP layer's refusal for now, within the whole-request limit; never an answer of the service's own.

#include "client/detail/request_limits.hpp"
#include "client/detail/retry_backoff.hpp"
#include "client/detail/service_endpoint.hpp"
#include "client/rest_service_client.hpp"
#include "tests/client/fake_service.hpp"
#include "tests/client/scripted_service.hpp"
#include "tests/client/unprivileged_thread.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vq::stream {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::ScriptedService;
using testing::thrown_message;

const std::string serial = "VELNA-abc123";
constexpr std::string_view no_cards =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"devices\":[]}";
constexpr std::string_view refused_for_now =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbusy";

// A whole-request limit that a first attempt outlasts however busy the machine, short of a hang: a test
// that lets it run out ends on what the attempts before found, never on where the limit fell.
constexpr std::chrono::milliseconds limit_past_any_delay{10'000};

// Every request's limits while the object lives.
class Limits {
public:
    explicit Limits(std::chrono::milliseconds whole) {
        detail::use_request_limits(detail::RequestLimits{.read = whole, .whole = whole});
    }
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;
    ~Limits() { detail::use_request_limits(std::nullopt); }
};

// A Unix socket file at `path`, bound, listening or not; its descriptor.
int bound_socket(const std::filesystem::path& path, bool listening) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (listening) {
        EXPECT_EQ(::listen(descriptor, 4), 0);
    }
    return descriptor;
}

TEST(UnansweredRequest, EachCauseOfNoConnectionIsNamedWithTheSocket) {
    testing::TemporaryDirectory folder;
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    const std::string absent = (folder.path() / "absent.sock").string();
    const std::string unheard = (folder.path() / "unheard.sock").string();
    const std::string closed = (folder.path() / "closed.sock").string();
    const int not_listening = bound_socket(unheard, false);
    const int listening = bound_socket(closed, true);
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);

    detail::use_service_socket(absent);
    EXPECT_EQ(thrown_message<ServiceUnavailableError>([] { get_service_client().get_info(); }),
              "cannot reach the velna service at " + absent + ": no such socket, the service is not running");
    detail::use_service_socket(unheard);
    EXPECT_EQ(thrown_message<ServiceUnavailableError>([] { get_service_client().sync(serial); }),
              "cannot reach the velna service at " + unheard + ": connection refused, the service is not running");
    // A user outside the socket's group.
    detail::use_service_socket(closed);
    EXPECT_EQ(testing::thrown_unprivileged<ServiceUnavailableError>([] { get_service_client().get_info(); }),
              "cannot reach the velna service at " + closed +
                  ": permission denied (the user must be in the socket's group; the service takes the group when "
                  "it starts, so restart it after creating the group, and log in again after being added to it)");
    detail::use_service_socket({});
    ::close(not_listening);
    ::close(listening);
}

TEST(UnansweredRequest, AServiceThatNeverAnswersEndsAtTheWholeRequestsLimit) {
    const Limits limits(1s);
    ScriptedService service([](int connection, std::size_t, const std::stop_token& stop) {
        ScriptedService::read_request(connection, stop);
        while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
    });
    EXPECT_EQ(thrown_message<ServiceUnavailableError>([] { get_service_client().get_info(); }),
              "no answer from the velna service at " + service.socket_path() +
                  " within the whole-request limit of 1 s");
    // Never sent again; on a busy machine, perhaps not even taken before the limit.
    EXPECT_LE(service.connections(), 1u);
}

// The service closes connections over its cap before reading anything: the request goes again, after a
// pause, until it is answered.
TEST(UnansweredRequest, AConnectionClosedBeforeAnyAnswerIsSentAgain) {
    std::mutex mutex;
    std::vector<std::string> requests;
    ScriptedService service([&](int connection, std::size_t number, const std::stop_token& stop) {
        if (number < 3) return;
        std::lock_guard lock(mutex);
        requests.push_back(ScriptedService::read_request(connection, stop));
        ScriptedService::answer(connection, no_cards, stop);
    });
    EXPECT_TRUE(get_service_client().get_info().empty());
    EXPECT_EQ(service.connections(), 4u);

    EXPECT_NO_THROW(get_service_client().sync(serial));
    EXPECT_EQ(service.connections(), 5u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("POST /v1/streams/VELNA-abc123/sync HTTP/1.1\r\n")) << requests[1];
}

// Each attempt says how much of the whole-request limit is left, so that the service waits for one sent
// again late no longer than its caller does: less with every attempt, after the pauses between them.
TEST(UnansweredRequest, EachAttemptSaysHowMuchOfTheLimitIsLeft) {
    const Limits limits(20s);
    std::mutex mutex;
    std::vector<std::string> left;
    ScriptedService service([&](int connection, std::size_t number, const std::stop_token& stop) {
        const std::string request = ScriptedService::read_request(connection, stop);
        const std::string header = "\r\nVelna-Time-Left-Ms: ";
        const auto start = request.find(header);
        {
            std::lock_guard lock(mutex);
            left.push_back(start == std::string::npos
                               ? "none"
                               : request.substr(start + header.size(),
                                                request.find("\r\n", start + header.size()) - start - header.size()));
        }
        if (number >= 2) ScriptedService::answer(connection, no_cards, stop);
    });
    EXPECT_TRUE(get_service_client().get_info().empty());
    std::lock_guard lock(mutex);
    ASSERT_EQ(left.size(), 3u);
    std::vector<long> milliseconds;
    for (const std::string& value : left) {
        ASSERT_TRUE(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) << value;
        milliseconds.push_back(std::stol(value));
    }
    EXPECT_LE(milliseconds[0], 20'000);
    EXPECT_GT(milliseconds[0], milliseconds[1]);
    EXPECT_GT(milliseconds[1], milliseconds[2]);
}

// Wherever the limit falls, a call whose attempts the service only turned away says so: the cause to act
// on is the connection cap, not the limit. Here it falls during an attempt that the service has not
// taken, after three it closed; on a machine too busy for those, in a pause or an earlier attempt.
TEST(UnansweredRequest, AServiceThatKeepsClosingEndsAtTheLimitSayingSo) {
    const Limits limits(limit_past_any_delay);
    ScriptedService service([](int connection, std::size_t number, const std::stop_token& stop) {
        if (number >= 3) ScriptedService::wait_for_close(connection, stop);
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown_message<ServiceUnavailableError>([] { get_service_client().get_info(); }),
              "no answer from the velna service at " + service.socket_path() +
                  ": it kept closing the connection without answering (as at its connection cap) until the "
                  "whole-request limit of 10 s ran out");
    EXPECT_GE(std::chrono::steady_clock::now() - began, limit_past_any_delay);
}

// The pauses between attempts grow from the first towards the longest and never pass it, however many
// attempts a long whole-request limit allows: callers turned away together spread out, and none waits
// much longer than the service takes to free a slot.
TEST(UnansweredRequest, ThePauseBeforeEachNewAttemptGrowsToTheLongestAndStaysWithinIt) {
    detail::RetryBackoff backoff;
    const std::chrono::milliseconds first_pause = backoff.next_pause();
    EXPECT_GE(first_pause, detail::RetryBackoff::first / 2);
    EXPECT_LE(first_pause, detail::RetryBackoff::first);
    for (int attempt = 2; attempt <= 40; ++attempt) {
        const std::chrono::milliseconds pause = backoff.next_pause();
        ASSERT_LE(pause, detail::RetryBackoff::longest) << "attempt " << attempt;
        if (attempt >= 6) {
            ASSERT_GE(pause, detail::RetryBackoff::longest / 2) << "attempt " << attempt;
        }
    }
}

// A full backlog refuses a connection at once on a Unix socket: the service is busy, not gone.
TEST(UnansweredRequest, AFullBacklogIsBusyNotDown) {
    const Limits limits(1s);
    testing::TemporaryDirectory folder;
    const std::filesystem::path path = folder.path() / "velna.sock";
    const int listener = bound_socket(path, false);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Fills the backlog: nothing is ever accepted.
    std::vector<int> waiting;
    for (int i = 0; i < 4; ++i) {
        const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const bool queued = ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        waiting.push_back(connection);
        if (!queued) break;
    }
    detail::use_service_socket(path.string());
    EXPECT_EQ(thrown_message<ServiceUnavailableError>([] { get_service_client().get_info(); }),
              "no answer from the velna service at " + path.string() +
                  ": it kept closing the connection without answering (as at its connection cap) until the "
                  "whole-request limit of 1 s ran out");
    detail::use_service_socket({});
    for (const int connection : waiting) ::close(connection);
    ::close(listener);
}

// Part of an answer came: the service was handling the request, which must not be carried out twice.
TEST(UnansweredRequest, AConnectionClosedDuringTheAnswerIsNotSentAgain) {
    ScriptedService service([](int connection, std::size_t, const std::stop_token& stop) {
        ScriptedService::read_request(connection, stop);
        static constexpr std::string_view part = "HTTP/1.1 200 OK\r\nContent-Le";
        static_cast<void>(::send(connection, part.data(), part.size(), MSG_NOSIGNAL));
    });
    EXPECT_EQ(thrown_message<ServiceUnavailableError>([] { get_service_client().sync(serial); }),
              "no answer from the velna service at " + service.socket_path() +
                  ": it closed the connection before its answer was complete");
    EXPECT_EQ(service.connections(), 1u);
}

// The HTTP layer refuses a request it may take later (the memory for bodies is taken) with 503, Retry-After
// and a text body: nothing was done, so the request goes again; the last refusal is the answer once the
// limit runs out.
TEST(UnansweredRequest, TheHttpLayersRefusalForNowIsSentAgain) {
    {
        ScriptedService service([](int connection, std::size_t number, const std::stop_token& stop) {
            ScriptedService::read_request(connection, stop);
            ScriptedService::answer(connection, number < 2 ? refused_for_now : no_cards, stop);
        });
        EXPECT_TRUE(get_service_client().get_info().empty());
        EXPECT_EQ(service.connections(), 3u);
    }
    // The limit falls during an attempt that the service has not taken, after one it refused: the call
    // ends with that refusal, which says what to do.
    const Limits limits(limit_past_any_delay);
    ScriptedService service([](int connection, std::size_t number, const std::stop_token& stop) {
        if (number >= 1) return ScriptedService::wait_for_close(connection, stop);
        ScriptedService::read_request(connection, stop);
        ScriptedService::answer(connection, refused_for_now, stop);
    });
    EXPECT_EQ(thrown_message<StreamError>([] { get_service_client().get_info(); }),
              "velna service request failed with Service Unavailable (status 503): the service is out of memory "
              "for request bodies (other requests' bodies hold it); nothing was done, try again later");
}

std::string problem(const std::string& type, const std::string& title, const std::string& detail) {
    return R"({"problem":{"type":")" + type + R"(","href":"about:blank","title":")" + title +
           R"(","status":503,"detail":")" + detail + R"(","instance":"/v1/streams/VELNA-f44200/sync"}})";
}

// The service's own 503s are final: it did nothing, and says why.
TEST(UnansweredRequest, TheServicesBusyAndStoppingAnswersAreNotSentAgain) {
    struct Case {
        const char* name;
        std::string body;
        bool card_busy;
        std::string message;
    };
    const std::string busy = "card VELNA-f44200 is busy: FPGA update in progress";
    const Case cases[] = {
        {"card busy", problem("urn:problem-type:VQ:CardBusy", "Card Busy", busy), true, busy},
        {"stopping", problem("urn:problem-type:VQ:ServiceStopping", "Service Stopping", "the service is stopping"),
         false, "velna service request failed with Service Stopping (status 503): the service is stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.answer_with([&c](const FakeService::Request&) { return FakeService::Answer{503, c.body}; });
        try {
            get_service_client().sync(serial);
            ADD_FAILURE() << "nothing was thrown";
        } catch (const StreamError& error) {
            EXPECT_EQ(dynamic_cast<const CardBusyError*>(&error) != nullptr, c.card_busy);
            EXPECT_EQ(dynamic_cast<const ServiceUnavailableError*>(&error), nullptr);
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace vq::stream
