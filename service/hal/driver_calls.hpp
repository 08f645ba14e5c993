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
    // mmap(2) of a BAR window of the device node, MAP_SHARED.
    void* (*map)(std::uint64_t length, int protection, int fd, std::int64_t offset);
    // The core answering accesses to the window of `length` bytes at BAR `offset`, or none.
    std::shared_ptr<ActiveWindow> (*active_window)(int fd, std::int64_t offset, std::uint64_t length);
    // close(2) of a descriptor that driver requests were made on. Such a descriptor is closed only
    // here, never replaced (dup2): a stand-in that remembers which descriptor is which card learns
    // here that the number no longer names it.
    int (*close)(int fd);
};

// The table in force. Install a table before any request is made and never while requests run.
const DriverCalls& driver_calls() noexcept;
DriverCalls system_driver_calls() noexcept;
void install_driver_calls(const DriverCalls& calls) noexcept;

// The requests as the service makes them, through the table in force. A driver that sleeps
// interruptibly may fail a request with EINTR when a signal reaches the calling thread before the
// request is done: the request is then made again, so a signal (one the service ignores, or a stop,
// which finishes the card in progress) never fails a card's operation. Each returns what the table's
// call returned for the last attempt, with its errno.
int driver_ioctl(int fd, unsigned long request, void* argument);
void* driver_map(std::uint64_t length, int protection, int fd, std::int64_t offset);

// A process other than the service (an application of the client libraries) finds the card emulator in
// a module loaded at run time. Its one entry, under this C name, makes the emulator know the card file
// at `card_path` and fills `calls` with the table that answers for it: 0, or -1 when the file is no
// card.
inline constexpr char emulation_attach_symbol[] = "velna_emulation_attach";
using EmulationAttach = int (*)(const char* card_path, DriverCalls* calls);

}  // namespace vq::hal
