#include "emu/card_file.hpp"

#include "emu/card_layout.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vq::emu {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

CardFile CardFile::create(const std::filesystem::path& path) {
    // The service and client processes of its user map it; other users may read it, never write it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create emulated card", path);
    if (::ftruncate(fd, static_cast<off_t>(layout::file_size)) != 0) {
        ::close(fd);
        fail("cannot size emulated card", path);
    }
    return CardFile(path, fd);
}

CardFile CardFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("cannot open emulated card", path);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < layout::file_size) {
        ::close(fd);
        throw std::runtime_error("not an emulated card: " + path.string());
    }
    return CardFile(path, fd);
}

CardFile::CardFile(std::filesystem::path path, int fd) : file_path(std::move(path)), fd(fd), size(layout::file_size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct stat status {};
    if (mapped == MAP_FAILED || ::fstat(fd, &status) != 0) {
        ::close(fd);
        fail("cannot map emulated card", file_path);
    }
    base = static_cast<std::byte*>(mapped);
    device = status.st_dev;
    inode = status.st_ino;
}

CardFile::CardFile(CardFile&& other) noexcept
    : file_path(std::move(other.file_path)),
      fd(std::exchange(other.fd, -1)),
      base(std::exchange(other.base, nullptr)),
      size(std::exchange(other.size, 0)),
      device(other.device),
      inode(other.inode) {}

CardFile::~CardFile() {
    if (base != nullptr) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
}

std::span<std::byte> CardFile::region(std::uint64_t offset, std::uint64_t length) const {
    if (offset > size || length > size - offset) throw std::out_of_range("region outside the emulated card file");
    return {base + offset, length};
}

bool CardFile::is_same_file(dev_t other_device, ino_t other_inode) const noexcept {
    return device == other_device && inode == other_inode;
}

}  // namespace vq::emu
