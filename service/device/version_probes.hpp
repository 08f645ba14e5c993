#pragma once
// The version texts of the client library (the SDK) and of the kernel driver. A missing or broken
// component is no error: it gives a text beginning with "Unknown (" and an error line in the log.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vq {

// Loads libvelna afresh at every call and asks its velna_get_version; nothing stays loaded.
std::string get_velna_sdk_version();
// The first line of the driver module's version file, trailing blanks removed. A status failure of
// the path other than a missing file throws std::filesystem::filesystem_error.
std::string get_velna_driver_version();

// The same probes over other library names (tried in order) and another version file.
std::string get_velna_sdk_version(std::span<const std::string_view> library_names);
std::string get_velna_driver_version(const std::filesystem::path& version_file);

}  // namespace vq
