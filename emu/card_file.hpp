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
    // replacement_path(path) (a leftover of that name is replaced), given unfinished_path(path) by
    // write_out() and its card's name by publish() once it is written whole, so that no process ever finds
    // a card file half made, and a making cut short at any point leaves only files that no one takes for a
    // card. A file that a making cut short left under unfinished_path(path) stays there until write_out()
    // replaces it: until then it is what tells the next start that the card is missing.
    static CardFile create_unfinished(const std::filesystem::path& path);
    // Writes the file's contents to disk, and then gives it its card's unfinished name, which it replaces.
    void write_out();
    // Renames the file to `path`, which it replaces, and writes the folder to disk. The mapping stays.
    void publish(const std::filesystem::path& path);
    // ".velna0.unfinished" for "velna0": hidden, and no card's name, so that nothing that looks for card
    // nodes takes it for one. A file there stands for a card whose making was cut short.
    static std::filesystem::path unfinished_path(const std::filesystem::path& path);
    // ".velna0.unfinished.new" for "velna0": where a card's unfinished file is written before it takes
    // unfinished_path's name. A file there is only ever a part of a making cut short.
    static std::filesystem::path replacement_path(const std::filesystem::path& path);
    // The card whose unfinished_path, or replacement_path, `path` is, whatever that path holds; else
    // nothing (".foo.unfinished" and ".velna01.unfinished" are no card's).
    static std::optional<std::filesystem::path> card_of_unfinished(const std::filesystem::path& path);
    static std::optional<std::filesystem::path> card_of_replacement(const std::filesystem::path& path);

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
    // The name that write_out() gives a file of create_unfinished, while it has another.
    std::filesystem::path unfinished_name;
    int fd = -1;
    std::byte* base = nullptr;
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace vq::emu
