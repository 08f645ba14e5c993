#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>

namespace vq::emu {

// A file under a card's name that is no whole card (cut short, or blank): the message names the file,
// what is wrong with it and what to do.
class NotACardError : public std::runtime_error {
public:
    NotACardError(const std::filesystem::path& path, std::string_view what_is_wrong);
};

// An emulated card's file, mapped whole and shared, so that every process using the card sees the
// same registers, tables and flash.
class CardFile {
public:
    // Creates a new sparse file (an existing one is replaced) or opens an existing card file; a file too
    // short for a card throws NotACardError.
    static CardFile create(const std::filesystem::path& path);
    static CardFile open(const std::filesystem::path& path);

    // A new sparse file for the card `path` that does not have that name yet: it is made as
    // unfinished_path(path) (a leftover of that name is replaced) and given its name by publish() once it
    // is written whole, so that no process ever finds a card file half made, and a making cut short leaves
    // only a file that no one takes for a card.
    static CardFile create_unfinished(const std::filesystem::path& path);
    // Writes the file to disk and renames it to `path`, which it replaces. The mapping stays.
    void publish(const std::filesystem::path& path);
    // ".velna0.unfinished" for "velna0": hidden, and not "velna" and a number, so that nothing that looks
    // for card nodes takes it for one.
    static std::filesystem::path unfinished_path(const std::filesystem::path& path);
    // Removes the files of makings cut short from `folder`, in which no other process makes cards.
    static void remove_unfinished(const std::filesystem::path& folder);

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
