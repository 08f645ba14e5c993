/*
 * Answers a request from its routing outcome: a found route runs its handler, and the other
 * outcomes become a response built here. What a handler or its wrapper throws goes to the
 * exception hook, or becomes a logged 500 when there is no hook or the hook throws too.
 */
#include "service/web/dispatcher.hpp"

#include "service/base/enum_names.hpp"
#include "service/web/log.hpp"

#include <utility>

namespace vq::web {
namespace {

// Call it only inside a catch block: it rethrows the exception being handled to learn its type,
// and with none active `throw;` ends the process.
std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

Dispatcher::Dispatcher(Router router, ExceptionHandler exception_handler, HandlerWrapper handler_wrapper)
    : router_(std::move(router)),
      exception_handler_(std::move(exception_handler)),
      handler_wrapper_(std::move(handler_wrapper)) {}

Response Dispatcher::respond(const RouteMatch& match, const Request& request) const {
    switch (match.outcome) {
    case RouteMatch::Outcome::Found:
        return call_handler(*match.route, request);
    case RouteMatch::Outcome::Redirect: {
        const auto question = request.target.find('?');
        // The query keeps its "?", so a target "/a?x=1" redirected to "/a/" gets the location
        // "/a/?x=1".
        const auto query = question == std::string::npos ? std::string{} : request.target.substr(question);
        return Response{.status = 301, .headers = {{"Location", match.location + query}}};
    }
    case RouteMatch::Outcome::MethodNotAllowed: {
        std::string allowed;
        for (const auto method : match.allowed) {
            allowed += (allowed.empty() ? "" : ", ") + std::string(enum_name(method));
        }
        return Response{.status = 405, .headers = {{"Allow", allowed}}};
    }
    case RouteMatch::Outcome::NotFound:
        break;
    }
    return Response{.status = 404};
}

Response Dispatcher::call_handler(const Route& route, const Request& request) const {
    try {
        if (!handler_wrapper_) return route.handler(request);
        // The wrapper runs inside the try as well, so what it throws itself is treated like an
        // exception of the handler.
        return handler_wrapper_(request, [&] { return route.handler(request); });
    } catch (...) {
        if (!exception_handler_) {
            log(LogLevel::Error,
                "Unhandled exception in " + request.method + " " + request.path + ": " + describe_current_exception());
            return Response{.status = 500};
        }
        try {
            return exception_handler_(std::current_exception());
        } catch (...) {
            // The exception described here is the hook's, the innermost one being handled, not the
            // handler's.
            log(LogLevel::Critical, "The exception handler failed for " + request.method + " " + request.path + ": " +
                                        describe_current_exception());
            return Response{.status = 500};
        }
    }
}

}  // namespace vq::web
