#include "emu/card_file.hpp"

#include "emu/card_layout.hpp"
#include "service/hal/card_nodes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vq::emu {
namespace {

constexpr std::string_view hidden_prefix = ".";
constexpr std::string_view unfinished_suffix = ".unfinished";
constexpr std::string_view replacement_suffix = ".unfinished.new";

// The service and client processes of its user map it; other users may read it, never write it.
constexpr mode_t card_file_mode = 0644;

// Throws the error of the call that just failed; `to_close`, when given, is closed first, and its close
// does not change the error reported.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int to_close = -1) {
    const int error = errno;
    if (to_close >= 0) ::close(to_close);
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// `fd`, a new card file's, made as long as a card; closed and thrown for when it cannot be.
int sized(int fd, const std::filesystem::path& path) {
    if (fd < 0) fail("cannot create emulated card", path);
    if (::ftruncate(fd, static_cast<off_t>(layout::file_size)) != 0) fail("cannot size emulated card", path, fd);
    return fd;
}

// The card whose hidden name with `suffix` `path` is: only a card's name between the two, so that a
// stray ".foo.unfinished" stands for no card.
std::optional<std::filesystem::path> card_hidden_as(const std::filesystem::path& path, std::string_view suffix) {
    const std::string name = path.filename().string();
    if (name.size() <= hidden_prefix.size() + suffix.size() || !name.starts_with(hidden_prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string card = name.substr(hidden_prefix.size(), name.size() - hidden_prefix.size() - suffix.size());
    if (!hal::card_node_index(card)) return std::nullopt;
    return path.parent_path() / card;
}

}  // namespace

NotACardError::NotACardError(const std::filesystem::path& path, std::string_view what_is_wrong,
                             std::string_view what_to_do)
    : std::runtime_error(what_to_do.empty()
                             ? fmt::format("{} is not an emulated card: {}", path.string(), what_is_wrong)
                             : fmt::format("{} is not an emulated card: {}; {}", path.string(), what_is_wrong,
                                           what_to_do)),
      card_path(path),
      wrong(what_is_wrong) {}

CardFile CardFile::create(const std::filesystem::path& path) {
    return CardFile(path, sized(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, card_file_mode), path));
}

CardFile CardFile::create_unfinished(const std::filesystem::path& path) {
    const std::filesystem::path replacement = replacement_path(path);
    // What a making cut short left there is of no use. It is never written into: whatever still maps it
    // keeps what it maps.
    if (::unlink(replacement.c_str()) != 0 && errno != ENOENT) fail("cannot remove", replacement);
    const int fd = ::open(replacement.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, card_file_mode);
    CardFile file(replacement, sized(fd, replacement));
    file.unfinished_name = unfinished_path(path);
    return file;
}

void CardFile::write_out() {
    // The contents reach the disk before the file takes a name that a start acts on, and the name
    // before publish() returns: after a power loss the folder holds the whole card, or the file that
    // says it is missing.
    if (::fsync(fd) != 0) fail("cannot write emulated card", file_path);
    if (unfinished_name.empty()) return;
    // One rename: the unfinished file of a making cut short before stays until this one takes its place,
    // so that at no moment does nothing in the folder stand for the card.
    if (::rename(file_path.c_str(), unfinished_name.c_str()) != 0) {
        fail("cannot rename " + file_path.string() + " to", unfinished_name);
    }
    file_path = std::exchange(unfinished_name, {});
}

void CardFile::publish(const std::filesystem::path& path) {
    if (::rename(file_path.c_str(), path.c_str()) != 0) fail("cannot rename " + file_path.string() + " to", path);
    file_path = path;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) fail("cannot open", folder);
    if (::fsync(folder_fd) != 0) fail("cannot write", folder, folder_fd);
    ::close(folder_fd);
}

std::filesystem::path CardFile::unfinished_path(const std::filesystem::path& path) {
    return path.parent_path() /
           (std::string(hidden_prefix) + path.filename().string() + std::string(unfinished_suffix));
}

std::filesystem::path CardFile::replacement_path(const std::filesystem::path& path) {
    return path.parent_path() /
           (std::string(hidden_prefix) + path.filename().string() + std::string(replacement_suffix));
}

std::optional<std::filesystem::path> CardFile::card_of_unfinished(const std::filesystem::path& path) {
    return card_hidden_as(path, unfinished_suffix);
}

std::optional<std::filesystem::path> CardFile::card_of_replacement(const std::filesystem::path& path) {
    return card_hidden_as(path, replacement_suffix);
}

CardFile CardFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("cannot open emulated card", path);
    struct stat status {};
    if (::fstat(fd, &status) != 0) fail("cannot look at emulated card", path, fd);
    if (static_cast<std::uint64_t>(status.st_size) < layout::file_size) {
        ::close(fd);
        throw NotACardError(path, fmt::format("it holds {} bytes, a card {}", status.st_size, layout::file_size));
    }
    // A name checked by the caller could have been swapped for something else meanwhile.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw NotACardError(path, "it is no regular file, and a card is one");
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
      unfinished_name(std::move(other.unfinished_name)),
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
