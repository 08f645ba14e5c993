/*
 * Walks a file from one written stretch to the next by asking lseek for data and holes, and turns
 * each stretch into a line of offset, length and hash. The file is opened read-only and closed by
 * a guard on every way out. The hashes come from std::hash, so compare results only within one run
 * of the program.
 */
#include "tests/support/written_stretches.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <system_error>
#include <utility>

namespace vq::testing {
namespace {

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // Throwing here leaves the destructor unrun, so close() never gets a negative descriptor.
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() { ::close(fd); }

    int descriptor() const noexcept { return fd; }

private:
    int fd;
};

}  // namespace

std::string written_stretches(const std::filesystem::path& file) {
    const ReadOnlyFile opened(file);
    const int fd = opened.descriptor();
    std::ostringstream stretches;
    // SEEK_DATA fails once no data follow, which ends the loop; an empty file or one that is all
    // hole gives an empty string.
    for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0; data = ::lseek(fd, data, SEEK_DATA)) {
        // The end of the file counts as a hole, so data reaching it still get an end: data from
        // 0x1000 to an end at 0x3000 give "0x1000+0x2000".
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        std::string bytes(static_cast<std::size_t>(hole - data), '\0');
        if (::pread(fd, bytes.data(), bytes.size(), data) != static_cast<ssize_t>(bytes.size())) {
            throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
        }
        stretches << std::hex << "0x" << data << "+0x" << bytes.size() << ": " << std::hash<std::string>{}(bytes)
                  << std::dec << "\n";
        data = hole;
    }
    return stretches.str();
}

}  // namespace vq::testing
