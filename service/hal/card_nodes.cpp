#include "service/hal/card_nodes.hpp"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

namespace vq::hal {

std::optional<int> card_node_index(std::string_view name) {
    constexpr std::string_view node_prefix = "velna";
    if (!name.starts_with(node_prefix)) return std::nullopt;
    const std::string_view digits = name.substr(node_prefix.size());
    // from_chars alone would take a minus sign; a leading zero would give two names one index, and the
    // client libraries would open the other one.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    int index = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, index);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return index;
}

bool is_card_file_type(mode_t mode, CardNodeKind kind) noexcept {
    return kind == CardNodeKind::device_node || S_ISREG(mode);
}

}  // namespace vq::hal
