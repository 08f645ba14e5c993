#include "service/app/routes/stream_routes.hpp"

#include "service/api/stream_models.hpp"
#include "service/api/application_errors.hpp"
#include "service/api/request_body.hpp"
#include "service/app/routes/calling_process.hpp"
#include "service/app/routes/route_answers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vq {
namespace {

using routes::answer_with;
using web::Method;
using web::Request;
using web::Response;

Response empty(int status) { return Response{.status = status}; }

Response text(int status, std::string body) { return Response{.status = status, .body = std::move(body)}; }

// An optional "-", then digits only, within 32 bits; leading zeros are fine.
std::optional<std::int32_t> parse_pid(std::string_view value) {
    const std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return pid;
}

// The connecting process; over TCP there is none, and nothing that changes streams is done for it.
// The routes that change streams ask for it first, so that over TCP they answer 403 whatever the body.
pid_t caller_of(const Request& request) {
    if (!request.peer) {
        throw CallerNotAllowedError(
            "Streams can be changed only over the Unix socket, where the calling process is known; use the Unix "
            "socket");
    }
    return request.peer->pid;
}

// A process acts for itself only: the pid it names is its own, as the service sees it or as it sees
// itself in a pid namespace of its own. Gives the caller's pid as the service sees it, by which the
// process is then known.
pid_t require_caller(const Request& request, std::int32_t pid) {
    const pid_t caller = caller_of(request);
    if (!names_itself(caller, pid)) {
        throw CallerNotAllowedError(
            fmt::format("The request names pid {}, but it comes from pid {}: a process may act only for itself", pid,
                        caller));
    }
    return caller;
}

// The "name" parameters, or nothing when the query had more parameters than are read: acting on only
// some of the names would report success for names that were never looked at.
std::optional<std::vector<std::string>> names_of(const Request& request) {
    if (request.query.truncated()) return std::nullopt;
    return request.query.get_all("name");
}

Response too_many_parameters() {
    return text(400,
                fmt::format("too many query parameters; at most {} are read", web::QueryParameters::max_parameters));
}

Response stream_answer(const StreamResult& result, int success_status) {
    if (!result) return answer_with(to_json(result.error()), 409);
    return empty(success_status);
}

}  // namespace

std::expected<std::optional<StreamView>, std::string> parse_view(const web::QueryParameters& query) {
    const auto value = query.get("view");
    if (!value) return std::nullopt;
    if (*value == "wiring") return StreamView::wiring;
    if (*value == "registration") return StreamView::registration;
    return std::unexpected(fmt::format("invalid view '{}'; expected 'wiring' or 'registration'", *value));
}

void route_streams_service(Application& application, StreamsService& service) {
    application.add_service_routes("streams", Application::Servers::BOTH, [&service](web::Blueprint& blueprint) {
        register_streams_routes(blueprint, service);
    });
}

void register_streams_routes(web::Blueprint& blueprint, StreamsService& service) {
    blueprint.route(Method::POST, "/<string>/register", [&service](const Request& request) {
        caller_of(request);
        auto body = read_json_body<RegisterStreamRequest>(request.body);
        body.pid = require_caller(request, body.pid);
        return stream_answer(service.register_streams(request.string_parameter(0), std::move(body)), 200);
    });
    blueprint.route(Method::DELETE, "/<string>/register", [&service](const Request& request) {
        caller_of(request);
        auto names = names_of(request);
        if (!names) return too_many_parameters();
        const auto pid_text = request.query.get("pid");
        const auto pid = pid_text ? parse_pid(*pid_text) : std::nullopt;
        if (!pid) return empty(400);
        const pid_t caller = require_caller(request, *pid);
        return stream_answer(service.unregister_streams(request.string_parameter(0), std::move(*names), caller), 204);
    });
    blueprint.route(Method::GET, "/<string>", [&service](const Request& request) {
        const auto view = parse_view(request.query);
        if (!view) return text(400, view.error());
        return answer_with(to_json(service.list_streams(request.string_parameter(0), *view)));
    });
    blueprint.route(Method::GET, "/<string>/<string>", [&service](const Request& request) {
        const auto view = parse_view(request.query);
        if (!view) return text(400, view.error());
        const auto stream = service.get_stream(request.string_parameter(0), request.string_parameter(1), *view);
        if (!stream) return empty(404);
        return answer_with(to_json(*stream));
    });
    blueprint.route(Method::POST, "/<string>/wire", [&service](const Request& request) {
        const pid_t caller = caller_of(request);
        auto body = read_json_body<WireRequest>(request.body);
        return stream_answer(service.wire_streams(request.string_parameter(0), std::move(body), caller), 200);
    });
    blueprint.route(Method::DELETE, "/<string>/wire", [&service](const Request& request) {
        const pid_t caller = caller_of(request);
        auto names = names_of(request);
        if (!names) return too_many_parameters();
        return stream_answer(service.unwire_streams(request.string_parameter(0), std::move(*names), caller), 204);
    });
    blueprint.route(Method::POST, "/<string>/wire/auto", [&service](const Request& request) {
        const pid_t caller = caller_of(request);
        auto body = read_json_body<AutoWireRequest>(request.body);
        const auto ports = service.auto_wire_streams(request.string_parameter(0), std::move(body), caller);
        if (!ports) return answer_with(to_json(ports.error()), 409);
        return answer_with(to_json(*ports));
    });
    blueprint.route(Method::POST, "/<string>/validate", [&service](const Request& request) {
        auto body = read_json_body<ValidateRequest>(request.body);
        return stream_answer(service.validate_streams(request.string_parameter(0), std::move(body)), 200);
    });
    blueprint.route(Method::POST, "/<string>/sync", [&service](const Request& request) {
        caller_of(request);
        const auto body = read_json_body<SyncRequest>(request.body);
        service.sync(request.string_parameter(0), require_caller(request, body.pid), request.arrival);
        return empty(200);
    });
}

}  // namespace vq
