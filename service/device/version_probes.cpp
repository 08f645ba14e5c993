#include "service/device/version_probes.hpp"

#include "service/base/error.hpp"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <fstream>

namespace vq {
namespace {

// libvelna-cuda is never tried: both libraries report the same version.
constexpr std::array<std::string_view, 4> sdk_library_names = {
    "libvelna.so",
    "libvelna.so.1",
    "/usr/lib/libvelna.so",
    "/usr/local/lib/libvelna.so",
};

constexpr const char* driver_version_file = "/sys/module/velna/version";

using VersionFunction = const char* (*)();

std::string call_version_function(VersionFunction function) {
    try {
        const char* text = function();
        if (text == nullptr) return "Unknown (Null result)";
        return std::string(text);
    } catch (const VqError& error) {
        SPDLOG_ERROR("Error calling get_version: {}", error.what());
        const std::string trace = to_string(error.stacktrace);
        if (!trace.empty()) SPDLOG_ERROR("Stacktrace:\n{}", trace);
    } catch (const std::exception& error) {
        SPDLOG_ERROR("Error calling get_version: {}", error.what());
    } catch (...) {
        SPDLOG_ERROR("Unknown error calling get_version");
    }
    return "Unknown (Call failed)";
}

}  // namespace

std::string get_velna_sdk_version() { return get_velna_sdk_version(sdk_library_names); }

std::string get_velna_sdk_version(std::span<const std::string_view> library_names) {
    void* library = nullptr;
    std::string load_error;
    for (const std::string_view name : library_names) {
        library = ::dlopen(std::string(name).c_str(), RTLD_LAZY);
        if (library != nullptr) break;
        const char* error = ::dlerror();
        load_error = error != nullptr ? error : "";
    }
    if (library == nullptr) {
        SPDLOG_ERROR("Cannot load libvelna.so: {}", load_error);
        return "Unknown (Library not found)";
    }

    ::dlerror();
    void* symbol = ::dlsym(library, "velna_get_version");
    if (const char* error = ::dlerror(); error != nullptr) {
        SPDLOG_ERROR("Cannot locate get_version symbol: {}", error);
        ::dlclose(library);
        return "Unknown (Symbol not found)";
    }

    std::string version;
    try {
        version = call_version_function(reinterpret_cast<VersionFunction>(symbol));
    } catch (...) {
        ::dlclose(library);
        throw;
    }
    ::dlclose(library);
    return version;
}

std::string get_velna_driver_version() { return get_velna_driver_version(driver_version_file); }

std::string get_velna_driver_version(const std::filesystem::path& version_file) {
    const auto type = std::filesystem::status(version_file).type();
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
        SPDLOG_ERROR("Cannot find velna driver at: {}", version_file.string());
        return "Unknown (Driver not found)";
    }
    std::ifstream file(version_file);
    if (!file.is_open()) {
        SPDLOG_ERROR("Failed opening driver version file");
        return "Unknown (IO error)";
    }
    std::string line;
    std::getline(file, line);
    const auto end = line.find_last_not_of(" \t\n\r");
    line.erase(end == std::string::npos ? 0 : end + 1);
    if (line.empty()) return "Unknown (Null result)";
    return line;
}

}  // namespace vq
