/*
 * Answers with service and card information as JSON, and with a log archive that is obtained from
 * the service for each request and removed once its bytes are in the answer.
 */
#include "service/app/routes/info_routes.hpp"

#include "service/logs/log_zipper.hpp"
#include "service/app/routes/route_answers.hpp"

#include <filesystem>

namespace vq {

void register_info_routes(web::Blueprint& blueprint, InformationService& service) {
    using web::Method;
    using web::Request;
    blueprint.route(Method::GET, "/", [&service](const Request&) { return routes::json_answer(service.get_info()); });
    blueprint.route(Method::GET, "/logs/", [&service](const Request&) {
        const std::filesystem::path archive = service.get_logs();
        // The answer holds the archive's bytes once it is built; the file is not needed past this handler.
        const LogArchiveRemoval removal(archive);
        // The returned answer is built before `removal` is destroyed, so the archive is still
        // there to be read. The guard also runs when building the answer throws.
        return routes::answer_with(ZipReturnable(archive));
    });
    blueprint.route(Method::GET, "/device/<string>/", [&service](const Request& request) {
        return routes::json_answer(service.get_device_info(request.string_parameter(0)));
    });
}

void route_info_service(Application& application, InformationService& service) {
    application.add_service_routes("info", Application::Servers::BOTH,
                                   [&service](web::Blueprint& blueprint) { register_info_routes(blueprint, service); });
}

}  // namespace vq
