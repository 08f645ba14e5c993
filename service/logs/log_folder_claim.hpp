#pragma once
// One service per log folder, as per card (service/device/card_claims.hpp). The log set-up moves the
// folder's files on at every start ("velna.log" becomes "velna.1.log"): a second service on the folder of
// one that runs would move that one's current file away under it, whether the second then serves or
// fails, and the first would go on writing into "velna.1.log" while its log archive held the other's lines.
// So a service claims its log folder before anything there is moved or written, and holds the claim until
// its process ends; a second one is refused and writes nothing there.
//
// The claim is an exclusive flock on the file "velna.lock" in the folder, made empty when missing and never
// removed (a lock file removed and made anew while a service holds the old one would let a second service
// claim the new one), held and let go as a card's claim is. A file in the folder, not the folder itself: a
// folder opens only for reading, and on NFS, where a home folder and so the default "~/.vq/logs" often lies,
// a flock stands for a write lock, which a descriptor open only for reading cannot take; and a flock of the
// folder would meet the claim of an emulation folder that is also the log folder.

#include <filesystem>
#include <stdexcept>

namespace vq {

inline constexpr const char* log_folder_lock_name = "velna.lock";

// Another process holds the log folder. The message names the folder, the process that holds it and what
// to do.
class LogFolderHeldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Claims `folder` for this process until it ends, making the folder and its lock file when missing.
// Throws LogFolderHeldError when another process (or an earlier claim of this one) holds it, and the
// system's error when the folder or its lock file cannot be made or opened.
void claim_log_folder(const std::filesystem::path& folder);

}  // namespace vq
