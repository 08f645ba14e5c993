#pragma once
// Whether the pid that a request on the Unix socket names is the calling process's own. A client in
// a pid namespace of its own (a container) knows itself by its pid there, while the service sees it
// by its pid in the service's namespace; both name the same process.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vq {

// The last pid of the "NSpid:" line of a /proc/<pid>/status text: the process's pid in the innermost
// pid namespace it belongs to. None when the text has no such line or the line does not read as pids.
std::optional<pid_t> innermost_pid(std::string_view status_text);

// Whether `named` is the process `peer` (as the service sees it) by its pid in the service's pid
// namespace or in its own innermost one. `proc` is where the service's view of the processes is
// mounted.
bool names_itself(pid_t peer, std::int64_t named, const std::filesystem::path& proc = "/proc");

}  // namespace vq
