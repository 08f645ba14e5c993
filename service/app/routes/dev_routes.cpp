/*
 * Gives developers direct access to one card's registers, debug flows and dumps. Handlers take the
 * serial from parameter 0 and a register address, flow number or dump name from parameter 1. Reads
 * turn the service's result into JSON with `to_json`; writes and the driver dump answer with a
 * default `Response`. Names and bodies are checked before the service is called.
 */
#include "service/app/routes/dev_routes.hpp"

#include "service/api/developer_models.hpp"
#include "service/api/dump_json.hpp"
#include "service/api/application_errors.hpp"
#include "service/base/enum_names.hpp"
#include "service/api/request_body.hpp"
#include "service/app/routes/route_answers.hpp"

#include <cstdint>
#include <string>

namespace vq {
namespace {

using routes::answer_with;
using web::Method;
using web::Request;
using web::Response;

// The region a name selects, in any letter case; checked before the card is looked up.
BarMapping::DeviceMemoryRegion region_named(std::string name) {
    // Only ASCII letters are raised, independent of the locale; other characters stay and must
    // match an enumerator's name as they are.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const auto region = enum_from_name<BarMapping::DeviceMemoryRegion>(name);
    if (!region) throw UnknownRegionError();
    return *region;
}

// Flow numbers wrap to their low 16 bits.
std::uint16_t flow_of(const Request& request) { return static_cast<std::uint16_t>(request.uint_parameter(1)); }

}  // namespace

void route_dev_service(Application& application, DevService& service) {
    // `INTERNAL_ONLY` is what keeps these routes off TCP; the other blueprints here pass `BOTH`.
    application.add_service_routes("dev", Application::Servers::INTERNAL_ONLY,
                                   [&service](web::Blueprint& blueprint) { register_dev_routes(blueprint, service); });
}

void register_dev_routes(web::Blueprint& blueprint, DevService& service) {
    blueprint.route(Method::POST, "/<string>/reg/<uint>", [&service](const Request& request) {
        const auto body = read_json_body<RegisterValue>(request.body);
        service.write_register(request.string_parameter(0), request.uint_parameter(1), body.size, body.value);
        return Response{};
    });
    blueprint.route(Method::GET, "/<string>/reg/<uint>", [&service](const Request& request) {
        // A GET that needs a body: the access size comes from there, while the address is in the
        // path.
        const auto body = read_json_body<RegisterReadRequest>(request.body);
        return answer_with(
            to_json(service.read_register(request.string_parameter(0), request.uint_parameter(1), body.size)));
    });
    blueprint.route(Method::POST, "/<string>/flow/<uint>", [&service](const Request& request) {
        const auto body = read_json_body<FlowSendRequest>(request.body);
        // The path's number goes through `flow_of`, so 65537 addresses flow 1.
        service.debug_flow_send(request.string_parameter(0), flow_of(request), body.data);
        return Response{};
    });
    blueprint.route(Method::GET, "/<string>/flow/<uint>", [&service](const Request& request) {
        return answer_with(to_json(service.debug_flow_recv(request.string_parameter(0), flow_of(request))));
    });
    // The answer carries nothing of the dump; it only shows that the call returned without
    // throwing.
    blueprint.route(Method::GET, "/<string>/dump/driver", [&service](const Request& request) {
        service.dump_driver(request.string_parameter(0));
        return Response{};
    });
    blueprint.route(Method::GET, "/<string>/dump/device", [&service](const Request& request) {
        return answer_with(to_json(service.dump_bar(request.string_parameter(0))));
    });
    blueprint.route(Method::GET, "/<string>/dump/device/<string>", [&service](const Request& request) {
        // Resolved before `dump_bar` runs, so an unknown name throws without a dump being taken.
        const auto region = region_named(request.string_parameter(1));
        // The service call is the same as for the full dump; the region only narrows what
        // `to_json` writes.
        return answer_with(to_json(service.dump_bar(request.string_parameter(0)), region));
    });
    blueprint.route(Method::GET, "/<string>/dump", [&service](const Request& request) {
        return answer_with(to_json(service.dump_registers(request.string_parameter(0))));
    });
    // The words "driver" and "device" fit this pattern as well, but have routes of their own
    // above. The name goes to the service as it came, with no change of case.
    blueprint.route(Method::GET, "/<string>/dump/<string>", [&service](const Request& request) {
        return answer_with(to_json(service.dump_registers(request.string_parameter(0), request.string_parameter(1))));
    });
}

}  // namespace vq
