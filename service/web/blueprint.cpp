/*
 * Collects routes and child pointers, and joins them into full paths only when add_routes_to walks
 * the tree.
 */
#include "service/web/blueprint.hpp"

#include <stdexcept>
#include <utility>

namespace vq::web {

Blueprint::Blueprint(std::string name) : name_(std::move(name)) {}

void Blueprint::route(Method method, std::string rule, Handler handler, RouteOptions options) {
    // The prefix ends in a name, so without this slash a rule "x" under "/v1" would become "/v1x".
    if (!rule.starts_with('/')) {
        throw std::invalid_argument("rule '" + rule + "' does not start with '/'");
    }
    routes_.push_back({method, std::move(rule), std::move(handler), options});
}

void Blueprint::register_blueprint(Blueprint& child) { children_.push_back(&child); }

void Blueprint::add_routes_to(Router& router, std::string_view parent_prefix) const {
    const std::string prefix = std::string(parent_prefix) + "/" + name_;
    for (const auto& route : routes_) {
        router.add(route.method, prefix + route.rule, route.handler, route.options);
    }
    // A child registered under two parents is added under each, with that parent's prefix.
    for (const auto* child : children_) {
        child->add_routes_to(router, prefix);
    }
}

}  // namespace vq::web
