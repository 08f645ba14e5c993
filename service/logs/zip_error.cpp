/*
 * Builds the message, status and instance URN for a failed log archive; the constructor taking a
 * libzip record turns it into text at once and delegates, so no pointer to the record is kept.
 */
#include "service/logs/zip_error.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <utility>

namespace vq {

ZipError::ZipError(std::filesystem::path archive, const std::string& reason, int status)
    : VqError(fmt::format("Zip error: {}", reason)), status(status), archive_path(std::move(archive)) {}

ZipError::ZipError(std::filesystem::path archive, zip_error* record, int status)
    : ZipError(std::move(archive), zip_error_text(record), status) {}

std::string ZipError::get_instance() const { return fmt::format("urn:zip:{}", archive_path.generic_string()); }

std::string zip_error_text(zip_error* record) { return zip_error_strerror(record); }

}  // namespace vq
