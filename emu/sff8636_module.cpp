#include "emu/sff8636_module.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace vq::emu {
namespace {

constexpr std::uint8_t page_select = 127;
constexpr std::uint8_t upper_start = 128;

// Where each page's upper half sits in the module's memory.
constexpr std::size_t page_00_offset = 128;
constexpr std::size_t page_03_offset = 256;

bool supported_page(std::uint8_t page) { return page == 0x00 || page == 0x03; }

// Host-writable bytes: the lower memory controls (transmitter disable to the masks) and page
// select; page 03h's equalisation, amplitude, squelch and output controls and masks. Page 00h is
// read-only.
bool writable(std::uint8_t page, std::uint8_t address) {
    if (address < upper_start) return (address >= 86 && address <= 106) || address == page_select;
    return page == 0x03 && address >= 234 && address <= 251;
}

// Factory contents, named by their byte addresses.
struct Factory {
    std::array<std::uint8_t, 128> lower{};
    std::array<std::uint8_t, 128> page_00{};  // bytes 128-255
    std::array<std::uint8_t, 128> page_03{};

    void text(std::uint8_t address, std::string_view value, std::size_t length) {
        // Fields are padded with blanks, as SFF-8636 asks.
        for (std::size_t i = 0; i < length; ++i) {
            page_00[address - upper_start + i] = static_cast<std::uint8_t>(i < value.size() ? value[i] : ' ');
        }
    }
    void u16(std::array<std::uint8_t, 128>& half, std::size_t at, std::uint16_t value) {
        half[at] = static_cast<std::uint8_t>(value >> 8);
        half[at + 1] = static_cast<std::uint8_t>(value);
    }
    // Check codes: the low 8 bits of the sum of the bytes they cover.
    std::uint8_t sum(std::size_t first, std::size_t last) const {
        const auto from = page_00.begin() + static_cast<std::ptrdiff_t>(first - upper_start);
        const auto to = page_00.begin() + static_cast<std::ptrdiff_t>(last - upper_start + 1);
        return static_cast<std::uint8_t>(std::accumulate(from, to, 0u));
    }
};

}  // namespace

Sff8636Module::Sff8636Module(std::span<std::byte> memory) : memory(memory) {
    if (memory.size() < memory_size) throw std::invalid_argument("SFF-8636 module memory too small");
}

void Sff8636Module::restore_factory(unsigned cage) {
    Factory f;
    // Lower memory.
    f.lower[0] = 0x11;  // QSFP28
    f.lower[1] = 0x08;  // revision compliance
    f.lower[2] = 0x00;  // paged memory, data ready
    // Temperature 25.5 C / 30.25 C; supply 3.3000 V / 3.2700 V; receive power per lane on both sides
    // of the -7 dBm detection threshold (1996 and 1995 tenths of a microwatt).
    f.u16(f.lower, 22, cage == 0 ? 0x1980 : 0x1E40);
    f.u16(f.lower, 26, cage == 0 ? 33000 : 32700);
    const std::array<std::uint16_t, 4> rx_power = cage == 0 ? std::array<std::uint16_t, 4>{1996, 1995, 0, 5000}
                                                            : std::array<std::uint16_t, 4>{4000, 0, 2500, 1996};
    for (std::size_t lane = 0; lane < 4; ++lane) f.u16(f.lower, 34 + 2 * lane, rx_power[lane]);
    f.lower[98] = 0xFF;  // CDR on
    f.lower[page_select] = 0x00;

    // Upper page 00h.
    f.page_00[128 - 128] = 0x11;  // identifier
    f.page_00[129 - 128] = 0xCC;  // power class 4, CDR in both directions
    f.page_00[130 - 128] = 0x07;  // LC connector
    f.page_00[131 - 128] = 0x80;  // extended compliance codes follow
    f.page_00[139 - 128] = 0x06;  // 64B/66B
    f.page_00[140 - 128] = 0xFF;  // rate above 25.4 GBd
    f.page_00[142 - 128] = 10;    // 10 km single mode
    f.page_00[147 - 128] = 0x40;  // 1310 nm DFB
    f.text(148, "EMU PHOTONICS", 16);
    f.page_00[164 - 128] = 0x00;
    f.page_00[165 - 128] = 'E';  // organisationally unique identifier
    f.page_00[166 - 128] = 'M';
    f.page_00[167 - 128] = 'U';
    f.text(168, "EQ28-LR4-10", 16);
    f.text(184, "A0", 2);
    f.u16(f.page_00, 186 - 128, 26200);  // wavelength 1310 nm in 1/20 nm
    f.u16(f.page_00, 188 - 128, 200);    // tolerance 10 nm
    f.page_00[190 - 128] = 70;           // maximum case temperature
    f.page_00[191 - 128] = f.sum(128, 190);
    f.page_00[193 - 128] = 0x0C;  // options: squelch and transmitter disable implemented
    f.page_00[195 - 128] = 0x04;  // page 03h implemented
    f.text(196, cage == 0 ? "EQ2405170001" : "EQ2405170002", 16);
    f.text(212, "240517", 8);
    f.page_00[220 - 128] = 0x0C;  // average power, received power measured
    f.page_00[221 - 128] = 0x10;
    f.page_00[223 - 128] = f.sum(192, 222);

    std::lock_guard lock(mutex);
    std::memcpy(memory.data(), f.lower.data(), 128);
    std::memcpy(memory.data() + page_00_offset, f.page_00.data(), 128);
    std::memcpy(memory.data() + page_03_offset, f.page_03.data(), 128);
}

std::byte* Sff8636Module::cell(std::uint8_t page, std::uint8_t address) const {
    if (address < upper_start) return memory.data() + address;
    return memory.data() + (page == 0x03 ? page_03_offset : page_00_offset) + (address - upper_start);
}

std::uint8_t Sff8636Module::load(std::uint8_t address) const {
    return static_cast<std::uint8_t>(*cell(static_cast<std::uint8_t>(*cell(0, page_select)), address));
}

void Sff8636Module::store(std::uint8_t address, std::uint8_t value) {
    const auto page = static_cast<std::uint8_t>(*cell(0, page_select));
    if (!writable(page, address)) return;
    // An unsupported page is not selected: the module stays on the page it has.
    if (address == page_select && !supported_page(value)) return;
    *cell(page, address) = static_cast<std::byte>(value);
}

bool Sff8636Module::on_address(std::uint8_t address, bool read) {
    std::lock_guard lock(mutex);
    if (!present || address != bus_address) return false;
    if (busy_for_ever) return false;
    if (committing_since) {
        // Another clock than the one the commit began on was installed since (a test changing between
        // real and virtual time): the two cannot be compared, and the write is long done by now.
        hal::Clock& clock = hal::clock();
        if (&clock == committing_clock && clock.now() - *committing_since < write_cycle) return false;
        committing_since.reset();
    }
    if (read && nack_read_address) return false;
    addressed = true;
    writing = !read;
    pointer_set = false;
    return true;
}

bool Sff8636Module::on_write(std::uint8_t byte) {
    std::lock_guard lock(mutex);
    if (!addressed || !writing || nack_writes) return false;
    if (!pointer_set) {
        pointer = byte;
        pointer_set = true;
        return true;
    }
    store(pointer, byte);
    pointer = static_cast<std::uint8_t>(pointer + 1);
    stored_data = true;
    return true;
}

std::uint8_t Sff8636Module::on_read() {
    std::lock_guard lock(mutex);
    const std::uint8_t value = load(pointer);
    pointer = static_cast<std::uint8_t>(pointer + 1);
    return value;
}

void Sff8636Module::on_stop() {
    std::lock_guard lock(mutex);
    if (addressed && stored_data) {
        // The write is committed now; until it is, the module does not answer its address.
        if (stays_busy) {
            busy_for_ever = true;
        } else {
            committing_clock = &hal::clock();
            committing_since = committing_clock->now();
        }
    }
    addressed = false;
    writing = false;
    stored_data = false;
}

void Sff8636Module::set_present(bool on) {
    std::lock_guard lock(mutex);
    present = on;
}

void Sff8636Module::set_write_cycle(hal::Clock::duration length) {
    std::lock_guard lock(mutex);
    write_cycle = length;
}

void Sff8636Module::set_stays_busy(bool on) {
    std::lock_guard lock(mutex);
    stays_busy = on;
    if (!on) busy_for_ever = false;
}

void Sff8636Module::set_nack_read_address(bool on) {
    std::lock_guard lock(mutex);
    nack_read_address = on;
}

void Sff8636Module::set_nack_writes(bool on) {
    std::lock_guard lock(mutex);
    nack_writes = on;
}

std::uint8_t Sff8636Module::peek(std::uint8_t page, std::uint8_t address) const {
    std::lock_guard lock(mutex);
    return static_cast<std::uint8_t>(*cell(page, address));
}

void Sff8636Module::poke(std::uint8_t page, std::uint8_t address, std::uint8_t value) {
    std::lock_guard lock(mutex);
    *cell(page, address) = static_cast<std::byte>(value);
}

std::uint8_t Sff8636Module::selected_page() const {
    std::lock_guard lock(mutex);
    return static_cast<std::uint8_t>(*cell(0, page_select));
}

std::vector<std::uint8_t> Sff8636Module::image() const {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> copy(memory_size);
    std::memcpy(copy.data(), memory.data(), memory_size);
    return copy;
}

}  // namespace vq::emu
