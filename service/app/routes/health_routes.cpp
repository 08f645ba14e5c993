/*
 * Serves card health from the service and accepts cluster-state reports for a card. The status
 * routes read no body and return what the service gives as JSON. The report route goes the other
 * way, handing a value from the body to the service and answering without content.
 */
#include "service/app/routes/health_routes.hpp"

#include "service/api/request_body.hpp"
#include "service/app/routes/route_answers.hpp"

namespace vq {

void register_health_routes(web::Blueprint& blueprint, HealthService& service) {
    using web::Method;
    using web::Request;
    // The body is read before the serial is looked up: a bad report answers 400 for any serial.
    blueprint.route(Method::PUT, "/<string>/report-cluster-state", [&service](const Request& request) {
        const auto report = read_json_body<ClusterStateContainer>(request.body);
        // Only the inner state is passed on; the container merely gives the body its shape.
        service.report_cluster_state(request.string_parameter(0), report.cluster_state);
        return routes::empty_answer();
    });
    // Without a serial, this picks the `get_status` overload that takes no argument; the next
    // route picks the one for a single card.
    blueprint.route(Method::GET, "/", [&service](const Request&) { return routes::json_answer(service.get_status()); });
    blueprint.route(Method::GET, "/<string>", [&service](const Request& request) {
        return routes::json_answer(service.get_status(request.string_parameter(0)));
    });
    blueprint.route(Method::GET, "/<string>/status/qsfp", [&service](const Request& request) {
        return routes::json_answer(service.get_qsfp_status(request.string_parameter(0)));
    });
    blueprint.route(Method::GET, "/<string>/status/stream", [&service](const Request& request) {
        return routes::json_answer(service.get_stream_status(request.string_parameter(0)));
    });
}

void route_health_service(Application& application, HealthService& service) {
    application.add_service_routes("health", Application::Servers::BOTH,
                                   [&service](web::Blueprint& blueprint) { register_health_routes(blueprint, service); });
}

}  // namespace vq
