#pragma once
// A log archive that could not be made.

#include "service/base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

struct zip_error;

namespace vq {

class ZipError : public VqError {
public:
    // "Zip error: " followed by the reason.
    ZipError(std::filesystem::path archive, const std::string& reason, int status);
    // The reason is libzip's text for the record. Only the text is copied: the record stays with its
    // owner (an archive's own record is finalised with the archive), so it is never finalised twice.
    ZipError(std::filesystem::path archive, zip_error* record, int status);

    ErrorType get_error_type() const override { return ErrorType::ZipError; }
    std::string get_error_title() const override { return "Zip Error"; }
    int get_status() const override { return status; }
    std::string get_instance() const override;

    std::int32_t status;
    std::filesystem::path archive_path;
};

// libzip's text for an error record.
std::string zip_error_text(zip_error* record);

}  // namespace vq
