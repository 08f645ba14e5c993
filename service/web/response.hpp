#pragma once
// What a route handler answers. An empty content type sends no Content-Type header.

#include <string>
#include <utility>
#include <vector>

namespace vq::web {

struct Response {
    // Every member has an initializer so that `Response{.status = 204}` leaves the rest empty.
    int status = 200;
    std::string content_type{};
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};  // sent after Content-Type, in order
};

}  // namespace vq::web
