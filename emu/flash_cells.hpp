#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vq::emu {

// Flash memory kept in a region of the card file. Bytes are stored inverted, so that a region nobody
// wrote (a hole of the sparse file) reads as erased 0xFF, and an erase gives the file's space back.
// Like NOR flash, programming only clears bits; only an erase sets them again.
class FlashCells {
public:
    explicit FlashCells(std::span<std::byte> storage);

    std::uint64_t size() const noexcept { return storage.size(); }
    std::byte read(std::uint64_t offset) const;
    void read(std::uint64_t offset, std::span<std::byte> destination) const;
    // Each byte becomes its old value AND the new one.
    void program(std::uint64_t offset, std::span<const std::byte> data);
    // Back to 0xFF.
    void erase(std::uint64_t offset, std::uint64_t length);
    // Exactly these values, as the factory (or a test) puts them.
    void write(std::uint64_t offset, std::span<const std::byte> data);

private:
    std::span<std::byte> storage;
};

}  // namespace vq::emu
