#pragma once
// The stream routes: the REST face of stream management, under "/v1/streams" on both servers.
//
// The process id a request names is checked against the caller. On the Unix socket a registration,
// unregistration or synchronisation for another process than the connecting one is refused (403), and
// wiring, unwiring and auto-wiring act for the connecting process. Over TCP the caller cannot be
// identified, so every route that changes streams answers 403 there; the listings and the validation
// stay open.

#include "service/api/service_interfaces.hpp"
#include "service/app/application.hpp"
#include "service/web/blueprint.hpp"
#include "service/web/query.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vq {

void route_streams_service(Application& application, StreamsService& service);
void register_streams_routes(web::Blueprint& blueprint, StreamsService& service);

// The "view" query parameter of the listings: none, "wiring" or "registration" exactly; anything else
// is the error text answered with 400.
std::expected<std::optional<StreamView>, std::string> parse_view(const web::QueryParameters& query);

}  // namespace vq
