#pragma once
// The library's client of velna-service: HTTP/1.1 requests on the service's Unix socket, with every
// error answer turned into one of the library's errors.

#include "client/export.hpp"
#include "client/registration.hpp"
#include "client/stream_errors.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vq::stream {

// One card as the service's information route reports it.
struct DeviceInfo {
    std::string serial;
    std::int32_t device_index = 0;
};

class VELNA_EXPORT ServiceClient {
public:
    virtual ~ServiceClient();

    virtual std::vector<DeviceInfo> get_info() = 0;
    // The wired streams of the card: stream name to port.
    virtual std::unordered_map<std::string, std::uint16_t> query_wiring(const std::string& serial) = 0;
    virtual void register_stream(const std::string& serial, const std::string& name,
                                 const StreamRegistration& registration) = 0;
    virtual void unregister(const std::string& serial, const std::string& name) = 0;
    virtual void wire(const std::string& serial, const std::string& name, std::uint16_t port) = 0;
    // Synchronises every stream this process registered on the card with the DOV controller.
    virtual void sync(const std::string& serial) = 0;
    virtual void register_all(const std::string& serial,
                              const std::unordered_map<std::string, StreamRegistration>& registrations) = 0;
    virtual void unregister_all(const std::string& serial, std::span<const std::string> names) = 0;
};

// Each request opens a connection of its own on the calling thread's HTTP client and waits for the
// answer up to 330 s in all, 30 s longer than the service's longest synchronisation, so that a
// synchronisation that times out on the service's side reaches the caller as the service's own error.
// The object itself holds nothing.
class VELNA_EXPORT RestServiceClient : public ServiceClient {
public:
    std::vector<DeviceInfo> get_info() override;
    std::unordered_map<std::string, std::uint16_t> query_wiring(const std::string& serial) override;
    void register_stream(const std::string& serial, const std::string& name,
                         const StreamRegistration& registration) override;
    void unregister(const std::string& serial, const std::string& name) override;
    void wire(const std::string& serial, const std::string& name, std::uint16_t port) override;
    void sync(const std::string& serial) override;
    void register_all(const std::string& serial,
                      const std::unordered_map<std::string, StreamRegistration>& registrations) override;
    void unregister_all(const std::string& serial, std::span<const std::string> names) override;
};

// The process-wide client, made on the first call.
VELNA_EXPORT ServiceClient& get_service_client();

// The card with this serial (exact match), or with an empty serial the only card there is. Reads that
// card's information alone, so another card's long operation (an FPGA update) does not hold it up.
VELNA_EXPORT DeviceInfo resolve_device(const std::string& serial);

namespace detail {

// The kind of request; only SYNC changes how an answer is read.
enum class Action {
    QUERY = 0,
    REGISTER = 1,
    UNREGISTER = 2,
    WIRE = 3,
    SYNC = 4,
};

// Returns for a 2xx status; otherwise throws the library's error for the answer.
VELNA_EXPORT void throw_for_status(std::int32_t status, const std::string& body, Action action);

}  // namespace detail
}  // namespace vq::stream
