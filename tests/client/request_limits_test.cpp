// How long libvelna waits for the service: longer than the service's longest synchronisation, so that
// the service's own answer reaches the application, and never longer than that in all, however slowly
// an answer comes in. Emulated cards' speed-up shortens the service's wait at both ends, so these run
// in seconds.

#include "client/detail/request_limits.hpp"
#include "client/detail/service_endpoint.hpp"
#include "client/rest_service_client.hpp"
#include "emu/sync_speedup.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "tests/client/fake_service.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vq::stream {
namespace {

using namespace std::chrono_literals;
using detail::RequestLimits;
using testing::FakeService;

constexpr std::uint32_t speedup = 100;

// Emulated cards in a folder of the test's and the speed-up, while the object lives.
class FasterSynchronisations {
public:
    explicit FasterSynchronisations(const char* speedup_text) {
        ::setenv("VELNA_EMULATION_DIR", folder.path().c_str(), 1);
        ::setenv(emu::sync_speedup_variable, speedup_text, 1);
    }
    FasterSynchronisations(const FasterSynchronisations&) = delete;
    FasterSynchronisations& operator=(const FasterSynchronisations&) = delete;
    ~FasterSynchronisations() {
        ::unsetenv("VELNA_EMULATION_DIR");
        ::unsetenv(emu::sync_speedup_variable);
    }

private:
    testing::TemporaryDirectory folder;
};

// A service that starts its answer to every request at once and then sends one more byte every 20 ms,
// for a minute: far longer than any read limit it keeps waiting, so only a limit on the whole request
// ends the caller's. Or it stops sending earlier and holds the connection open, silent.
class DribblingService {
public:
    explicit DribblingService(std::string answer_start, std::chrono::milliseconds dribbling = 1min)
        : socket(folder.path() / "velna.sock"), start(std::move(answer_start)), dribbling(dribbling) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 4) != 0) {
            throw std::runtime_error("cannot listen on " + socket.string());
        }
        serving = std::jthread([this](std::stop_token stop) { serve(stop); });
        detail::use_service_socket(socket.string());
    }
    DribblingService(const DribblingService&) = delete;
    DribblingService& operator=(const DribblingService&) = delete;
    ~DribblingService() {
        detail::use_service_socket({});
        serving.request_stop();
        serving.join();
        ::close(listener);
    }

    // Whether it sent its answer for the whole minute, with nobody giving up on it.
    bool ran_out() const { return whole_minute.load(); }

private:
    void serve(const std::stop_token& stop) {
        pollfd waiting{listener, POLLIN, 0};
        while (!stop.stop_requested() && ::poll(&waiting, 1, 10) <= 0) {
        }
        if (stop.stop_requested()) return;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        char request[4096];
        static_cast<void>(::recv(connection, request, sizeof(request), 0));
        const auto began = std::chrono::steady_clock::now();
        bool sent = ::send(connection, start.data(), start.size(), MSG_NOSIGNAL) >= 0;
        while (sent && !stop.stop_requested() && std::chrono::steady_clock::now() < began + dribbling) {
            std::this_thread::sleep_for(20ms);
            sent = ::send(connection, "a", 1, MSG_NOSIGNAL) == 1;
        }
        whole_minute = sent && !stop.stop_requested() && dribbling >= 1min;
        // Silent, until the caller gives up.
        while (!stop.stop_requested() && ::recv(connection, request, sizeof(request), MSG_DONTWAIT) != 0) {
            std::this_thread::sleep_for(10ms);
        }
        ::close(connection);
    }

    testing::TemporaryDirectory folder;
    std::filesystem::path socket;
    std::string start;
    std::chrono::milliseconds dribbling;
    int listener = -1;
    std::atomic<bool> whole_minute{false};
    std::jthread serving;
};

TEST(RequestLimits, TheLibraryWaitsAMarginLongerThanTheServicesLongestSynchronisation) {
    EXPECT_EQ(detail::service_sync_wait, MgmtStream::default_poll_interval * MgmtStream::default_poll_count);
    const RequestLimits limits = detail::request_limits();
    EXPECT_EQ(limits.read, 330s);
    EXPECT_EQ(limits.whole, 330s);
    EXPECT_EQ(limits.connect, 300s);
    EXPECT_EQ(limits.write, 5s);
}

// The service's wait is shortened with the emulated cards' synchronisations; the margin over it is not.
TEST(RequestLimits, EmulatedCardsShortenTheServicesWaitInTheLimits) {
    struct Case {
        const char* text;
        std::chrono::milliseconds whole;
    };
    const Case cases[] = {{"100", 33s}, {"1", 330s},   {"1000", 30300ms}, {"0", 330s},    {"1001", 330s},
                          {"", 330s},   {"1e2", 330s}, {"-5", 330s},      {" 100", 330s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("speed-up \"") + c.text + "\"");
        const FasterSynchronisations faster(c.text);
        const RequestLimits limits = detail::request_limits();
        EXPECT_EQ(limits.whole, c.whole);
        EXPECT_EQ(limits.read, c.whole);
        EXPECT_EQ(limits.connect, 300s);
        EXPECT_EQ(limits.write, 5s);
    }
    // Without emulated cards the variable means nothing.
    ::setenv(emu::sync_speedup_variable, "100", 1);
    EXPECT_EQ(detail::request_limits(), RequestLimits{});
    ::unsetenv(emu::sync_speedup_variable);
}

// The service answers a synchronisation only once its whole wait for the far end has passed: the
// library is still waiting then and hands the application what the service said.
TEST(RequestLimits, AnAnswerAtTheEndOfTheServicesLongestWaitReachesTheCaller) {
    const FasterSynchronisations faster("100");
    const std::string timed_out =
        R"({"problem":{"type":"StreamError","href":"about:blank","title":"Management stream error","status":500,)"
        R"("detail":"Timed out waiting for the chip signature response","instance":"/v1/streams/VELNA-abc123/sync"}})";
    struct Case {
        const char* name;
        FakeService::Answer answer;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"the service's time-out", {500, timed_out},
         "velna service request failed with Management stream error (status 500): "
         "Timed out waiting for the chip signature response"},
        {"a synchronisation at the last moment", {200, ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.answer_with([&c](const FakeService::Request&) {
            std::this_thread::sleep_for(detail::service_sync_wait / speedup);
            return c.answer;
        });
        if (c.error) {
            EXPECT_EQ(testing::thrown_message<StreamError>([] { get_service_client().sync("VELNA-abc123"); }), *c.error);
        } else {
            EXPECT_NO_THROW(get_service_client().sync("VELNA-abc123"));
        }
    }
}

// The header's value: whole milliseconds to the deadline, rounded down, and 0 once it has passed, as when
// a pause between attempts overshoots the deadline on a loaded machine. The service refuses a negative
// value as a malformed header, which would end the call with 400 instead of an answer.
TEST(RequestLimits, TheTimeLeftIsWholeMillisecondsRoundedDownAndNeverBelowZero) {
    const auto deadline = std::chrono::steady_clock::now() + 1h;
    struct Case {
        const char* name;
        std::chrono::nanoseconds before_deadline;
        const char* value;
    };
    const Case cases[] = {
        {"the whole limit left", 330s, "330000"},
        {"a part of a millisecond more", 1999ms + 999us, "1999"},
        {"less than a millisecond", 999us, "0"},
        {"at the deadline", 0ns, "0"},
        {"a nanosecond past it", -1ns, "0"},
        {"a pause that overshot it", -250ms, "0"},
        {"long past it", -1h, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::time_left_value(deadline, deadline - c.before_deadline), c.value);
    }
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    throw std::runtime_error("no thread count in /proc/self/status");
}

// The limit is kept on the calling thread: while a request waits for its answer, the process has no
// more threads than before it.
TEST(RequestLimits, ARequestStartsNoThreadToKeepItsLimit) {
    FakeService service;
    std::atomic<int> during{0};
    service.answer_with([&during](const FakeService::Request&) {
        during = thread_count();
        return FakeService::Answer{200, "{}"};
    });
    get_service_client().query_wiring("VELNA-abc123");  // the service's threads are all up
    const int before = thread_count();
    get_service_client().query_wiring("VELNA-abc123");
    EXPECT_EQ(during.load(), before);
}

TEST(RequestLimits, AnAnswerThatTricklesInEndsAtTheWholeRequestsLimit) {
    constexpr std::chrono::milliseconds whole = 1s;
    detail::use_request_limits(RequestLimits{.read = whole, .whole = whole});
    for (const char* start : {"HTTP/1.1 200 OK\r\nX-Trickle: ",
                              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"}) {
        SCOPED_TRACE(start);
        DribblingService service(start);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_THROW(get_service_client().get_info(), ServiceUnavailableError);
        EXPECT_GE(std::chrono::steady_clock::now() - began, whole);
        EXPECT_FALSE(service.ran_out()) << "the request outlasted the service's minute of answering";
    }
    detail::use_request_limits(std::nullopt);
}

// Each wait for more of the answer ends at the request's deadline, not a whole read time-out after the
// answer's last byte: an answer that stops coming at 0.8 times the limit ends the call at the limit,
// not a minute after its last byte.
TEST(RequestLimits, AnAnswerThatStopsComingEndsAtTheWholeRequestsLimit) {
    constexpr std::chrono::milliseconds whole = 4s;
    constexpr std::chrono::milliseconds read = 60s;
    // Room for a loaded machine to wake the caller, and still far short of where a wait of a whole read
    // time-out ends.
    constexpr std::chrono::milliseconds slack = 30s;
    static_assert(whole + slack < whole * 8 / 10 + read);
    detail::use_request_limits(RequestLimits{.read = read, .whole = whole});
    DribblingService service("HTTP/1.1 200 OK\r\nX-Trickle: ", whole * 8 / 10);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::thrown_message<ServiceUnavailableError>([] { get_service_client().get_info(); }),
              "no answer from the velna service at " + detail::current_service_socket() +
                  " within the whole-request limit of 4 s");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, whole);
    EXPECT_LT(took, whole + slack);
    detail::use_request_limits(std::nullopt);
}

}  // namespace
}  // namespace vq::stream
