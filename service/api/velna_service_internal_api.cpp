/*
 * Carries raw register accesses, debug flows and dumps to one card, named by its serial. Apart
 * from the driver dump, each operation hands on_card a step to run on the device and returns what
 * the step yields, if anything. Register accesses also convert between one 64-bit value and a list
 * of 32-bit words: the size is checked first, and reading and writing use the same word order, so
 * that a value written with two words is put together again in the same way. The object keeps only
 * a reference to the device manager, which must outlive it.
 */
#include "service/api/velna_service_internal_api.hpp"

#include "service/api/card_access.hpp"

#include <fmt/format.h>

#include <vector>

namespace vq {
namespace {

// A register value holds two 32-bit words.
constexpr std::uint8_t max_register_words = 2;

// Must run before the words are converted: with at most two words the shifts there are by 0 or 32,
// while a third would shift a 64-bit value by 64, which is undefined.
void check_register_size(std::uint8_t size) {
    if (size > max_register_words) throw RegisterSizeError(size);
}

}  // namespace

// For a size of 3 the message reads "A register access carries 0 to 2 words, got 3".
RegisterSizeError::RegisterSizeError(std::uint8_t size)
    : VqError(fmt::format("A register access carries 0 to {} words, got {}", max_register_words, size)) {}

ErrorType RegisterSizeError::get_error_type() const { return ErrorType::RegisterError; }
std::string RegisterSizeError::get_error_title() const { return "Invalid register size"; }
int RegisterSizeError::get_status() const { return 400; }

VelnaServiceInternalApi::VelnaServiceInternalApi(DeviceManager& device_manager) : device_manager(device_manager) {}

RegisterValue VelnaServiceInternalApi::read_register(std::string serial, std::uint64_t address, std::uint8_t size) {
    check_register_size(size);
    const std::vector<std::uint32_t> words = on_card<CardOperation::read_register>(
        device_manager, serial, [&](VelnaDevice& device) { return device.get_hal().read_register(address, size); });
    std::uint64_t value = 0;
    // Each word is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
    // words 0x89ABCDEF and 0x01234567 give 0x0123456789ABCDEF; with no words the value stays 0.
    for (std::size_t i = 0; i < words.size(); ++i) value |= std::uint64_t{words[i]} << (32 * i);
    return {.value = value, .size = size};
}

void VelnaServiceInternalApi::write_register(std::string serial, std::uint64_t address, std::uint8_t size,
                                             std::uint64_t value) {
    check_register_size(size);
    std::vector<std::uint32_t> words(size);
    // The cast keeps the low 32 bits of the shifted value. 0x0000000500000007 with size 2 becomes
    // the words 7 and 5; with size 1 only the 7 is written and the upper half is dropped.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(value >> (32 * i));
    on_card<CardOperation::write_register>(device_manager, serial,
                                           [&](VelnaDevice& device) { device.get_hal().write_register(address, words); });
}

void VelnaServiceInternalApi::debug_flow_send(std::string serial, std::uint16_t flow, std::uint32_t data) {
    on_card<CardOperation::debug_flow_send>(device_manager, serial,
                                            [&](VelnaDevice& device) { device.debug_flow_send(flow, data); });
}

FlowReceiveResponse VelnaServiceInternalApi::debug_flow_recv(std::string serial, std::uint16_t flow) {
    return on_card<CardOperation::debug_flow_recv>(device_manager, serial,
                                                   [&](VelnaDevice& device) { return device.debug_flow_recv(flow); });
}

void VelnaServiceInternalApi::dump_driver(std::string) {}

RegistersDump VelnaServiceInternalApi::dump_registers(std::string serial) {
    return on_card<CardOperation::dump_registers>(device_manager, serial,
                                                  [](VelnaDevice& device) { return device.dump_registers(); });
}

RegisterGroupDump VelnaServiceInternalApi::dump_registers(std::string serial, std::string group) {
    // Uses the same CardOperation as the dump of all groups, so whatever on_card ties to the
    // operation applies to both.
    return on_card<CardOperation::dump_registers>(
        device_manager, serial, [&group](VelnaDevice& device) { return device.dump_registers(group); });
}

// Can be const although it works on the card: device_manager is a reference, and the constness of
// this object does not reach what it refers to.
BarMapping::BarDump VelnaServiceInternalApi::dump_bar(std::string serial) const {
    return on_card<CardOperation::dump_bar>(device_manager, serial,
                                            [](VelnaDevice& device) { return device.dump_bar(); });
}

}  // namespace vq
