#include "service/logs/log_folder_claim.hpp"

#include "service/base/exclusive_flock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vq {
namespace {

// The folder's lock file, open read-write (which a flock on NFS needs) and never through a link, which
// could make the file elsewhere; closed when it goes, unless it holds the claim.
class LockFile {
public:
    explicit LockFile(const std::filesystem::path& path)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() {
        if (fd >= 0) ::close(fd);
    }

    int get() const noexcept { return fd; }
    // Left open for the kernel to close at the end of the process: the claim lasts until then.
    void keep_until_the_process_ends() noexcept { fd = -1; }

private:
    int fd;
};

}  // namespace

void claim_log_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / log_folder_lock_name;
    LockFile lock_file(path);
    if (!take_exclusive_flock(lock_file.get(), path)) {
        throw LogFolderHeldError(fmt::format("log folder {} is held by {}: give this service a log folder of its own "
                                             "with --log-path, or stop that one first",
                                             folder.string(), flock_holder_name(lock_file.get())));
    }
    lock_file.keep_until_the_process_ends();
    SPDLOG_DEBUG("Claimed log folder {}", folder.string());
}

}  // namespace vq
