/*
 * Turns rule strings into lists of typed segments when they are registered and compares request
 * paths with them segment by segment. The same splitter serves both sides, so a final slash is an
 * empty last segment in a rule and in a path alike. Matching makes a first pass over the routes of
 * the request's method and returns at the first fit; only when that finds nothing does a second
 * pass collect the methods that would fit. Matching changes nothing in the router, but its result
 * points into the route table.
 */
#include "service/web/router.hpp"

#include "service/base/enum_names.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace vq::web {
namespace {

// A request's path, split where it is: matching runs for every request and allocates nothing for
// paths of common depth.
using PathSegments = boost::container::small_vector<std::string_view, 16>;

// "/a/b/" -> {"a", "b", ""}; the leading "/" is not a segment.
template <class Segments>
Segments split_path(std::string_view path) {
    Segments segments;
    // Needs a non-empty path, which both callers ensure by checking for the leading "/". The
    // result has at least one segment ("/" gives one empty one), so callers may use back(). The
    // segments are views into the caller's text.
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

// Leading zeros pass, so "007" gives 7; 18446744073709551615 is the largest value taken.
std::optional<std::uint64_t> parse_uint(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;  // more than 64 bits
    }
    return value;
}

// With `slashed`, the path is taken with a "/" after it, which adds an empty last segment.
bool fits(const Route& route, const PathSegments& segments, bool slashed, std::vector<PathParameter>& parameters) {
    // The vector is reused from route to route, and a route that fails late leaves the values of
    // its earlier segments behind.
    parameters.clear();
    if (route.segments.size() != segments.size() + (slashed ? 1 : 0)) {
        return false;
    }
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const auto& segment = route.segments[i];
        // Past the end only for the last segment of the slashed form: "/a" against the rule "/a/"
        // compares "a", then an empty text with the empty literal.
        const std::string_view text = i < segments.size() ? segments[i] : std::string_view{};
        switch (segment.kind) {
        case Route::SegmentKind::Literal:
            if (text != segment.text) {
                return false;
            }
            break;
        case Route::SegmentKind::String:
            if (text.empty()) {
                return false;
            }
            parameters.emplace_back(std::string(text));
            break;
        case Route::SegmentKind::Uint: {
            const auto value = parse_uint(text);
            if (!value) {
                return false;
            }
            parameters.emplace_back(*value);
            break;
        }
        }
    }
    return true;
}

// Also true for a typed last segment, which stores no text; fits() then refuses the slashed form,
// because no typed segment takes an empty text.
bool ends_in_slash(const Route& route) { return route.segments.back().text.empty(); }

}  // namespace

void Router::add(Method method, std::string rule, Handler handler, RouteOptions options) {
    if (!rule.starts_with('/')) {
        throw std::invalid_argument("rule '" + rule + "' does not start with '/'");
    }
    // The rule is copied, not moved: the segments split below are views into it, and the error
    // messages still quote it.
    Route route{.method = method, .rule = rule, .segments = {}, .handler = std::move(handler), .options = options};
    const auto texts = split_path<std::vector<std::string_view>>(rule);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto text = texts[i];
        if (text == "<string>") {
            route.segments.push_back({Route::SegmentKind::String, {}});
        } else if (text == "<uint>") {
            route.segments.push_back({Route::SegmentKind::Uint, {}});
        } else if (text.find_first_of("<>") != std::string_view::npos) {
            // A type must fill its whole segment, so "v<uint>" ends up here too.
            throw std::invalid_argument("rule '" + rule + "' has a segment of unknown type: '" + std::string(text) +
                                        "'");
        } else if (text.empty() && i + 1 != texts.size()) {
            throw std::invalid_argument("rule '" + rule + "' has an empty segment");
        } else {
            route.segments.push_back({Route::SegmentKind::Literal, std::string(text)});
        }
    }
    // Reached only once every segment has passed, so a refused rule leaves the table as it was.
    // Growth may move the routes, which invalidates the route pointer of an earlier match.
    routes_.push_back(std::move(route));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    RouteMatch match;
    if (!path.starts_with('/')) {
        return match;
    }
    const auto segments = split_path<PathSegments>(path);
    const bool may_redirect = !segments.back().empty();
    std::vector<PathParameter> parameters;

    // A rule ending in "/" fits its path without the slash too, as a redirect; the first rule that fits
    // either way wins.
    for (const auto& route : routes_) {
        if (enum_name(route.method) != method) {
            continue;
        }
        if (fits(route, segments, false, parameters)) {
            match.outcome = RouteMatch::Outcome::Found;
            match.route = &route;
            match.parameters = std::move(parameters);
            return match;
        }
        if (may_redirect && ends_in_slash(route) && fits(route, segments, true, parameters)) {
            match.outcome = RouteMatch::Outcome::Redirect;
            match.location = std::string(path) + "/";
            return match;
        }
    }
    // A fit by redirect counts here as well: with only a POST rule "/a/", a GET of "/a" reports
    // POST as allowed.
    for (const auto& route : routes_) {
        const bool fits_path = fits(route, segments, false, parameters) ||
                               (may_redirect && ends_in_slash(route) && fits(route, segments, true, parameters));
        if (fits_path && std::find(match.allowed.begin(), match.allowed.end(), route.method) == match.allowed.end()) {
            match.allowed.push_back(route.method);
        }
    }
    if (!match.allowed.empty()) {
        match.outcome = RouteMatch::Outcome::MethodNotAllowed;
    }
    return match;
}

}  // namespace vq::web
