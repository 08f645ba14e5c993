/*
 * Obtains the version texts of the client library and the kernel driver, turning a missing or
 * broken component into a text that begins with "Unknown (". A library look-up loads the library,
 * calls its version function and closes it, gathering log lines in an outcome rather than writing
 * them. The probe, under its mutex, writes those lines only if the version text differs from the
 * last one. The driver's version is read from a file, with nothing kept between calls.
 */
#include "service/device/version_probes.hpp"

#include "service/base/error.hpp"

#include <dlfcn.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <fstream>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace vq {
namespace {

// libvelna-cuda is never tried: both libraries report the same version.
const std::vector<std::string> sdk_library_names = {
    "libvelna.so",
    "libvelna.so.1",
    "/usr/lib/libvelna.so",
    "/usr/local/lib/libvelna.so",
};

constexpr const char* driver_version_file = "/sys/module/velna/version";
// version() also compares against this text to recognise the one outcome it may answer without a
// new look-up.
constexpr std::string_view library_not_found = "Unknown (Library not found)";

using VersionFunction = const char* (*)();

// A log line held back until it is known whether it is to be written, with the place that made it.
struct LogLine {
    spdlog::source_loc where;
    spdlog::level::level_enum level;
    std::string text;
};

// What one look-up found, and the log lines that say so: written only when the outcome changes.
struct Outcome {
    std::string version;
    std::vector<LogLine> lines;

    // The default argument is evaluated at the caller, so the stored place is where the problem
    // was found, not the later spdlog call; error() passes its own caller's on.
    void log(spdlog::level::level_enum level, std::string text,
             const std::source_location where = std::source_location::current()) {
        lines.push_back({{where.file_name(), static_cast<int>(where.line()), where.function_name()},
                         level,
                         std::move(text)});
    }
    void error(std::string text, const std::source_location where = std::source_location::current()) {
        log(spdlog::level::err, std::move(text), where);
    }
};

void call_version_function(VersionFunction function, Outcome& outcome) {
    try {
        const char* text = function();
        // Copied while the library is still loaded, since the pointer may lead into memory that
        // dlclose unmaps.
        outcome.version = text == nullptr ? "Unknown (Null result)" : std::string(text);
        return;
    } catch (const VqError& error) {
        // VqError derives from std::exception, so its handler has to come first or the stack trace
        // would be lost.
        outcome.error(fmt::format("Error calling get_version: {}", error.what()));
        const std::string trace = to_string(error.stacktrace);
        if (!trace.empty()) outcome.error(fmt::format("Stacktrace:\n{}", trace));
    } catch (const std::exception& error) {
        outcome.error(fmt::format("Error calling get_version: {}", error.what()));
    } catch (...) {
        outcome.error("Unknown error calling get_version");
    }
    outcome.version = "Unknown (Call failed)";
}

Outcome look_up_version(const std::vector<std::string>& library_names) {
    Outcome outcome;
    void* library = nullptr;
    std::string opened;
    std::string load_error;
    for (const std::string& name : library_names) {
        library = ::dlopen(name.c_str(), RTLD_LAZY);
        if (library != nullptr) {
            opened = name;
            break;
        }
        // Overwritten for each name, so only the last name's failure is reported.
        const char* error = ::dlerror();
        load_error = error != nullptr ? error : "";
    }
    if (library == nullptr) {
        outcome.error(fmt::format("Cannot load libvelna.so: {}", load_error));
        outcome.version = library_not_found;
        return outcome;
    }

    ::dlerror();
    // A null symbol address can be valid, so dlerror, cleared just before, decides whether the
    // look-up failed.
    void* symbol = ::dlsym(library, "velna_get_version");
    if (const char* error = ::dlerror(); error != nullptr) {
        outcome.error(fmt::format("Cannot locate get_version symbol: {}", error));
        ::dlclose(library);
        outcome.version = "Unknown (Symbol not found)";
        return outcome;
    }

    // An exception can still escape the handlers inside, for instance when formatting runs out of
    // memory; the library is closed then too.
    try {
        call_version_function(reinterpret_cast<VersionFunction>(symbol), outcome);
    } catch (...) {
        ::dlclose(library);
        throw;
    }
    ::dlclose(library);
    if (outcome.lines.empty() && !outcome.version.starts_with("Unknown (")) {
        outcome.log(spdlog::level::info, fmt::format("Client library {} found, version {}", opened, outcome.version));
    }
    return outcome;
}

}  // namespace

SdkVersionProbe::SdkVersionProbe(std::vector<std::string> library_names,
                                 std::chrono::steady_clock::duration missing_recheck, Now now)
    : names(std::move(library_names)), missing_recheck(missing_recheck), now(std::move(now)) {}

std::string SdkVersionProbe::version() {
    // One look-up at a time: concurrent ones would only queue on the loader's own lock, and would log
    // a change twice.
    const std::scoped_lock lock(mutex);
    if (probed && last_outcome == library_not_found && now() < search_again) {
        return last_outcome;
    }
    Outcome outcome = look_up_version(names);
    // Counted from the end of the search: missing at 5000 ms with a 1000 ms recheck, calls before
    // 6000 ms get the stored answer and one at 6000 ms searches again.
    if (outcome.version == library_not_found) search_again = now() + missing_recheck;
    // Only version texts are compared, so the same outcome with a different loader message is not
    // logged again.
    if (!probed || outcome.version != last_outcome) {
        for (const LogLine& line : outcome.lines) spdlog::log(line.where, line.level, "{}", line.text);
        probed = true;
        last_outcome = outcome.version;
    }
    return std::move(outcome.version);
}

std::string get_velna_sdk_version() {
    static SdkVersionProbe probe(sdk_library_names);
    return probe.version();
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
    // For "1.4 \r" the last kept index is 2, so erasing starts at 3; a line of blanks gives npos
    // and is erased whole.
    const auto end = line.find_last_not_of(" \t\n\r");
    line.erase(end == std::string::npos ? 0 : end + 1);
    if (line.empty()) return "Unknown (Null result)";
    return line;
}

}  // namespace vq
