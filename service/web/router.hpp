#pragma once
// Routes requests to handlers by method and path. A rule is a path of literal segments and typed
// segments: `<string>` takes one non-empty segment as it is, `<uint>` one decimal 64-bit unsigned
// number. Rules are tried in the order they were registered, under the request's method only.
// A rule that ends in "/" also fits its path without the final slash, which it answers with a redirect
// to the slash form (in its place in the order). An empty segment never matches a typed segment, so
// "a//b" matches nothing.

#include "service/web/method.hpp"
#include "service/web/request.hpp"
#include "service/web/response.hpp"

#include <boost/describe/enum.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::web {

using Handler = std::function<Response(const Request&)>;

struct RouteOptions {
    // The largest request body the route accepts; unset takes the server's default.
    std::optional<std::size_t> body_limit;
};

struct Route {
    enum class SegmentKind { Literal, String, Uint };
    BOOST_DESCRIBE_NESTED_ENUM(SegmentKind, Literal, String, Uint)
    struct Segment {
        SegmentKind kind = SegmentKind::Literal;
        std::string text;  // literals only
    };

    Method method = Method::GET;
    std::string rule;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
};

struct RouteMatch {
    enum class Outcome { Found, Redirect, MethodNotAllowed, NotFound };
    BOOST_DESCRIBE_NESTED_ENUM(Outcome, Found, Redirect, MethodNotAllowed, NotFound)

    Outcome outcome = Outcome::NotFound;
    const Route* route = nullptr;           // Found
    std::vector<PathParameter> parameters;  // Found
    std::string location;                   // Redirect: the path with its final slash
    std::vector<Method> allowed;            // MethodNotAllowed: the methods whose rules fit the path
};

class Router {
public:
    // Throws std::invalid_argument for a rule that does not start with "/", holds an empty segment other
    // than a final one, or a typed segment other than `<string>` and `<uint>`.
    void add(Method method, std::string rule, Handler handler, RouteOptions options = {});

    RouteMatch match(std::string_view method, std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace vq::web
