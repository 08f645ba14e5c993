#pragma once
// What a route handler sees of a request: the method and target as sent, the path parameters that the
// matched rule captured, the decoded query, the headers, the whole body (for every method, GET
// included), when it arrived and, on a Unix socket, the credentials of the connecting process.

#include "service/web/query.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vq::web {

// The connecting process as the kernel saw it when it connected (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One captured segment: the text of a `<string>` segment or the value of a `<uint>` segment.
using PathParameter = std::variant<std::string, std::uint64_t>;

struct Request {
    std::string method;                     // as sent, e.g. "GET"
    std::string target;                     // as sent, path and query
    std::string path;                       // the target up to "?", not decoded
    std::vector<PathParameter> parameters;  // in the order of the rule's typed segments
    QueryParameters query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When its header had come in whole: a handler that must answer within a time the caller counts
    // from its sending counts from here, not from its own start, which may come later.
    std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now();
    std::optional<PeerCredentials> peer;  // set on Unix sockets only

    // The value of the first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The captured segment at `index`; a std::logic_error when the rule has no such segment of that type,
    // which is a fault of the handler, not of the caller.
    const std::string& string_parameter(std::size_t index) const;
    std::uint64_t uint_parameter(std::size_t index) const;
};

// ASCII comparison without regard to case, as header names and form-part names are compared.
bool iequals(std::string_view a, std::string_view b);

}  // namespace vq::web
