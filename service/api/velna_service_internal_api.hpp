#pragma once
// The service object behind the developer interface (Unix socket only): raw register access, the
// register-driven debug flows and the register and descriptor dumps of one card. Only the debug flows
// take the card's lock; raw register access and the dumps run beside any locked sequence on the card.

#include "service/api/service_interfaces.hpp"
#include "service/device/device_manager.hpp"

#include <cstdint>
#include <string>

namespace vq {

// A register access of more words than a register value carries (two), refused before the card is
// looked up: the caller's fault, answered 400.
class RegisterSizeError : public VqError {
public:
    explicit RegisterSizeError(std::uint8_t size);
    ErrorType get_error_type() const override;
    std::string get_error_title() const override;
    int get_status() const override;
};

class VelnaServiceInternalApi : public DevService {
public:
    explicit VelnaServiceInternalApi(DeviceManager& device_manager);
    VelnaServiceInternalApi(const VelnaServiceInternalApi&) = delete;
    VelnaServiceInternalApi& operator=(const VelnaServiceInternalApi&) = delete;

    // `size` words from `address` on, word 0 in the low half of the value; 0 reads nothing and answers
    // 0. RegisterSizeError for a size above 2.
    RegisterValue read_register(std::string serial, std::uint64_t address, std::uint8_t size) override;
    // The low `size` words of `value`, word 0 at `address`, in order; 0 writes nothing. RegisterSizeError
    // for a size above 2. A refused word leaves the words before it written.
    void write_register(std::string serial, std::uint64_t address, std::uint8_t size,
                        std::uint64_t value) override;
    void debug_flow_send(std::string serial, std::uint16_t flow, std::uint32_t data) override;
    FlowReceiveResponse debug_flow_recv(std::string serial, std::uint16_t flow) override;
    // Does nothing, for any serial.
    void dump_driver(std::string serial) override;
    RegistersDump dump_registers(std::string serial) override;
    // std::runtime_error "Unknown register group: " and the name for a group the card does not have.
    RegisterGroupDump dump_registers(std::string serial, std::string group) override;
    BarMapping::BarDump dump_bar(std::string serial) const override;

private:
    DeviceManager& device_manager;
};

}  // namespace vq
