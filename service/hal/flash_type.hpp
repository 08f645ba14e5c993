#pragma once

#include <boost/describe/enum.hpp>

#include <cstdint>

namespace vq {

// Which of the QSPI flash's two FPGA images an update, verification or reset acts on. The card's
// operations take any value other than Primary as the failsafe image.
enum class FlashType : std::uint32_t {
    Primary = 0,
    Failsafe = 1,
};
BOOST_DESCRIBE_ENUM(FlashType, Primary, Failsafe)

}  // namespace vq
