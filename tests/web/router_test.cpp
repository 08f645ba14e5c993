/*
 * Checks which rule answers a path, with which captures, and what happens when none does. The
 * handlers made here answer with their rule's name and the captured segments, so the body of a
 * response tells both. The routing table is served over TCP by a real server and asked through a
 * client, while malformed rules and nested prefixes are tested on the router and blueprints
 * directly. Two things decide between rules: the order in which they were registered, and whether
 * the method fits as well as the path.
 */
#include "service/web/router.hpp"

#include "service/web/blueprint.hpp"
#include "tests/web/server_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vq::web {
namespace {

namespace http = boost::beast::http;

// The prefix shows the type captured: a text 16 gives "s:16", a number 16 gives "u:16". std::get
// throws if the parameter holds neither.
std::string describe(const PathParameter& parameter) {
    if (const auto* text = std::get_if<std::string>(&parameter)) {
        return "s:" + *text;
    }
    return "u:" + std::to_string(std::get<std::uint64_t>(parameter));
}

// Answers with the rule's name and its captured segments, so that a case shows which rule won and what
// it captured.
Handler echo(std::string name) {
    // Captures the name by value, because the handler is called long after echo() has returned.
    return [name](const Request& request) {
        std::string text = name;
        for (const auto& parameter : request.parameters) {
            text += " " + describe(parameter);
        }
        return Response{.status = 200, .content_type = "text/plain", .body = text};
    };
}

struct RoutingCase {
    http::verb method;
    std::string target;
    int status;
    std::string body;      // the rule that answered, with its captures
    std::string location;  // for 301
};

class RoutingTable : public ::testing::Test {
protected:
    RoutingTable() {
        // Registration order matters: it decides between rules that fit the same path.
        service.route(Method::GET, "/<string>/reg/<uint>", echo("get-reg"));
        service.route(Method::POST, "/<string>/reg/<uint>", echo("post-reg"));
        service.route(Method::GET, "/<string>/dump/driver", echo("dump-driver"));
        service.route(Method::GET, "/<string>/dump/<string>", echo("dump-group"));
        service.route(Method::GET, "/<string>/first", echo("string-first"));
        // Does not answer GET /fixed/first: the rule above fits it too and came first, as a
        // literal segment has no precedence over a captured one.
        service.route(Method::GET, "/fixed/first", echo("fixed-first"));
        service.route(Method::GET, "/<string>/tail", echo("string-tail"));
        service.route(Method::GET, "/head/tail/", echo("head-tail"));
        service.route(Method::GET, "/", echo("root"));
        // A path that lacks only the final slash counts as fitting: /logs is redirected here,
        // though the later rule "single" would fit it as it stands.
        service.route(Method::GET, "/logs/", echo("logs"));
        service.route(Method::GET, "/device/<string>/", echo("device"));
        service.route(Method::DELETE, "/<string>/register", echo("delete-register"));
        // Also takes GET /X/register, since the DELETE rule above fits the path but not the
        // method.
        service.route(Method::GET, "/<string>/<string>", echo("pair"));
        service.route(Method::GET, "/<string>", echo("single"));
        v1.register_blueprint(service);
    }

    Blueprint v1{"v1"};
    Blueprint service{"svc"};
};

TEST_F(RoutingTable, AnswersEachPathAsItsRules) {
    // A uint segment takes digits only, up to 18446744073709551615; one more gives 404 instead of
    // wrapping round. Captures are not percent-decoded, so a%20b stays as sent, an empty segment
    // fits no string segment, and a redirect keeps the query.
    const RoutingCase cases[] = {
        {http::verb::get, "/v1/svc/X/reg/16", 200, "get-reg s:X u:16", ""},
        {http::verb::get, "/v1/svc/X/reg/007", 200, "get-reg s:X u:7", ""},
        {http::verb::get, "/v1/svc/X/reg/18446744073709551615", 200, "get-reg s:X u:18446744073709551615", ""},
        {http::verb::get, "/v1/svc/X/reg/18446744073709551616", 404, "", ""},
        {http::verb::get, "/v1/svc/X/reg/0x10", 404, "", ""},
        {http::verb::get, "/v1/svc/X/reg/-1", 404, "", ""},
        {http::verb::get, "/v1/svc/X/reg/+1", 404, "", ""},
        {http::verb::get, "/v1/svc/X/reg/", 404, "", ""},
        {http::verb::post, "/v1/svc/X/reg/16", 200, "post-reg s:X u:16", ""},
        {http::verb::put, "/v1/svc/X/reg/16", 405, "", ""},
        {http::verb::get, "/v1/svc/X/dump/driver", 200, "dump-driver s:X", ""},
        {http::verb::get, "/v1/svc/X/dump/device", 200, "dump-group s:X s:device", ""},
        {http::verb::get, "/v1/svc/fixed/first", 200, "string-first s:fixed", ""},
        {http::verb::get, "/v1/svc/head/tail", 200, "string-tail s:head", ""},
        {http::verb::get, "/v1/svc/head/tail/", 200, "head-tail", ""},
        {http::verb::get, "/v1/svc/", 200, "root", ""},
        {http::verb::get, "/v1/svc", 301, "", "/v1/svc/"},
        {http::verb::get, "/v1/svc/logs", 301, "", "/v1/svc/logs/"},
        {http::verb::get, "/v1/svc/logs?a=1&b", 301, "", "/v1/svc/logs/?a=1&b"},
        {http::verb::get, "/v1/svc/logs/", 200, "logs", ""},
        {http::verb::get, "/v1/svc/device/D", 301, "", "/v1/svc/device/D/"},
        {http::verb::get, "/v1/svc/device/D/", 200, "device s:D", ""},
        {http::verb::post, "/v1/svc", 405, "", ""},
        {http::verb::post, "/v1/svc/logs", 405, "", ""},
        {http::verb::delete_, "/v1/svc/X/register", 200, "delete-register s:X", ""},
        {http::verb::get, "/v1/svc/X/register", 200, "pair s:X s:register", ""},
        {http::verb::get, "/v1/svc/a%20b/x?q=1", 200, "pair s:a%20b s:x", ""},
        {http::verb::get, "/v1/svc//dump/driver", 404, "", ""},
        {http::verb::get, "/v1/svc/X//", 404, "", ""},
        {http::verb::delete_, "/v1/svc//register", 404, "", ""},
        {http::verb::get, "/v1/other", 404, "", ""},
        {http::verb::get, "/v1", 404, "", ""},
        {http::verb::get, "/", 404, "", ""},
        {http::verb::get, "*", 404, "", ""},
    };
    test::TestServer server(test::Transport::Tcp, v1);
    auto client = server.connect();
    for (const auto& [method, target, status, body, location] : cases) {
        SCOPED_TRACE(std::string(http::to_string(method)) + " " + target);
        const auto response = client.request(method, target);
        EXPECT_EQ(response.result_int(), status);
        EXPECT_EQ(response.body(), body);
        // A response without the field gives an empty text here, which matches the empty location
        // of the other rows.
        EXPECT_EQ(response[http::field::location], location);
    }
}

TEST_F(RoutingTable, MethodNotAllowedNamesTheMethodsThatFit) {
    test::TestServer server(test::Transport::Tcp, v1);
    auto client = server.connect();
    EXPECT_EQ(client.request(http::verb::patch, "/v1/svc/X/reg/1")[http::field::allow], "GET, POST");
    // Two GET rules fit /logs, one of them by way of a redirect, yet GET is named once.
    EXPECT_EQ(client.request(http::verb::post, "/v1/svc/logs")[http::field::allow], "GET");
}

TEST(RouterRules, RefusesMalformedRules) {
    for (const std::string rule : {"x", "/a//b", "//", "/<int>", "/<string", "/a<uint>", "/<path>"}) {
        SCOPED_TRACE(rule);
        // A new router for each rule, so that no refusal depends on an earlier one.
        Router router;
        EXPECT_THROW(router.add(Method::GET, rule, echo("x")), std::invalid_argument);
    }
    Blueprint blueprint("b");
    EXPECT_THROW(blueprint.route(Method::GET, "no-slash", echo("x")), std::invalid_argument);
}

TEST(RouterRules, BlueprintsNestTheirPrefixes) {
    Blueprint root("v1");
    Blueprint health("health");
    Blueprint info("info");
    root.route(Method::GET, "/ping", echo("ping"));
    health.route(Method::PUT, "/<string>/state", echo("state"));
    info.route(Method::GET, "/", echo("info"));
    root.register_blueprint(health);
    root.register_blueprint(info);
    Router router;
    // Flattens the tree: the prefixes are put in front of each rule, and "/" of info becomes
    // "/v1/info/" with its slash kept.
    root.add_routes_to(router);
    std::vector<std::string> rules;
    for (const auto& route : router.routes()) {
        rules.push_back(route.rule);
    }
    EXPECT_EQ(rules, (std::vector<std::string>{"/v1/ping", "/v1/health/<string>/state", "/v1/info/"}));
}

}  // namespace
}  // namespace vq::web
