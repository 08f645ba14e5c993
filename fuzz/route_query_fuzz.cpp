// The router's matching and the query decoder. The input is a request line's method and target
// ("GET /v1/x?a=1"); with a first line of its own before it ("/rule\n"), that rule is added to the
// router first. A match must agree with the rule it names, a redirect must lead to a match, and the
// query must keep at most its bound of parameters, each found again by its key.

#include "service/web/query.hpp"
#include "service/web/router.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Rules of the shapes the service registers: literals, typed segments, a final slash, several methods
// on one path, and overlapping rules whose order decides.
vq::web::Router make_router() {
    using vq::web::Method;
    vq::web::Router router;
    const auto ok = [](const vq::web::Request&) { return vq::web::Response{}; };
    router.add(Method::GET, "/v1/info/", ok);
    router.add(Method::GET, "/v1/info/<string>", ok);
    router.add(Method::POST, "/v1/control/<string>/reset", ok);
    router.add(Method::GET, "/v1/streams/<string>/", ok);
    router.add(Method::POST, "/v1/streams/<string>/", ok);
    router.add(Method::DELETE, "/v1/streams/<string>/", ok);
    router.add(Method::GET, "/v1/dev/<string>/registers/<uint>", ok);
    router.add(Method::PUT, "/v1/dev/<string>/registers/<uint>", ok);
    router.add(Method::GET, "/v1/dev/<string>/registers/group", ok);
    router.add(Method::GET, "/v1/dev/<string>/memory/<string>/<uint>/<uint>", ok);
    router.add(Method::POST, "/", ok);
    return router;
}

void check_match(const vq::web::Router& router, std::string_view method, std::string_view path) {
    using Outcome = vq::web::RouteMatch::Outcome;
    const auto match = router.match(method, path);
    switch (match.outcome) {
    case Outcome::Found: {
        if (match.route == nullptr) fault("a match without its route");
        std::size_t typed = 0;
        for (const auto& segment : match.route->segments) {
            if (segment.kind != vq::web::Route::SegmentKind::Literal) ++typed;
        }
        if (match.parameters.size() != typed) fault("a match whose parameters differ from its rule's typed segments");
        for (const auto& parameter : match.parameters) {
            const auto* text = std::get_if<std::string>(&parameter);
            if (text != nullptr && (text->empty() || text->find('/') != std::string::npos)) {
                fault("a string segment that is empty or spans segments");
            }
        }
        break;
    }
    case Outcome::Redirect: {
        if (match.location != std::string(path) + "/") fault("a redirect that does not add the slash");
        if (router.match(method, match.location).outcome != Outcome::Found) fault("a redirect to a path that does not match");
        break;
    }
    case Outcome::MethodNotAllowed:
        if (match.allowed.empty()) fault("405 without the methods that fit");
        break;
    case Outcome::NotFound:
        if (!match.allowed.empty()) fault("404 with methods that fit");
        break;
    }
}

void check_query(std::string_view query) {
    const vq::web::QueryParameters parameters(query);
    if (parameters.size() > vq::web::QueryParameters::max_parameters) fault("more parameters than the bound");
    const auto first = query.substr(0, query.find('&'));
    if (first.empty()) return;
    const auto key = vq::web::percent_decode(first.substr(0, first.find('=')));
    const auto value = parameters.get(key);
    if (!value) fault("the first parameter is not found by its key");
    const auto equals = first.find('=');
    const auto expected = equals == std::string_view::npos ? std::string() : vq::web::percent_decode(first.substr(equals + 1));
    if (*value != expected) fault("the first parameter's value differs");
    if (parameters.get_all(key).empty() || parameters.get_all(key).front() != expected) fault("get_all disagrees with get");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto router = make_router();
    if (const auto line_end = input.find('\n'); line_end != std::string_view::npos) {
        try {
            router.add(vq::web::Method::GET, std::string(input.substr(0, line_end)),
                       [](const vq::web::Request&) { return vq::web::Response{}; });
        } catch (const std::invalid_argument&) {
            // A malformed rule is refused when the application starts.
        }
        input.remove_prefix(line_end + 1);
    }
    const auto blank = input.find(' ');
    const auto method = input.substr(0, blank);
    const auto target = blank == std::string_view::npos ? std::string_view{} : input.substr(blank + 1);
    const auto question = target.find('?');
    check_match(router, method, target.substr(0, question));
    if (question != std::string_view::npos) check_query(target.substr(question + 1));
    return 0;
}
