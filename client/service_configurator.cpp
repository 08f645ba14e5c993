#include "client/service_configurator.hpp"

#include "client/detail/context_streams.hpp"
#include "client/detail/device_handlers.hpp"
#include "service/memory/bar_mapping.hpp"

#include <sys/mman.h>

#include <limits>
#include <stdexcept>
#include <utility>

namespace vq::stream {
namespace {

// The doorbell window starts the BAR, one page per port; the card writes one 16-byte state record per
// port. An application reaches a port's first 8 bytes of each.
constexpr std::uint64_t doorbell_offset = 0;
constexpr std::uint64_t doorbell_page = 4096;
constexpr const BarMapping::RegionLayout& state_layout =
    BarMapping::layout_of(BarMapping::DeviceMemoryRegion::OUTGOING_STATE_REGION);
constexpr std::uint64_t state_record = state_layout.length / state_layout.entries;
constexpr std::uint64_t reachable_bytes = 8;
static_assert(state_record == 16);

std::string stream_name(std::uint16_t port, StreamDirection direction) {
    return (direction == StreamDirection::INCOMING ? "d2h" : "h2d") + std::to_string(port);
}

// The registration holds 32-bit sizes: a larger one would register a different stream.
std::uint32_t size_field(std::uint64_t size, const char* what) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(size) + " is larger than 4294967295");
    }
    return static_cast<std::uint32_t>(size);
}

// What a set-up did so far with the service and the card, undone unless the set-up completes.
class SetupUndo {
public:
    SetupUndo(ServiceClient& client, const std::string& serial, std::string name)
        : client(client), serial(serial), name(std::move(name)) {}
    SetupUndo(const SetupUndo&) = delete;
    SetupUndo& operator=(const SetupUndo&) = delete;

    void registered() { is_registered = true; }
    void mapped(void* address, std::uint64_t length) { mappings.emplace_back(address, length); }
    void complete() { done = true; }

    // Runs while the set-up's error passes: a failure here must not replace that error.
    ~SetupUndo() {
        if (done) return;
        for (const auto& [address, length] : mappings) ::munmap(address, length);
        if (!is_registered) return;
        try {
            client.unregister(serial, name);  // also unwires it
        } catch (...) {
        }
    }

private:
    ServiceClient& client;
    const std::string& serial;
    std::string name;
    bool is_registered = false;
    bool done = false;
    std::vector<std::pair<void*, std::uint64_t>> mappings;
};

// The configurator of device handlers: records in its context's list which streams it set up over the
// context's pins and which it tore down.
class HandlersConfigurator final : public ServiceConfigurator {
public:
    HandlersConfigurator(ServiceClient& client, Context& context, std::string serial,
                         std::shared_ptr<detail::ContextStreams> streams)
        : ServiceConfigurator(client, context, std::move(serial)), streams(std::move(streams)) {}

    IncomingStream setup_incoming_stream(std::uint16_t port, StreamType kind, std::uint32_t* pi, std::uint32_t* data,
                                         std::uint64_t size, std::uint64_t packet_size, std::uint64_t allocation_size,
                                         std::vector<signature::SignatureEntry> signature) override {
        const IncomingStream stream = ServiceConfigurator::setup_incoming_stream(
            port, kind, pi, data, size, packet_size, allocation_size, std::move(signature));
        streams->set_up(stream_name(port, StreamDirection::INCOMING));
        return stream;
    }

    OutgoingStream setup_outgoing_stream(std::uint16_t port, StreamType kind, std::uint32_t* data, std::uint64_t size,
                                         std::uint64_t packet_size, std::uint64_t allocation_size,
                                         std::vector<signature::SignatureEntry> signature) override {
        const OutgoingStream stream = ServiceConfigurator::setup_outgoing_stream(port, kind, data, size, packet_size,
                                                                                 allocation_size, std::move(signature));
        streams->set_up(stream_name(port, StreamDirection::OUTGOING));
        return stream;
    }

    void teardown_stream(std::uint16_t port, StreamDirection direction) override {
        ServiceConfigurator::teardown_stream(port, direction);
        streams->torn_down(stream_name(port, direction));
    }

private:
    std::shared_ptr<detail::ContextStreams> streams;
};

}  // namespace

Configurator::~Configurator() = default;

ServiceConfigurator::ServiceConfigurator(ServiceClient& client, Context& context, std::string serial)
    : client(client), context(context), serial(std::move(serial)) {}

IncomingStream ServiceConfigurator::setup_incoming_stream(std::uint16_t port, StreamType kind, std::uint32_t* pi,
                                                          std::uint32_t* data, std::uint64_t size,
                                                          std::uint64_t packet_size, std::uint64_t allocation_size,
                                                          std::vector<signature::SignatureEntry> signature) {
    StreamRegistration registration{StreamDirection::INCOMING, kind, std::move(signature),
                                    DmaRegistration{size_field(packet_size, "packet size"),
                                                    size_field(allocation_size, "allocation size"), size, {}, {}}};
    auto pinned = context.pin_buffers({{reinterpret_cast<std::uint64_t>(data), size, kind},
                                       {reinterpret_cast<std::uint64_t>(pi), sizeof *pi, kind}});
    if (pinned[1].empty()) throw std::runtime_error("pinning the pi returned no physical entries");
    // An empty list for the data goes to the service, which refuses it as an invalid DMA description.
    registration.dma.buffer = std::move(pinned[0]);
    registration.dma.pi = pinned[1].front().physical_address;

    const std::string name = stream_name(port, StreamDirection::INCOMING);
    SetupUndo undo(client, serial, name);
    client.register_stream(serial, name, registration);
    undo.registered();
    client.wire(serial, name, port);
    undo.complete();
    return IncomingStream{data, pi};
}

OutgoingStream ServiceConfigurator::setup_outgoing_stream(std::uint16_t port, StreamType kind, std::uint32_t* data,
                                                          std::uint64_t size, std::uint64_t packet_size,
                                                          std::uint64_t allocation_size,
                                                          std::vector<signature::SignatureEntry> signature) {
    StreamRegistration registration{StreamDirection::OUTGOING, kind, std::move(signature),
                                    DmaRegistration{size_field(packet_size, "packet size"),
                                                    size_field(allocation_size, "allocation size"), size, {}, {}}};
    registration.dma.buffer = std::move(context.pin_buffers({{reinterpret_cast<std::uint64_t>(data), size, kind}})[0]);

    const std::string name = stream_name(port, StreamDirection::OUTGOING);
    SetupUndo undo(client, serial, name);
    client.register_stream(serial, name, registration);
    undo.registered();
    client.wire(serial, name, port);

    OutgoingStream stream;
    stream.data = data;
    stream.doorbell_mapping_length = port * doorbell_page + reachable_bytes;
    stream.doorbell_mapping = context.mmap_bar(doorbell_offset, stream.doorbell_mapping_length, MemoryAccess::READ_WRITE);
    undo.mapped(stream.doorbell_mapping, stream.doorbell_mapping_length);
    stream.state_mapping_length = port * state_record + reachable_bytes;
    stream.state_mapping = context.mmap_bar(static_cast<std::uint64_t>(state_layout.bar_offset),
                                            stream.state_mapping_length, MemoryAccess::READ_ONLY);
    undo.complete();
    stream.doorbell = static_cast<std::byte*>(stream.doorbell_mapping) + port * doorbell_page;
    stream.state = static_cast<std::byte*>(stream.state_mapping) + port * state_record;
    return stream;
}

void ServiceConfigurator::teardown_stream(std::uint16_t port, StreamDirection direction) {
    client.unregister(serial, stream_name(port, direction));
}

void ServiceConfigurator::sync() { client.sync(serial); }

namespace detail {

DeviceHandlers device_handlers_over(std::unique_ptr<DriverFileContext> context, ServiceClient& client,
                                    std::string serial) {
    auto streams = std::make_shared<ContextStreams>(client, serial);
    // Whoever drops the context last (the handlers, or a copy the application kept) closes the node and
    // with it the pins: the streams still set up over them go first. Only this context's streams: the
    // process may hold other handlers on the card (vq::sync opens its own), whose pins stay.
    std::shared_ptr<DriverFileContext> shared(context.release(), [streams](DriverFileContext* closing) {
        streams->unregister_all();
        delete closing;
    });
    auto configurator = std::make_shared<HandlersConfigurator>(client, *shared, std::move(serial), std::move(streams));
    return DeviceHandlers{std::move(shared), std::move(configurator)};
}

}  // namespace detail

DeviceHandlers make_device_handlers(const std::string& serial) {
    const DeviceInfo device = resolve_device(serial);
    auto context = std::make_unique<DriverFileContext>(static_cast<std::uint64_t>(device.device_index));
    return detail::device_handlers_over(std::move(context), get_service_client(), device.serial);
}

}  // namespace vq::stream

namespace vq {

void sync(const std::string& serial) { stream::make_device_handlers(serial).configurator->sync(); }

}  // namespace vq
