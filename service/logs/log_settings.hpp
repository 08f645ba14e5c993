#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vq {

// Where the service logs and how much: made once at start-up, read by the log archive.
struct LogSettings {
    std::int32_t level = 0;  // 0 trace, 1 debug, 2 info, 3 warn, 4 error
    std::filesystem::path log_directory;
    std::string log_file_name = "velna.log";
};

}  // namespace vq
