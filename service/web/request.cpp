/*
 * Looks up what a parsed request holds: headers by name, path parameters by position and type.
 * Header lookup goes through iequals, and both typed accessors go through one checked template.
 * Text is not copied: callers get views or references into the request, valid only while it lives
 * unchanged.
 */
#include "service/web/request.hpp"

#include <stdexcept>

namespace vq::web {
namespace {

// Plain ASCII folding, independent of the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class T>
const T& parameter_at(const std::vector<PathParameter>& parameters, std::size_t index, const char* type) {
    // The index is tested first, since holds_alternative needs an existing element.
    if (index >= parameters.size() || !std::holds_alternative<T>(parameters[index])) {
        throw std::logic_error("the route has no " + std::string(type) + " segment at position " +
                               std::to_string(index));
    }
    return std::get<T>(parameters[index]);
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

const std::string& Request::string_parameter(std::size_t index) const {
    return parameter_at<std::string>(parameters, index, "<string>");
}

std::uint64_t Request::uint_parameter(std::size_t index) const {
    return parameter_at<std::uint64_t>(parameters, index, "<uint>");
}

}  // namespace vq::web
