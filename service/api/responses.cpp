#include "service/api/responses.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vq {

JsonReturnable::JsonReturnable(std::string json) : Returnable("application/json"), json_(std::move(json)) {}

std::string JsonReturnable::dump() const { return json_; }

ZipReturnable::ZipReturnable(std::filesystem::path path) : Returnable("application/zip"), path_(std::move(path)) {}

std::string ZipReturnable::dump() const {
    // Read exactly the size the file has, so that a read that fails half-way (or a directory in the
    // archive's place) never goes out as a whole archive.
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    std::ifstream file(path_, std::ios::binary);
    if (error || !file) throw std::runtime_error("Failed to open zip file for reading");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uintmax_t>(file.gcount()) != size) throw std::runtime_error("Failed to open zip file for reading");
    return bytes;
}

}  // namespace vq
