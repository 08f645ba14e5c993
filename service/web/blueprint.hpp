#pragma once
// A named group of routes under the prefix "/" + name, with child blueprints below it: a route "/x" of
// the child "c" of the blueprint "v1" answers "/v1/c/x".

#include "service/web/method.hpp"
#include "service/web/router.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vq::web {

class Blueprint {
public:
    explicit Blueprint(std::string name);

    const std::string& name() const { return name_; }

    // The rule must start with "/"; the rest of it is checked when the application starts (Router::add).
    void route(Method method, std::string rule, Handler handler, RouteOptions options = {});

    // The child is read when the application starts, so it must live until then and may still get
    // routes after this call.
    void register_blueprint(Blueprint& child);

    // Adds this blueprint's routes, then its children's, with their full paths.
    void add_routes_to(Router& router, std::string_view parent_prefix = {}) const;

private:
    struct PendingRoute {
        Method method;
        std::string rule;
        Handler handler;
        RouteOptions options;
    };

    std::string name_;
    std::vector<PendingRoute> routes_;
    std::vector<Blueprint*> children_;
};

}  // namespace vq::web
