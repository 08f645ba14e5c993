/*
 * Turns pairing requests into service calls: a POST carries the cluster information in its body, a
 * DELETE on the same path needs the serial alone, and both answer without content.
 */
#include "service/app/routes/cluster_routes.hpp"

#include "service/api/request_body.hpp"
#include "service/app/routes/route_answers.hpp"

namespace vq {

void register_cluster_routes(web::Blueprint& blueprint, ClusterService& service) {
    using web::Method;
    using web::Request;
    blueprint.route(Method::POST, "/pair/<string>", [&service](const Request& request) {
        // Read before the service is called, so a body that fails to parse leaves the pairing
        // untouched.
        auto information = read_json_body<ClusterInformation>(request.body);
        service.pair_device(request.string_parameter(0), std::move(information));
        return routes::empty_answer();
    });
    // Whatever body comes with the request is not read.
    blueprint.route(Method::DELETE, "/pair/<string>", [&service](const Request& request) {
        service.unpair_device(request.string_parameter(0));
        return routes::empty_answer();
    });
}

void route_cluster_service(Application& application, ClusterService& service) {
    application.add_service_routes("cluster", Application::Servers::BOTH,
                                   [&service](web::Blueprint& blueprint) { register_cluster_routes(blueprint, service); });
}

}  // namespace vq
