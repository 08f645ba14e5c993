/*
 * Checks only requests that carry Transfer-Encoding, since the first test returns at once for the
 * others. The rest are refused for an old version, for a Content-Length beside it, or for a coding
 * list that is not exactly one "chunked". The result is the fault's text, or nothing when none is
 * found.
 */
#include "service/web/request_framing.hpp"

#include "service/web/request.hpp"

#include <string_view>
#include <vector>

namespace vq::web {
namespace {

namespace http = boost::beast::http;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The codings of every Transfer-Encoding field, in order; empty list elements do not count.
std::vector<std::string_view> transfer_codings(const http::fields& fields) {
    std::vector<std::string_view> codings;
    const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        std::string_view value = field->value();
        while (!value.empty()) {
            const auto comma = value.find(',');
            // Trimming first makes a blank element count as empty: "chunked, ," yields one coding.
            if (const auto coding = trim(value.substr(0, comma)); !coding.empty()) {
                codings.push_back(coding);
            }
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        }
    }
    return codings;
}

}  // namespace

std::optional<std::string> framing_fault(const http::request_header<>& header) {
    const http::fields& fields = header;
    if (fields.count(http::field::transfer_encoding) == 0) {
        return std::nullopt;
    }
    if (header.version() < 11) {
        return "a Transfer-Encoding in an HTTP/1.0 request";
    }
    if (fields.count(http::field::content_length) != 0) {
        return "both Transfer-Encoding and Content-Length";
    }
    const auto codings = transfer_codings(fields);
    // The size test comes first because front() needs an element: a field with an empty value
    // yields no coding and is refused, as is "chunked, chunked".
    if (codings.size() != 1 || !iequals(codings.front(), "chunked")) {
        return "a Transfer-Encoding other than chunked alone";
    }
    return std::nullopt;
}

}  // namespace vq::web
