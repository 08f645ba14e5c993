#pragma once
// The version texts of the client library (the SDK) and of the kernel driver. A missing or broken
// component is no error: it gives a text beginning with "Unknown (" and an error line in the log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Looks up the client library anew at every call: it opens the first of the library names that
// loads, asks its velna_get_version and closes it again, so a library installed, replaced or removed
// while the service runs is seen without a restart. An information route polled many times a second
// asks at every request, so two things are kept between calls:
// - the outcome: the log gets its line (an error for a failure, an info line for a version found)
//   when the outcome differs from the previous call's, never once per call;
// - while no library loads, the time of the last search: the loader's search of every directory on
//   its path, for each name, costs far more than the answer it is part of, and the loader serialises
//   it for the whole process. A missing library is therefore looked for again once `missing_recheck`
//   has passed, and answered as missing until then; a library installed later is seen within it.
// Safe to call from many threads at once.
class SdkVersionProbe {
public:
    static constexpr std::chrono::milliseconds default_missing_recheck{1000};
    // The steady clock, or a test's, so that the recheck can be shown without waiting for it.
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // `library_names` are tried in order, as dlopen takes them.
    explicit SdkVersionProbe(std::vector<std::string> library_names,
                             std::chrono::steady_clock::duration missing_recheck = default_missing_recheck,
                             Now now = [] { return std::chrono::steady_clock::now(); });

    std::string version();

private:
    std::string look_up();

    const std::vector<std::string> names;
    const std::chrono::steady_clock::duration missing_recheck;
    const Now now;
    std::mutex mutex;
    bool probed = false;                                   // guarded by mutex
    std::string last_outcome;                              // guarded by mutex
    std::chrono::steady_clock::time_point search_again{};  // guarded by mutex; while missing
};

// The client library's version, through one probe for the whole process over the names
// "libvelna.so", "libvelna.so.1", "/usr/lib/libvelna.so" and "/usr/local/lib/libvelna.so".
std::string get_velna_sdk_version();
// The first line of the driver module's version file, trailing blanks removed. A status failure of
// the path other than a missing file throws std::filesystem::filesystem_error.
std::string get_velna_driver_version();

// The driver probe over another version file.
std::string get_velna_driver_version(const std::filesystem::path& version_file);

}  // namespace vq
