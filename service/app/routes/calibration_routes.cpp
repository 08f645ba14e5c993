/*
 * Binds each calibration path to one member function of the service. Three templates cover the
 * common shapes: a body passed on, no body, and a result returned as JSON. The member function is
 * a template argument, so a handler holds nothing but a reference to the service, which must
 * outlive the blueprint's handlers. In every route, string parameter 0 is the card's serial.
 */
#include "service/app/routes/calibration_routes.hpp"

#include "service/api/application_errors.hpp"
#include "service/api/request_body.hpp"
#include "service/app/routes/route_answers.hpp"

#include <fmt/format.h>

#include <vector>

namespace vq {
namespace {

using web::Method;
using web::Request;

// QSFP channels 0 to 3 lie on the first cage, 4 to 7 on the second.
constexpr std::uint32_t highest_qsfp_channel = 7;

// A setting: the body is read before the serial is looked up, so a bad body answers 400 for any serial.
template <class Model, auto operation>
web::Handler setting(CalibrationService& service) {
    return [&service](const Request& request) {
        // `Model` must convert to the second parameter of `operation`; a wrong pairing in the
        // route table fails to compile. The model is read into a local first because the order in
        // which call arguments are evaluated is not fixed.
        auto model = read_json_body<Model>(request.body);
        (service.*operation)(request.string_parameter(0), std::move(model));
        return routes::empty_answer();
    };
}

// A step without a body: whatever body comes is not read.
template <auto operation>
web::Handler step(CalibrationService& service) {
    return [&service](const Request& request) {
        (service.*operation)(request.string_parameter(0));
        return routes::empty_answer();
    };
}

// A read-back: the result of `operation` becomes the JSON answer, and the request's body is not
// looked at.
template <auto operation>
web::Handler reading(CalibrationService& service) {
    return [&service](const Request& request) {
        return routes::json_answer((service.*operation)(request.string_parameter(0)));
    };
}

// Written out instead of using `setting`, because the channel is checked between reading the body
// and calling the service.
web::Handler qsfp_tx_enable(CalibrationService& service) {
    return [&service](const Request& request) {
        const auto enable = read_json_body<QsfpEnableRequest>(request.body);
        // Channel 7 passes; channel 8 throws with the text "Invalid qsfp port: '8'" before the
        // service is called.
        if (enable.qsfp > highest_qsfp_channel) {
            throw InvalidQsfpError(fmt::format("Invalid qsfp port: '{}'", enable.qsfp));
        }
        service.qsfp_set_tx_enable(request.string_parameter(0), enable);
        return routes::empty_answer();
    };
}

}  // namespace

void register_calibration_routes(web::Blueprint& blueprint, CalibrationService& service) {
    using S = CalibrationService;
    // A new route needs the helper that fits its member function: `setting` for a serial and a
    // model, `step` for a serial alone, `reading` for a serial and a result to send back.
    blueprint.route(Method::POST, "/<string>/gt/init", setting<GtInitRequest, &S::gt_set_init>(service));
    blueprint.route(Method::POST, "/<string>/qsfp/tx-enable", qsfp_tx_enable(service));
    blueprint.route(Method::POST, "/<string>/gt/rx-reset", setting<BitmapModel, &S::gt_set_rx_reset>(service));
    blueprint.route(Method::POST, "/<string>/gt/tx-reset", setting<BitmapModel, &S::gt_set_tx_reset>(service));
    blueprint.route(Method::POST, "/<string>/gt/eyescan",
                    setting<std::vector<EyeScanValue>, &S::gt_set_eyescan>(service));
    blueprint.route(Method::POST, "/<string>/gt/preamble", setting<EnableModel, &S::gt_set_preamble>(service));
    // The same path also answers GET further down: the method decides whether the test is set or
    // read back.
    blueprint.route(Method::POST, "/<string>/gt/calib-test", setting<EnableModel, &S::gt_set_calib_test>(service));
    blueprint.route(Method::POST, "/<string>/gt/calib", step<&S::gt_calibration_done>(service));
    blueprint.route(Method::POST, "/<string>/gt/latency", setting<LatencyRequest, &S::gt_set_latency>(service));
    // Has no body, unlike the POST to "gt/latency" above, which carries a `LatencyRequest`.
    blueprint.route(Method::POST, "/<string>/gt/latency/delay", step<&S::gt_enable_latency_delay>(service));
    blueprint.route(Method::GET, "/<string>/qsfp/rx-indication", reading<&S::qsfp_get_rx_indication>(service));
    blueprint.route(Method::GET, "/<string>/gt/calib-test", reading<&S::gt_get_calib_test>(service));
    blueprint.route(Method::GET, "/<string>/gt/lock", reading<&S::gt_get_lock>(service));
    blueprint.route(Method::GET, "/<string>/gt/stable", reading<&S::gt_get_stable>(service));
    blueprint.route(Method::GET, "/<string>/gt/latency", reading<&S::gt_get_latency>(service));
}

// The lambda fills the blueprint it is handed, so it refers to the service by reference and not to
// any blueprint of its own.
void route_calibration_service(Application& application, CalibrationService& service) {
    application.add_service_routes("calibration", Application::Servers::BOTH, [&service](web::Blueprint& blueprint) {
        register_calibration_routes(blueprint, service);
    });
}

}  // namespace vq
