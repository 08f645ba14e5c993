#pragma once

#include "service/hal/accessors/registers_accessor.hpp"

#include <cstdint>
#include <vector>

namespace vq::registers::internal {

// The card's register block through the driver's register requests: one request per word.
class IOCTLAccessor final : public Accessor {
public:
    // `fd` is not owned and never closed here.
    IOCTLAccessor(std::uint64_t base, std::uint64_t read_request, std::uint64_t write_request, int fd);

    std::vector<std::uint32_t> read(std::uint64_t offset, std::uint64_t count) const override;
    void write(std::uint64_t offset, const std::vector<std::uint32_t>& words) override;

private:
    std::uint64_t base;
    std::uint64_t read_request;
    std::uint64_t write_request;
    int fd;
};

}  // namespace vq::registers::internal
