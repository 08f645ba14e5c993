#pragma once
// Turns a routed request into its answer: runs the matched handler inside the exception hook, or
// answers a routing miss itself (404, 405, or 301 to the slash form) without calling the hook.

#include "service/web/request.hpp"
#include "service/web/response.hpp"
#include "service/web/router.hpp"

#include <exception>
#include <functional>

namespace vq::web {

// Called while the handler's exception is being handled, so it may also rethrow it with `throw;`.
// Its answer replaces the handler's.
using ExceptionHandler = std::function<Response(std::exception_ptr)>;

// Runs around every handler call, on the handler's thread and inside the exception hook, for state
// that the application keeps per request while its handler runs: it calls `handler` once and returns
// what it answers (or lets its exception pass).
using HandlerWrapper = std::function<Response(const Request& request, const std::function<Response()>& handler)>;

class Dispatcher {
public:
    Dispatcher(Router router, ExceptionHandler exception_handler, HandlerWrapper handler_wrapper = {});

    RouteMatch route(std::string_view method, std::string_view path) const { return router_.match(method, path); }

    // `request` carries the match's path parameters.
    Response respond(const RouteMatch& match, const Request& request) const;

private:
    Response call_handler(const Route& route, const Request& request) const;

    Router router_;
    ExceptionHandler exception_handler_;
    HandlerWrapper handler_wrapper_;
};

}  // namespace vq::web
