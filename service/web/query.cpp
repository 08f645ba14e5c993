/*
 * Splits a query string at "&" and then at the first "=", and decodes each key and value into
 * strings of its own. The constructor does all the parsing; lookups afterwards scan the kept pairs
 * in order and compare decoded keys exactly, case included. Repeated keys stay as separate pairs.
 */
#include "service/web/query.hpp"

namespace vq::web {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // Both digits must lie within the text, so a cut-off "%4" at the end stays as written;
            // "%41" gives 4 * 16 + 1 = 65, an "A".
            decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

QueryParameters::QueryParameters(std::string_view query) {
    while (!query.empty() && parameters_.size() < max_parameters) {
        const auto end = query.find('&');
        const auto parameter = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (parameter.empty()) {
            continue;
        }
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or
        // value.
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos) {
            parameters_.emplace_back(percent_decode(parameter), std::string{});
        } else {
            parameters_.emplace_back(percent_decode(parameter.substr(0, equals)),
                                     percent_decode(parameter.substr(equals + 1)));
        }
    }
    // Leftover "&" characters alone hold no parameter and do not count as truncation.
    truncated_ = query.find_first_not_of('&') != std::string_view::npos;
}

std::optional<std::string_view> QueryParameters::get(std::string_view key) const {
    for (const auto& [name, value] : parameters_) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> QueryParameters::get_all(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : parameters_) {
        if (name == key) {
            values.push_back(value);
        }
    }
    return values;
}

}  // namespace vq::web
