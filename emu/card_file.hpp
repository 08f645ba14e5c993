#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace vq::emu {

// An emulated card's file, mapped whole and shared, so that every process using the card sees the
// same registers, tables and flash.
class CardFile {
public:
    // Creates a new sparse file (an existing one is replaced) or opens an existing card file.
    static CardFile create(const std::filesystem::path& path);
    static CardFile open(const std::filesystem::path& path);

    CardFile(CardFile&& other) noexcept;
    CardFile& operator=(CardFile&&) = delete;
    CardFile(const CardFile&) = delete;
    CardFile& operator=(const CardFile&) = delete;
    ~CardFile();

    std::span<std::byte> region(std::uint64_t offset, std::uint64_t length) const;
    const std::filesystem::path& path() const noexcept { return file_path; }
    // The file's own open file, through which no driver request is ever made.
    int descriptor() const noexcept { return fd; }
    bool is_same_file(dev_t device, ino_t inode) const noexcept;

private:
    CardFile(std::filesystem::path path, int fd);

    std::filesystem::path file_path;
    int fd = -1;
    std::byte* base = nullptr;
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace vq::emu
