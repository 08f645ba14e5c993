#include "service/logs/log_zipper.hpp"

#include "service/logs/zip_error.hpp"

#include <spdlog/spdlog.h>
#include <zip.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vq {

namespace fs = std::filesystem;

namespace {

constexpr const char* archive_name = "velna-logs.zip";
constexpr std::string_view folder_prefix = "velna-logs-";
constexpr const char* entry_folder = "logs/service/";
constexpr int archive_failure_status = 500;

// An error record this file made and so finalises.
class ErrorRecord {
public:
    ErrorRecord() { zip_error_init(&record); }
    // A libzip error code; a system error code goes with those codes that carry one.
    ErrorRecord(int code, int system_error) {
        zip_error_init(&record);
        zip_error_set(&record, code, system_error);
    }
    ~ErrorRecord() { zip_error_fini(&record); }
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    zip_error_t* get() { return &record; }

private:
    zip_error_t record;
};

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveDiscard>;

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFree>;

// Logs the failure and gives the error to throw.
ZipError failure(const fs::path& archive, const char* what, zip_error_t* record) {
    SPDLOG_ERROR("{}: {}", what, zip_error_text(record));
    return ZipError(archive, record, archive_failure_status);
}

// The archive's file, created exclusively and private to this process's user; removed again unless
// the archive is complete, so a failed archive leaves nothing behind.
class ArchiveFile {
public:
    explicit ArchiveFile(const fs::path& path)
        : path(path), fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    ~ArchiveFile() {
        if (fd >= 0) ::close(fd);
        if (created && !complete) ::unlink(path.c_str());
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    bool opened() const { return created; }

    // Returns the errno of a failed write or close, 0 when the archive is complete.
    int write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += static_cast<std::size_t>(written);
        }
        const int result = ::close(std::exchange(fd, -1));
        if (result != 0) return errno;
        complete = true;
        return 0;
    }

private:
    fs::path path;
    int fd;
    bool created = fd >= 0;
    bool complete = false;
};

// Opens a new archive on the memory source, one open at a time in the process. libzip 1.7 (Debian 12's)
// keeps in two function-local statics of zip_open_from_source the operations that a source must support
// to be read and to be written, and the first call of a process fills them without a lock: a second
// thread that opens meanwhile can see the first filled and the second not yet, take the memory buffer
// for one that cannot be written and refuse to truncate it ("Read-only archive"), so that the first two
// archives made at once could fail. An open costs little next to the compression that follows it.
zip_t* open_new_archive(zip_source_t* buffer, zip_error_t* error) {
    static std::mutex opening;
    const std::lock_guard lock(opening);
    return zip_open_from_source(buffer, ZIP_TRUNCATE, error);
}

// Reads back what libzip wrote into the memory source.
std::string contents_of(const fs::path& archive, zip_source_t* buffer) {
    if (zip_source_open(buffer) < 0) throw failure(archive, "Error reading zip", zip_source_error(buffer));
    std::string bytes;
    if (zip_source_seek(buffer, 0, SEEK_END) == 0) {
        const zip_int64_t size = zip_source_tell(buffer);
        if (size >= 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0) {
            bytes.resize(static_cast<std::size_t>(size));
            if (zip_source_read(buffer, bytes.data(), bytes.size()) == size) {
                zip_source_close(buffer);
                return bytes;
            }
        }
    }
    ZipError error = failure(archive, "Error reading zip", zip_source_error(buffer));
    zip_source_close(buffer);
    throw error;
}

}  // namespace

LogZipper::LogZipper(LogSettings settings)
    : level(settings.level),
      log_directory(std::move(settings.log_directory)),
      log_file_name(std::move(settings.log_file_name)) {}

fs::path LogZipper::zip_logs() const {
    const fs::path temporary = fs::temp_directory_path();
    std::string folder_name = (temporary / (std::string(folder_prefix) + "XXXXXX")).string();
    if (::mkdtemp(folder_name.data()) == nullptr) {
        throw fs::filesystem_error("Cannot create a folder for the log archive", temporary,
                                   std::error_code(errno, std::system_category()));
    }
    const fs::path folder = folder_name;
    const fs::path archive = folder / archive_name;
    try {
        zip_logs_to(archive);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return archive;
}

void LogZipper::zip_logs_to(const fs::path& archive) const {
    SPDLOG_INFO("Zipping logs to {}", archive.generic_string());
    // The archive has to hold every record up to this one.
    spdlog::default_logger()->flush();

    ArchiveFile file(archive);
    if (!file.opened()) {
        ErrorRecord record(ZIP_ER_OPEN, errno);
        throw failure(archive, "Error creating zip", record.get());
    }

    // Built in memory and only then written to the file, so the file never holds a partial archive
    // and libzip keeps no temporary file of its own beside it.
    ErrorRecord open_error;
    SourceHandle buffer(zip_source_buffer_create(nullptr, 0, 0, open_error.get()));
    if (!buffer) throw failure(archive, "Error creating zip", open_error.get());
    ArchiveHandle zip(open_new_archive(buffer.get(), open_error.get()));
    if (!zip) throw failure(archive, "Error creating zip", open_error.get());
    // The archive took over our reference; keep one to read the bytes after the close.
    zip_source_keep(buffer.get());

    const fs::path log_file = log_directory / log_file_name;
    if (fs::status(log_file).type() == fs::file_type::not_found) {
        SPDLOG_WARN("Log file does not exist: {}", log_file.generic_string());
        // An archive without the log would answer the request with nothing in it.
        throw ZipError(archive, "Log file does not exist: " + log_file.generic_string(), archive_failure_status);
    }

    SourceHandle source(zip_source_file(zip.get(), log_file.c_str(), 0, 0));
    if (!source) throw failure(archive, "Error creating zip source for log file", zip_get_error(zip.get()));
    const std::string entry = entry_folder + log_file_name;
    if (zip_file_add(zip.get(), entry.c_str(), source.get(), 0) < 0) {
        throw failure(archive, "Error adding log file to zip", zip_get_error(zip.get()));
    }
    source.release();  // the archive owns it now

    // The log file is read and compressed here; an unreadable one fails now.
    if (zip_close(zip.get()) < 0) throw failure(archive, "Error writing zip", zip_get_error(zip.get()));
    zip.release();  // closed and freed by zip_close

    if (const int error = file.write_all(contents_of(archive, buffer.get())); error != 0) {
        ErrorRecord record(ZIP_ER_WRITE, error);
        throw failure(archive, "Error writing zip", record.get());
    }
}

LogArchiveRemoval::~LogArchiveRemoval() {
    const fs::path folder = archive.parent_path();
    if (archive.filename() != archive_name || !folder.filename().string().starts_with(folder_prefix)) return;
    std::error_code error;
    fs::remove(archive, error);
    // Removes the folder only when it is empty.
    if (!error) fs::remove(folder, error);
    if (error) SPDLOG_WARN("Cannot remove the log archive {}: {}", archive.generic_string(), error.message());
}

}  // namespace vq
