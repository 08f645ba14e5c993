#include "service/app/routes/update_routes.hpp"

#include "service/api/application_errors.hpp"
#include "service/api/request_body.hpp"
#include "service/api/update_models.hpp"
#include "service/app/routes/route_answers.hpp"
#include "service/web/multipart.hpp"

#include <cstddef>
#include <span>

namespace vq {
namespace {

using web::Method;
using web::Request;

// The upload as a form; a body that is no readable form is the caller's error, not the service's.
web::MultipartMessage read_form(const Request& request) {
    try {
        return web::MultipartMessage(request);
    } catch (const web::MultipartError& error) {
        throw InvalidFormError(error.what());
    }
}

// The "metadata" and "file" parts as one request for every card; an absent part counts as an empty one.
// The image stays where it lies in the request body, which outlives the operation.
UpdateRequest read_upload(const Request& request) {
    const web::MultipartMessage message = read_form(request);
    const auto metadata = read_json_body<UpdateMetadata>(message.content("metadata"));
    const std::string_view file = message.content("file");
    return UpdateRequest{.version = metadata.version,
                         .verify = metadata.verify,
                         .type = metadata.type,
                         .image = std::as_bytes(std::span(file.data(), file.size()))};
}

template <auto operation>
web::Handler upload_route(UpdateService& service) {
    return [&service](const Request& request) {
        (service.*operation)(read_upload(request));
        return routes::empty_answer();
    };
}

}  // namespace

void register_update_routes(web::Blueprint& blueprint, UpdateService& service) {
    const web::RouteOptions upload{.body_limit = upload_body_limit};
    // A verification is a GET that carries the same upload as the update.
    blueprint.route(Method::GET, "/fpga", upload_route<&UpdateService::verify_fpga>(service), upload);
    blueprint.route(Method::POST, "/fpga", upload_route<&UpdateService::update_fpga>(service), upload);
    blueprint.route(Method::POST, "/pll", upload_route<&UpdateService::update_pll>(service), upload);
}

void route_update_service(Application& application, UpdateService& service) {
    application.add_service_routes("update", Application::Servers::BOTH,
                                   [&service](web::Blueprint& blueprint) { register_update_routes(blueprint, service); });
}

}  // namespace vq
