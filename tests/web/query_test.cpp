/*
 * Checks how a query string turns into parameters, first directly and then through a server to a
 * handler. Lookups compare the decoded key and mind its case. One gives the first value or
 * nothing, the other all values in the order of the query, and both see only the first 256
 * parameters.
 */
#include "service/web/query.hpp"

#include "service/web/blueprint.hpp"
#include "tests/web/server_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vq::web {
namespace {

namespace http = boost::beast::http;

TEST(QueryParameters, DecodesKeysAndValues) {
    struct Case {
        std::string query;
        std::string key;
        std::optional<std::string> first;
        std::vector<std::string> all;
    };
    // Keys end at the first raw "=", before decoding: "a%3D=1" has the key "a=", and "a=b=c" the
    // value "b=c". A key without a value gives an empty text, an absent one nothing, and a broken
    // escape such as "%zz" stays as it is.
    const Case cases[] = {
        {"a=1&b=2", "b", "2", {"2"}},
        {"a=x+y%20z", "a", "x y z", {"x y z"}},
        {"%61=1", "a", "1", {"1"}},
        {"a%3D=1", "a=", "1", {"1"}},
        {"name=a&pid=7&name=b", "name", "a", {"a", "b"}},
        {"view", "view", "", {""}},
        {"view=", "view", "", {""}},
        {"a=b=c", "a", "b=c", {"b=c"}},
        {"&&a=1&", "a", "1", {"1"}},
        {"b=1", "a", std::nullopt, {}},
        {"A=1", "a", std::nullopt, {}},
        {"ab=1", "a", std::nullopt, {}},
        {"a=%zz%2", "a", "%zz%2", {"%zz%2"}},
        {"a=%", "a", "%", {"%"}},
        {"a=%C3%A9%2B", "a", "\xC3\xA9+", {"\xC3\xA9+"}},
        {"a=%00x", "a", std::string("\0x", 2), {std::string("\0x", 2)}},
    };
    for (const auto& [query, key, first, all] : cases) {
        SCOPED_TRACE(query);
        const QueryParameters parameters(query);
        const auto value = parameters.get(key);
        EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, first);
        EXPECT_EQ(parameters.get_all(key), all);
    }
}

TEST(QueryParameters, KeepsOnlyTheFirst256) {
    std::string query;
    for (int i = 0; i < 300; ++i) {
        query += "name=" + std::to_string(i) + "&";
    }
    // The 300 names come before pid, so pid is the 301st parameter and is dropped, as are the
    // names from 256 on.
    const QueryParameters parameters(query + "pid=1");
    const auto names = parameters.get_all("name");
    ASSERT_EQ(names.size(), 256U);
    EXPECT_EQ(names.back(), "255");
    EXPECT_FALSE(parameters.get("pid"));
    EXPECT_TRUE(parameters.truncated());

    // Exactly 256, with empty parameters around them, lose nothing.
    query.clear();
    for (int i = 0; i < 256; ++i) query += "&name=" + std::to_string(i) + "&";
    EXPECT_FALSE(QueryParameters(query + "&&").truncated());
}

// The query reaches the handler decoded, and a long query (256 stream names) fits the header limit.
TEST(QueryParameters, ReachHandlersThroughTheServer) {
    Blueprint root("v1");
    root.route(Method::DELETE, "/streams", [](const Request& request) {
        // A pid that did not arrive would show as "none" in the answer.
        std::string text(request.query.get("pid").value_or("none"));
        for (const auto& name : request.query.get_all("name")) {
            text += "," + name;
        }
        return Response{.status = 200, .body = text};
    });
    test::TestServer server(test::Transport::Tcp, root);
    auto client = server.connect();

    EXPECT_EQ(client.request(http::verb::delete_, "/v1/streams?pid=-5&name=d2h+1&name=h2d%2F2").body(),
              "-5,d2h 1,h2d/2");

    std::string target = "/v1/streams?pid=7";
    std::string expected = "7";
    // pid takes one of the 256 places, so the names 0 to 254 arrive and the last 45 do not. The
    // target grows to about 9.8 kB.
    for (int i = 0; i < 300; ++i) {
        const auto name = "stream-with-a-long-name-" + std::to_string(i);
        target += "&name=" + name;
        if (i < 255) {
            expected += "," + name;
        }
    }
    const auto response = client.request(http::verb::delete_, target);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), expected);
}

}  // namespace
}  // namespace vq::web
