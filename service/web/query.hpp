#pragma once
// The parameters of a request's query string: keys and values percent-decoded with "+" read as a
// blank, kept in the order they came. Only the first `max_parameters` parameters are kept, so a huge
// query cannot make a request arbitrarily expensive to look up.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::web {

// Decodes "%XX" escapes and reads "+" as a blank. A "%" that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text);

class QueryParameters {
public:
    static constexpr std::size_t max_parameters = 256;

    QueryParameters() = default;
    // `query` is the text after the "?" of the target. A parameter without "=" has an empty value.
    explicit QueryParameters(std::string_view query);

    // The value of the first parameter whose decoded key is exactly `key`.
    std::optional<std::string_view> get(std::string_view key) const;
    // The values of every parameter whose decoded key is exactly `key`, in order.
    std::vector<std::string> get_all(std::string_view key) const;

    std::size_t size() const { return parameters_.size(); }
    // Whether the query held parameters beyond those kept.
    bool truncated() const { return truncated_; }

private:
    std::vector<std::pair<std::string, std::string>> parameters_;
    bool truncated_ = false;
};

}  // namespace vq::web
