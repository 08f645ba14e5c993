#include "service/api/dump_json.hpp"

#include "service/api/json/writer.hpp"
#include "service/api/application_errors.hpp"

#include <cstddef>
#include <utility>

namespace vq {
namespace {

// An all-zero descriptor dump is just under 1 MB of text; set aside room for one with larger numbers,
// so that the text is not moved while it grows.
constexpr std::size_t bar_dump_capacity = std::size_t{5} << 18;  // 1.25 MiB

template <class T>
JsonReturnable write(const T& value, std::size_t capacity = 0) {
    std::string text;
    text.reserve(capacity);
    json::write_json(value, text);
    return JsonReturnable(std::move(text));
}

}  // namespace

JsonReturnable to_json(const RegistersDump& dump) { return write(dump); }

JsonReturnable to_json(const RegisterGroupDump& group) { return write(group); }

JsonReturnable to_json(const BarMapping::BarDump& dump) { return write(dump, bar_dump_capacity); }

JsonReturnable to_json(const BarMapping::BarDump& dump, BarMapping::DeviceMemoryRegion region) {
    using enum BarMapping::DeviceMemoryRegion;
    switch (region) {
        case INCOMING_REGION: return write(dump.incoming_dump);
        case OUTGOING_REGION: return write(dump.outgoing_dump);
        case DMA_WRITE_REGION: return write(dump.dma_write_dump);
        case DMA_READ_REGION: return write(dump.dma_read_dump);
        case OUTGOING_STATE_REGION: return write(dump.outgoing_state_dump);
        case INCOMING_PI_ADDRESS_REGION: return write(dump.incoming_pi_address_dump);
        case INCOMING_PI_DESCRIPTOR_MEMORY: return write(dump.incoming_pi_dump);
    }
    throw UnknownRegionError();
}

}  // namespace vq
