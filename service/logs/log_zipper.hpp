#pragma once
// Packs the service's current log file into a zip archive for download.

#include "service/logs/log_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace vq {

class LogZipper {
public:
    explicit LogZipper(LogSettings settings);

    // Makes the archive "velna-logs.zip" with the one entry "logs/service/" + the log file name, alone
    // in a folder of its own that this call creates (mode 0700) in the system's temporary directory,
    // and returns its path. Every call makes a new folder, so two requests never share an archive and
    // nobody else can place one there; whoever sends the archive removes it afterwards
    // (LogArchiveRemoval).
    // Throws ZipError (500, nothing left behind) when the archive cannot be made, the log file
    // included; a temporary directory that cannot be used, or a log file whose status cannot be read,
    // fails with the filesystem error.
    std::filesystem::path zip_logs() const;

    // Makes the archive at a path where nothing exists yet; anything already there is refused.
    void zip_logs_to(const std::filesystem::path& archive) const;

private:
    std::int32_t level;
    std::filesystem::path log_directory;
    std::string log_file_name;
};

// Removes, when it goes, an archive that zip_logs made together with the folder made for it, so that
// neither outlives the answer that carries the archive, sent or failed. A path that zip_logs did not
// make is left alone; so is a folder that holds anything besides the archive.
class LogArchiveRemoval {
public:
    explicit LogArchiveRemoval(std::filesystem::path archive) : archive(std::move(archive)) {}
    ~LogArchiveRemoval();
    LogArchiveRemoval(const LogArchiveRemoval&) = delete;
    LogArchiveRemoval& operator=(const LogArchiveRemoval&) = delete;

private:
    std::filesystem::path archive;
};

}  // namespace vq
