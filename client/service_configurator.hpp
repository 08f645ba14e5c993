#pragma once
// What an application calls to put streams to work on one card: pin the buffer, register the stream
// with the service, wire it to its port and, for an outgoing stream, map the card's doorbell and state
// windows; synchronise with the DOV controller; tear the streams down.
//
// A stream is named "d2h" (incoming) or "h2d" (outgoing) followed by its port, the names the service's
// stream signature uses.

#include "client/context.hpp"
#include "client/export.hpp"
#include "client/registration.hpp"
#include "client/rest_service_client.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq::stream {

// The caller's own two pointers, handed back.
struct IncomingStream {
    std::uint32_t* data = nullptr;
    std::uint32_t* pi = nullptr;
};

// The caller owns both mappings; the library never unmaps them.
struct OutgoingStream {
    std::uint32_t* data = nullptr;
    void* doorbell = nullptr;  // the port's page in the doorbell window
    void* state = nullptr;     // the port's record in the outgoing state window
    void* doorbell_mapping = nullptr;
    std::uint64_t doorbell_mapping_length = 0;
    void* state_mapping = nullptr;
    std::uint64_t state_mapping_length = 0;
};

class VELNA_EXPORT Configurator {
public:
    virtual ~Configurator();
    virtual IncomingStream setup_incoming_stream(std::uint16_t port, StreamType kind, std::uint32_t* pi,
                                                 std::uint32_t* data, std::uint64_t size, std::uint64_t packet_size,
                                                 std::uint64_t allocation_size,
                                                 std::vector<signature::SignatureEntry> signature) = 0;
    virtual OutgoingStream setup_outgoing_stream(std::uint16_t port, StreamType kind, std::uint32_t* data,
                                                 std::uint64_t size, std::uint64_t packet_size,
                                                 std::uint64_t allocation_size,
                                                 std::vector<signature::SignatureEntry> signature) = 0;
    virtual void teardown_stream(std::uint16_t port, StreamDirection direction) = 0;
    virtual void sync() = 0;
};

// Stateless between calls: every stream's state lives in the service. Packet and allocation sizes
// above 4294967295 are refused before anything is pinned. A set-up that fails after registering unmaps
// what it mapped and unregisters the stream, as far as it can, before its error passes.
class VELNA_EXPORT ServiceConfigurator : public Configurator {
public:
    // Keeps references to the client and the context, which must outlive it.
    ServiceConfigurator(ServiceClient& client, Context& context, std::string serial);

    IncomingStream setup_incoming_stream(std::uint16_t port, StreamType kind, std::uint32_t* pi, std::uint32_t* data,
                                         std::uint64_t size, std::uint64_t packet_size, std::uint64_t allocation_size,
                                         std::vector<signature::SignatureEntry> signature) override;
    OutgoingStream setup_outgoing_stream(std::uint16_t port, StreamType kind, std::uint32_t* data, std::uint64_t size,
                                         std::uint64_t packet_size, std::uint64_t allocation_size,
                                         std::vector<signature::SignatureEntry> signature) override;
    void teardown_stream(std::uint16_t port, StreamDirection direction) override;
    void sync() override;

private:
    ServiceClient& client;
    Context& context;
    std::string serial;
};

// The context must outlive the configurator; destroying this record releases the configurator first.
// Closing the node releases the pins made through it, so the last owner of the context unregisters the
// streams that the configurator set up and did not tear down before it closes the node.
struct DeviceHandlers {
    std::shared_ptr<DriverFileContext> context;
    std::shared_ptr<ServiceConfigurator> configurator;
};

// The card with this serial, or with an empty serial the only card: its device node opened and a
// configurator over the process-wide service client.
VELNA_EXPORT DeviceHandlers make_device_handlers(const std::string& serial);

}  // namespace vq::stream

namespace vq {

// Synchronises this process's streams on the card; opens and closes the card's node around the call.
VELNA_EXPORT void sync(const std::string& serial);

}  // namespace vq
