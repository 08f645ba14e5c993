/*
 * Unpacks one entry of a zip archive held in memory; a failure is recorded in the running test
 * without ending it, and an archive or entry that cannot be opened gives an empty string.
 */
#pragma once
// The service's log file in a log archive that GET /v1/info/logs/ answered, read through libzip.

#include <gtest/gtest.h>
#include <zip.h>

#include <string>

namespace vq::testing {

inline std::string archived_log(const std::string& archive) {
    constexpr const char* entry = "logs/service/velna.log";
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the bytes owned by `archive`, which libzip reads in place.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* zip = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
    if (zip == nullptr) {
        ADD_FAILURE() << "not an archive: " << zip_error_strerror(&error);
        // Only a successful open takes over the source, which zip_discard then frees; after a
        // failed one it is still ours, and null is accepted.
        zip_source_free(source);
        zip_error_fini(&error);
        return {};
    }
    zip_error_fini(&error);
    std::string log;
    zip_stat_t stat;
    zip_file_t* file = zip_stat(zip, entry, 0, &stat) == 0 ? zip_fopen(zip, entry, 0) : nullptr;
    if (file != nullptr) {
        log.resize(stat.size);
        EXPECT_EQ(zip_fread(file, log.data(), log.size()), static_cast<zip_int64_t>(log.size()));
        zip_fclose(file);
    } else {
        ADD_FAILURE() << "no " << entry << " in the archive";
    }
    zip_discard(zip);
    return log;
}

}  // namespace vq::testing
