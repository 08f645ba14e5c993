#include "service/hal/flash/flash_programmer.hpp"

#include "service/hal/bitfile.hpp"
#include "service/hal/bitfile_error.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <span>
#include <spanstream>

namespace vq::hal {
namespace {

// A bitstream opens with at least 64 bytes of 0xFF padding, a bus-width pattern and then the sync
// word at bytes 80 to 83; the first chunk must hold all of it.
constexpr std::uint64_t padding_bytes = 64;
constexpr std::uint64_t sync_word_at = 80;
constexpr std::array<std::byte, 4> sync_word{std::byte{0xAA}, std::byte{0x99}, std::byte{0x55}, std::byte{0x66}};
constexpr std::uint64_t smallest_first_chunk = sync_word_at + sync_word.size();

// Reboot word: the delay in milliseconds in bits 31..2, bit 0 set to boot the failsafe image.
constexpr std::uint32_t reboot_delay_mask = ~std::uint32_t{3};
constexpr std::uint32_t reboot_failsafe = 1;

// Reads the caller's bytes in place.
std::ispanstream image_stream(std::span<const std::byte> image) {
    return std::ispanstream(std::span<const char>(reinterpret_cast<const char*>(image.data()), image.size()));
}

unsigned byte_value(std::byte b) { return std::to_integer<unsigned>(b); }

// The opening that every bitstream has, in its first `opening.size()` bytes.
void check_bitstream_opening(std::span<const std::byte> opening) {
    if (opening.size() < smallest_first_chunk) throw BitfileError("Data is too small to contain a valid FPGA image");
    if (!std::ranges::all_of(opening.first(padding_bytes), [](std::byte b) { return b == std::byte{0xFF}; })) {
        // The text has always said 32; the check covers 64 bytes.
        throw BitfileError("Invalid FPGA image. The bit stream should start with 32 x 0xFF");
    }
    const auto found = opening.subspan(sync_word_at, sync_word.size());
    if (!std::ranges::equal(found, sync_word)) {
        throw BitfileError(fmt::format("Could not find sync word 0xAA995566, instead found {:02x}{:02x}{:02x}{:02x}",
                                       byte_value(found[0]), byte_value(found[1]), byte_value(found[2]),
                                       byte_value(found[3])));
    }
}

}  // namespace

std::uint64_t check_fpga_image(std::span<const std::byte> image) {
    auto stream = image_stream(image);
    const std::uint32_t declared_length = validate_xilinx_bitfile(stream);
    const auto bitstream_start = static_cast<std::uint64_t>(stream.tellg());
    const std::uint64_t bitstream_length = image.size() - bitstream_start;

    // The header says how long the bitstream is: an interrupted download (or anything glued to the
    // end) would otherwise be written as the card's image, and the FPGA could not start from it.
    if (bitstream_length != declared_length) {
        throw BitfileError(fmt::format("The bit stream holds {} bytes, but the file's header declares {} bytes",
                                       bitstream_length, declared_length));
    }
    // An image without data, or with a bitstream that cannot be one, is refused here rather than when
    // its first chunk is written, while every flash still holds its image.
    check_bitstream_opening(image.subspan(bitstream_start, std::min(bitstream_length, smallest_first_chunk)));
    return bitstream_length;
}

FlashProgrammer::FlashProgrammer(bmc::BMC& bmc, qspi::QSPI& qspi)
    : bmc(bmc), qspi(qspi), flash_info(qspi.read_flash_info()) {
    clear_buffers();
    reset_state();
}

void FlashProgrammer::program(std::span<const std::byte> image, bool primary) {
    clear_buffers();
    select_image(primary, "failsafe");
    reset_state();

    SPDLOG_INFO("{}Validating FPGA image format...", log_prefix);
    auto stream = image_stream(image);
    check_image(stream, image);

    SPDLOG_INFO("{}Erasing flash...", log_prefix);
    qspi.erase_flash(flash_info);
    SPDLOG_DEBUG("{}Flash erased successfully", log_prefix);

    SPDLOG_INFO("{}Writing image from file to flash", log_prefix);
    begin_progress(image.size());
    std::uint64_t written = 0;
    while (const std::uint64_t length = read_chunk(stream)) {
        written += process_buffer(length);
        update_progress(false, written);
    }
    update_progress(true, written);
    SPDLOG_INFO("{}Image written to flash successfully", log_prefix);
}

void FlashProgrammer::verify(std::span<const std::byte> image, bool primary) {
    clear_buffers();
    select_image(primary, "failsafe");
    reset_state();

    SPDLOG_INFO("{}Validating FPGA image format", log_prefix);
    auto stream = image_stream(image);
    const std::uint64_t bitstream_length = check_image(stream, image);

    begin_progress(image.size());
    std::uint64_t verified = 0;
    while (verified < bitstream_length) {
        const std::uint64_t length = read_chunk(stream);
        if (length == 0) {
            SPDLOG_TRACE("{}End of stream", log_prefix);
            throw BitfileError(fmt::format("Verification failed, file size mismatch. Expected {} bytes, got {} bytes",
                                           bitstream_length, verified));
        }
        verified += verify_buffer(length);
        update_progress(false, verified);
    }
    update_progress(true, verified);
    SPDLOG_INFO("{}Image verified successfully", log_prefix);
}

void FlashProgrammer::reset_fpga(std::uint32_t delay, bool primary) const {
    select_image(primary, "secondary");
    SPDLOG_INFO("{}Resetting FPGA...", log_prefix);
    // The FPGA reads its image with 3-byte addresses from the start of the flash.
    qspi.execute_command(qspi::MicronCommands::WriteExtendedAddressRegister, 0);
    const std::uint32_t word = (delay & reboot_delay_mask) | (primary ? 0 : reboot_failsafe);
    bmc.reboot_fpga(static_cast<int>(word));
}

void FlashProgrammer::reset_state() { current_address = flash_info.start_address; }

std::uint64_t FlashProgrammer::process_buffer(std::uint64_t length) {
    const std::uint32_t written = qspi.write_flash(current_address, write_buffer.data(), length);
    current_address += written;
    return written;
}

std::uint64_t FlashProgrammer::verify_buffer(std::uint64_t length) {
    const std::uint32_t read = qspi.read_flash(current_address, read_buffer.data(), length);
    const auto expected = std::span(write_buffer).first(length);
    const auto [differs, found] = std::ranges::mismatch(expected, std::span(read_buffer).first(length));
    if (differs != expected.end()) {
        const auto address = current_address + static_cast<std::uint32_t>(differs - expected.begin());
        SPDLOG_ERROR("{}Verification mismatch at offset 0x{:08X}. Expected: 0x{:02X}, Found: 0x{:02X}", log_prefix,
                     address, byte_value(*differs), byte_value(*found));
        throw BitfileError(fmt::format("Verification failed at address 0x{:08X}", address));
    }
    current_address += read;
    return read;
}

void FlashProgrammer::validate_first_read(std::uint64_t length) const {
    check_bitstream_opening(std::span(write_buffer).first(length));
}

void FlashProgrammer::begin_progress(std::uint64_t total) {
    bytes_to_process = total;
    last_printed_percentage = -1;
    SPDLOG_TRACE("{}Starting to process flash of size: {}", log_prefix, total);
}

void FlashProgrammer::update_progress(bool completed, std::uint64_t processed) {
    // The total counts the header and the processed bytes do not, so a finished run usually ends at 99%.
    const int percentage = bytes_to_process == 0 ? 100
                                                 : static_cast<int>(static_cast<float>(processed) /
                                                                    static_cast<float>(bytes_to_process) * 100.0f);
    if (!completed && percentage == last_printed_percentage) return;
    last_printed_percentage = percentage;
    SPDLOG_TRACE("{}Processing flash: {}% ({}/{}) {}", log_prefix, percentage, processed, bytes_to_process,
                 completed ? "Completed!" : "");
}

void FlashProgrammer::select_image(bool primary, const char* failsafe_name) const {
    if (primary) {
        SPDLOG_DEBUG("{}Choosing primary flash", log_prefix);
        bmc.set_primary_flash();
    } else {
        SPDLOG_DEBUG("{}Choosing {} flash", log_prefix, failsafe_name);
        bmc.set_failsafe_flash();
    }
}

void FlashProgrammer::clear_buffers() {
    write_buffer.assign(flash_info.page_size, std::byte{0});
    read_buffer.assign(flash_info.page_size, std::byte{0});
}

std::uint64_t FlashProgrammer::check_image(std::istream& stream, std::span<const std::byte> image) const {
    const std::uint64_t bitstream_length = check_fpga_image(image);
    stream.seekg(static_cast<std::streamoff>(image.size() - bitstream_length));

    // A longer bitstream would run past the end of the flash, where addresses wrap to its start.
    const std::uint64_t capacity = flash_info.image_capacity();
    if (bitstream_length > capacity) {
        throw ImageTooLargeError(fmt::format("The bit stream of {} bytes does not fit in the flash of {} bytes",
                                             bitstream_length, capacity));
    }
    return bitstream_length;
}

std::uint64_t FlashProgrammer::read_chunk(std::istream& stream) {
    stream.read(reinterpret_cast<char*>(write_buffer.data()), static_cast<std::streamsize>(write_buffer.size()));
    return static_cast<std::uint64_t>(stream.gcount());
}

}  // namespace vq::hal
