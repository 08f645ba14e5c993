#include "client/rest_service_client.hpp"

#include "client/detail/deadline_http_client.hpp"
#include "client/detail/no_answer.hpp"
#include "client/detail/percent_encoding.hpp"
#include "client/detail/request_limits.hpp"
#include "client/detail/retry_backoff.hpp"
#include "client/detail/service_endpoint.hpp"
#include "client/registration_json.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

// httplib.h brings in <arpa/nameser_compat.h>, whose QUERY macro would rename Action::QUERY.
#undef QUERY

#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace vq::stream {
namespace {

// The service's error document, as far as the library reads it.
struct ProblemDetail {
    std::string type;
    std::string href;
    std::string title;
    std::int32_t status = 0;
    std::string detail;
    std::string instance;
};

constexpr char json_content_type[] = "application/json";
// The service's answer for a card that stayed busy (an update, a long operation) past its wait.
constexpr char card_busy_type[] = "urn:problem-type:VQ:CardBusy";

template <class Rep, class Period>
std::pair<time_t, time_t> seconds_and_microseconds(std::chrono::duration<Rep, Period> limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<time_t>(microseconds.count())};
}

// An HTTP client and the socket and limits it was made with.
struct ThreadClient {
    std::string socket;
    detail::RequestLimits limits;
    std::unique_ptr<detail::DeadlineHttpClient> http;
};

ThreadClient make_client(std::string socket, const detail::RequestLimits& limits) {
    auto http = std::make_unique<detail::DeadlineHttpClient>(socket, 80);
    http->set_address_family(AF_UNIX);
    http->set_follow_location(true);
    const auto [connect_seconds, connect_microseconds] = seconds_and_microseconds(limits.connect);
    http->set_connection_timeout(connect_seconds, connect_microseconds);
    const auto [read_seconds, read_microseconds] = seconds_and_microseconds(limits.read);
    http->set_read_timeout(read_seconds, read_microseconds);
    const auto [write_seconds, write_microseconds] = seconds_and_microseconds(limits.write);
    http->set_write_timeout(write_seconds, write_microseconds);
    http->set_keep_alive(false);
    // Targets are encoded here, value by value; the library must not encode them again.
    http->set_url_encode(false);
    return ThreadClient{std::move(socket), limits, std::move(http)};
}

// Set when the calling thread's client has been destroyed: the thread is ending, or the process is
// exiting (the main thread's thread-local objects go before the program's statics). A plain flag,
// which stays readable after that. Requests still come then: device handlers that the application
// keeps in a static, or in a thread-local of its own, unregister their streams when they go.
thread_local bool thread_client_gone = false;

struct ThreadClientSlot {
    ThreadClient client;
    ThreadClientSlot() = default;
    ThreadClientSlot(const ThreadClientSlot&) = delete;
    ThreadClientSlot& operator=(const ThreadClientSlot&) = delete;
    ~ThreadClientSlot() { thread_client_gone = true; }
};

// The calling thread's HTTP client. Made again when a test has moved the service to another socket or
// changed the limits.
ThreadClient& client() {
    thread_local ThreadClientSlot current;
    std::string socket = detail::current_service_socket();
    const detail::RequestLimits limits = detail::request_limits();
    if (!current.client.http || current.client.socket != socket || current.client.limits != limits) {
        current.client = make_client(std::move(socket), limits);
    }
    return current.client;
}

// Whether a JSON value is an integer that T holds.
template <class T>
bool fits(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    return value.is_number_integer() &&
           value.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
           value.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
}

// An integer member that must fit T; the JSON library's own errors otherwise, never a wrapped value.
template <class T>
T read_integer(const nlohmann::json& value) {
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "type must be an integer number, but is " +
                                                          std::string(value.type_name()), &value);
    }
    if (!fits<T>(value)) {
        throw nlohmann::json::out_of_range::create(406, "number " + value.dump() + " is out of range", &value);
    }
    return static_cast<T>(value.get<std::int64_t>());
}

std::optional<ProblemDetail> read_problem(const std::string& body) {
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto problem = document.find("problem");
    if (problem == document.end() || !problem->is_object()) return std::nullopt;
    ProblemDetail read;
    for (const auto& [key, field] : {std::pair{"type", &read.type}, std::pair{"href", &read.href},
                                     std::pair{"title", &read.title}, std::pair{"detail", &read.detail},
                                     std::pair{"instance", &read.instance}}) {
        const auto value = problem->find(key);
        if (value == problem->end() || !value->is_string()) return std::nullopt;
        *field = value->get<std::string>();
    }
    const auto status = problem->find("status");
    if (status == problem->end() || !fits<std::int32_t>(*status)) return std::nullopt;
    read.status = static_cast<std::int32_t>(status->get<std::int64_t>());
    return read;
}

// The HTTP layer's own refusal of a request it may take later (the memory for bodies is taken), with
// Retry-After and no problem detail of the service's: nothing was done.
bool is_refused_for_now(const httplib::Response& answer) {
    return answer.status == 503 && !read_problem(answer.body);
}

// One request on the calling thread's client, or once that is gone on a client of the request's own,
// sent until it gets an answer within the whole-request limit. A connection that the service closes
// before any of its answer (as it does over its connection cap) and the HTTP layer's refusal for now
// are sent again after a pause: the service never closes a connection without answering once it has
// begun handling its request, so the request was not carried out. Each attempt says how much of the
// limit is left, and the service waits no longer than that, so that an attempt sent late still hears
// its answer. Throws ServiceUnavailableError, saying why, when no answer came.
//
// When the limit runs out, the call ends as the attempts before it did, wherever the limit falls: in
// a pause, or during an attempt that had none of its answer yet. The service answers a request it has
// taken within the time left less its answer's margin, so such an attempt is one that waited to be
// taken behind the connections the service kept turning away, and what the caller can act on is why
// it turned them away (its connection cap, or the memory for bodies), not that the limit ran out.
template <class Request>
httplib::Result send(const Request& request) {
    ThreadClient late;
    if (thread_client_gone) late = make_client(detail::current_service_socket(), detail::request_limits());
    ThreadClient& current = thread_client_gone ? late : client();
    const auto deadline = std::chrono::steady_clock::now() + current.limits.whole;
    detail::RetryBackoff backoff;
    // How the last attempt before the current one ended: the service closed it, or refused it for now
    // (then `last_refusal` holds that answer); none before the first attempt.
    enum class Earlier { none, closed, refused } earlier = Earlier::none;
    std::optional<httplib::Result> last_refusal;
    const auto end_as_earlier = [&]() -> httplib::Result {
        if (earlier == Earlier::refused) return std::move(*last_refusal);
        throw ServiceUnavailableError(detail::kept_closing_message(current.socket, current.limits.whole));
    };
    for (;;) {
        current.http->end_requests_at(deadline);
        current.http->set_default_headers(
            {{detail::time_left_header, detail::time_left_value(deadline, std::chrono::steady_clock::now())}});
        httplib::Result result = request(*current.http);
        if (result && !is_refused_for_now(*result)) return result;
        const detail::Attempt& attempt = current.http->last_attempt();
        if (!result && !attempt.closed_before_answer()) {
            if (attempt.cut_before_answer() && earlier != Earlier::none) return end_as_earlier();
            throw ServiceUnavailableError(detail::no_answer_message(attempt, current.socket, current.limits));
        }
        if (result) {
            last_refusal.emplace(std::move(result));
            earlier = Earlier::refused;
        } else {
            earlier = Earlier::closed;
        }
        if (!backoff.pause_before(deadline)) return end_as_earlier();
    }
}

void check(const httplib::Result& result, detail::Action action) {
    detail::throw_for_status(result->status, result->body, action);
}

std::string streams_target(const std::string& serial, std::string_view rest) {
    return "/v1/streams/" + detail::percent_encode(serial) + std::string(rest);
}

std::string unregister_target(const std::string& serial) {
    return streams_target(serial, "/register?pid=") + std::to_string(::getpid());
}

void post(const std::string& target, const nlohmann::json& body, detail::Action action) {
    // dump() refuses text that is not UTF-8, before anything is sent.
    const std::string text = body.dump();
    check(send([&](httplib::ClientImpl& http) { return http.Post(target, text, json_content_type); }), action);
}

nlohmann::json registration_body(const nlohmann::json& streams) {
    return nlohmann::json{{"pid", ::getpid()}, {"streams", streams}};
}

// The serials of every card, from the health listing, which reads no card and so waits for none.
std::vector<std::string> card_serials() {
    const auto result = send([](httplib::ClientImpl& http) { return http.Get("/v1/health/"); });
    check(result, detail::Action::QUERY);
    std::vector<std::string> serials;
    for (const nlohmann::json& card : nlohmann::json::parse(result->body)) {
        serials.push_back(card.at("serial").get<std::string>());
    }
    return serials;
}

// The card's serial and device index from its own information route, which waits for that card only
// (the route of every card waits for each in turn, an FPGA update of another among them); none for a
// serial of no card.
std::optional<DeviceInfo> card_info(const std::string& serial) {
    const std::string target = "/v1/info/device/" + detail::percent_encode(serial) + "/";
    const auto result = send([&](httplib::ClientImpl& http) { return http.Get(target); });
    if (result->status == 404) return std::nullopt;
    check(result, detail::Action::QUERY);
    const nlohmann::json answer = nlohmann::json::parse(result->body);
    return DeviceInfo{answer.at("serial").get<std::string>(), read_integer<std::int32_t>(answer.at("device_index"))};
}

}  // namespace

ServiceClient::~ServiceClient() = default;

std::vector<DeviceInfo> RestServiceClient::get_info() {
    const auto result = send([](httplib::ClientImpl& http) { return http.Get("/v1/info/"); });
    check(result, detail::Action::QUERY);
    const nlohmann::json answer = nlohmann::json::parse(result->body);
    std::vector<DeviceInfo> devices;
    for (const nlohmann::json& device : answer.at("devices")) {
        devices.push_back({device.at("serial").get<std::string>(), read_integer<std::int32_t>(device.at("device_index"))});
    }
    return devices;
}

std::unordered_map<std::string, std::uint16_t> RestServiceClient::query_wiring(const std::string& serial) {
    const std::string target = streams_target(serial, "?view=wiring");
    const auto result = send([&](httplib::ClientImpl& http) { return http.Get(target); });
    check(result, detail::Action::QUERY);
    const nlohmann::json answer = nlohmann::json::parse(result->body);
    std::unordered_map<std::string, std::uint16_t> ports;
    for (const auto& [name, stream] : answer.items()) ports[name] = read_integer<std::uint16_t>(stream.at("port"));
    return ports;
}

void RestServiceClient::register_stream(const std::string& serial, const std::string& name,
                                        const StreamRegistration& registration) {
    nlohmann::json streams = nlohmann::json::object();
    streams[name] = registration;
    post(streams_target(serial, "/register"), registration_body(streams), detail::Action::REGISTER);
}

void RestServiceClient::unregister(const std::string& serial, const std::string& name) {
    const std::string target = unregister_target(serial) + "&name=" + detail::percent_encode(name);
    check(send([&](httplib::ClientImpl& http) { return http.Delete(target); }), detail::Action::UNREGISTER);
}

void RestServiceClient::wire(const std::string& serial, const std::string& name, std::uint16_t port) {
    nlohmann::json streams = nlohmann::json::object();
    streams[name] = port;
    post(streams_target(serial, "/wire"), nlohmann::json{{"streams", streams}}, detail::Action::WIRE);
}

void RestServiceClient::sync(const std::string& serial) {
    post(streams_target(serial, "/sync"), nlohmann::json{{"pid", ::getpid()}}, detail::Action::SYNC);
}

void RestServiceClient::register_all(const std::string& serial,
                                     const std::unordered_map<std::string, StreamRegistration>& registrations) {
    nlohmann::json streams = nlohmann::json::object();
    for (const auto& [name, registration] : registrations) streams[name] = registration;
    post(streams_target(serial, "/register"), registration_body(streams), detail::Action::REGISTER);
}

void RestServiceClient::unregister_all(const std::string& serial, std::span<const std::string> names) {
    std::string target = unregister_target(serial);
    for (const std::string& name : names) target += "&name=" + detail::percent_encode(name);
    check(send([&](httplib::ClientImpl& http) { return http.Delete(target); }), detail::Action::UNREGISTER);
}

ServiceClient& get_service_client() {
    // Never destroyed: device handlers that the application keeps in a static of its own are destroyed at
    // exit, in any order with this one, and still unregister their streams through it. It holds nothing.
    alignas(RestServiceClient) static unsigned char storage[sizeof(RestServiceClient)];
    static RestServiceClient* const client = new (storage) RestServiceClient;
    return *client;
}

DeviceInfo resolve_device(const std::string& serial) {
    // Only the card asked for is read: an application on a free card starts while another card is busy.
    std::string chosen = serial;
    if (chosen.empty()) {
        const std::vector<std::string> serials = card_serials();
        if (serials.size() != 1) {
            throw StreamError("serial must be specified: " + std::to_string(serials.size()) + " cards present");
        }
        chosen = serials.front();
    }
    std::optional<DeviceInfo> device = card_info(chosen);
    if (!device) throw StreamError("no velna card with serial " + chosen);
    return std::move(*device);
}

namespace detail {

void throw_for_status(std::int32_t status, const std::string& body, Action action) {
    if (status >= 200 && status <= 299) return;
    // The HTTP layer's own 503, with no problem detail of the service's: the bodies being received took
    // all the memory the service gives them. Its body says nothing, so the cause is named here.
    if (status == 503 && !read_problem(body)) {
        throw StreamError("velna service request failed with Service Unavailable (status 503): the service is out "
                          "of memory for request bodies (other requests' bodies hold it); nothing was done, try "
                          "again later");
    }
    const ProblemDetail problem =
        read_problem(body).value_or(ProblemDetail{"Unknown", "Unknown", "Unknown Error", status, body, "Unknown"});
    // The choice follows the answer's status, not the one the document names.
    if (status == 409) {
        if (action == Action::SYNC) throw SignatureMismatchError(problem.detail);
        throw StreamIdInUseError(problem.detail);
    }
    if (status == 503 && problem.type == card_busy_type) throw CardBusyError(problem.detail);
    throw StreamError("velna service request failed with " + problem.title + " (status " +
                      std::to_string(problem.status) + "): " + problem.detail);
}

}  // namespace detail
}  // namespace vq::stream
