/*
 * Passes reset requests for one card to the service, with the flash type in the body choosing
 * between the two FPGA resets, while the datapath reset takes no body.
 */
#include "service/app/routes/control_routes.hpp"

#include "service/api/request_body.hpp"
#include "service/app/routes/route_answers.hpp"

namespace vq {

void register_control_routes(web::Blueprint& blueprint, ControlService& service) {
    using web::Method;
    using web::Request;
    blueprint.route(Method::POST, "/<string>/reset", [&service](const Request& request) {
        const auto reset = read_json_body<ResetRequest>(request.body);
        // A negative delay is refused here, before it could turn into a wait of weeks.
        const std::uint32_t delay_ms = reset_delay_ms(reset);
        // Only `Failsafe` is singled out; any other flash type takes the ordinary reset. Both get
        // the same checked delay, and the body is fully checked before either is called.
        if (reset.type == FlashType::Failsafe) {
            service.reset_fpga_failsafe(request.string_parameter(0), delay_ms);
        } else {
            service.reset_fpga(request.string_parameter(0), delay_ms);
        }
        return routes::empty_answer();
    });
    // Takes neither a delay nor a flash type, since the body is not read.
    blueprint.route(Method::POST, "/<string>/sw-clean", [&service](const Request& request) {
        service.sw_reset(request.string_parameter(0));
        return routes::empty_answer();
    });
}

void route_control_service(Application& application, ControlService& service) {
    application.add_service_routes("control", Application::Servers::BOTH,
                                   [&service](web::Blueprint& blueprint) { register_control_routes(blueprint, service); });
}

}  // namespace vq
