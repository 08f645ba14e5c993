#pragma once
// The one door to the card's kernel driver. Every driver request of the service goes through this
// table; it holds the system calls unless a stand-in for the driver (the card emulator) installs its
// own, which then answers for the files it knows and passes every other descriptor to the system.

#include <cstdint>
#include <memory>

namespace vq::hal {

// A core behind a mapped BAR window that reacts to every 32-bit access, in order. Mapped windows of a
// real card are plain memory to the CPU; only a stand-in for the card attaches one of these.
class ActiveWindow {
public:
    virtual ~ActiveWindow() = default;
    virtual std::uint32_t load32(std::uint64_t offset) = 0;
    virtual void store32(std::uint64_t offset, std::uint32_t value) = 0;
};

struct DriverCalls {
    // ioctl(2) on the device node: the register requests and the pin request.
    int (*ioctl)(int fd, unsigned long request, void* argument);
    // The core answering accesses to the window of `length` bytes at BAR `offset`, or none.
    std::shared_ptr<ActiveWindow> (*active_window)(int fd, std::int64_t offset, std::uint64_t length);
};

// The table in force. Install a table before any request is made and never while requests run.
const DriverCalls& driver_calls() noexcept;
DriverCalls system_driver_calls() noexcept;
void install_driver_calls(const DriverCalls& calls) noexcept;

// A process other than the service (an application of the client libraries) finds the card emulator in
// a module loaded at run time. Its one entry, under this C name, makes the emulator know the card file
// at `card_path` and fills `calls` with the table that answers for it: 0, or -1 when the file is no
// card.
inline constexpr char emulation_attach_symbol[] = "velna_emulation_attach";
using EmulationAttach = int (*)(const char* card_path, DriverCalls* calls);

}  // namespace vq::hal
