#pragma once
// Where the service logs: made once by the logging set-up and read by the log archive.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vq {

struct LogSettings {
    // 0 trace, 1 debug, 2 info, 3 warn, 4 error.
    std::int32_t level = 0;
    std::filesystem::path log_directory;
    // "velna.log".
    std::string log_file_name;
};

}  // namespace vq
