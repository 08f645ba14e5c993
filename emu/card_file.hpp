#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vq::emu {

// A file under a card's name that is no whole card (cut short, blank, or no regular file at all): the
// message names the file and what is wrong with it, and what to do when `what_to_do` is given.
class NotACardError : public std::runtime_error {
public:
    NotACardError(const std::filesystem::path& path, std::string_view what_is_wrong, std::string_view what_to_do = {});

    const std::filesystem::path& path() const noexcept { return card_path; }
    const std::string& what_is_wrong() const noexcept { return wrong; }

private:
    std::filesystem::path card_path;
    std::string wrong;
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
    // Writes the file's contents to disk, before publish() gives it its name.
    void write_out();
    // Renames the file to `path`, which it replaces, and writes the folder to disk. The mapping stays.
    void publish(const std::filesystem::path& path);
    // ".velna0.unfinished" for "velna0": hidden, and no card's name, so that nothing that looks for card
    // nodes takes it for one.
    static std::filesystem::path unfinished_path(const std::filesystem::path& path);
    // The card that `entry` stood for when it is what a making cut short left (a regular file named
    // unfinished_path of a card's name), else nothing.
    static std::optional<std::filesystem::path> card_of_unfinished(const std::filesystem::directory_entry& entry);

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
