#pragma once

#include <algorithm>
#include <iterator>
#include <ranges>
#include <vector>

namespace vq {

// The elements of any sized range, in order, in a vector of their type.
template <std::ranges::sized_range Range>
std::vector<std::ranges::range_value_t<Range>> to_vector(Range&& range) {
    std::vector<std::ranges::range_value_t<Range>> result;
    result.reserve(std::ranges::size(range));
    std::ranges::copy(range, std::back_inserter(result));
    return result;
}

}  // namespace vq
