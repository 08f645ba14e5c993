/*
 * Decides whether a pid named by a client belongs to the connected peer, first by direct
 * comparison and then by the peer's innermost pid, parsed from its status file under `proc`.
 */
#include "service/app/routes/calling_process.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace vq {

std::optional<pid_t> innermost_pid(std::string_view status_text) {
    constexpr std::string_view key = "NSpid:";
    std::size_t line_start = 0;
    // Steps from line start to line start, so the key counts only at the beginning of a line.
    while (line_start < status_text.size() && !status_text.substr(line_start).starts_with(key)) {
        const std::size_t end = status_text.find('\n', line_start);
        if (end == std::string_view::npos) return std::nullopt;
        line_start = end + 1;
    }
    if (line_start >= status_text.size()) return std::nullopt;
    std::string_view fields = status_text.substr(line_start + key.size());
    fields = fields.substr(0, fields.find('\n'));

    std::optional<pid_t> last;
    for (std::size_t at = fields.find_first_not_of(" \t"); at != std::string_view::npos;
         at = fields.find_first_not_of(" \t", at)) {
        const std::size_t end = std::min(fields.find_first_of(" \t", at), fields.size());
        pid_t pid = 0;
        const auto [stop, error] = std::from_chars(fields.data() + at, fields.data() + end, pid);
        // One bad field rejects the whole line: "17x", zero, a negative number or an overflowing
        // one gives none. The fields "4021 17" give 17.
        if (error != std::errc{} || stop != fields.data() + end || pid <= 0) return std::nullopt;
        last = pid;
        at = end;
    }
    return last;
}

bool names_itself(pid_t peer, std::int64_t named, const std::filesystem::path& proc) {
    // A peer outside the service's pid namespace shows as pid 0: it cannot be known, nor watched.
    if (peer <= 0) return false;
    if (named == peer) return true;
    // If the file cannot be opened, the text stays empty, no pid is found and the answer is false.
    std::ifstream status(proc / std::to_string(peer) / "status");
    std::ostringstream text;
    text << status.rdbuf();
    const std::optional<pid_t> own = innermost_pid(text.str());
    // Compared at 64 bits: a named value of 4294967313 does not pass for pid 17, as it would if
    // narrowed.
    return own && *own == named;
}

}  // namespace vq
