#pragma once

#include <cstdint>

namespace vq::emu {

// The closes of this process's descriptors that went through the driver calls, counted per descriptor
// number. The service and the client libraries close every descriptor they made driver requests on
// there, and never replace one (dup2), so a descriptor whose count has not moved since a stamp of it
// was taken still names what it named then. Process-wide: a stamp stays meaningful whichever card, or
// whichever emulator object, took it.
class DescriptorCloses {
public:
    struct Stamp {
        int fd = -1;
        std::uint64_t closes_of_fd = 0;
        // The count of all closes when the descriptor was last seen open: while no close happened at
        // all since then, the descriptor is known open without a look at the counts.
        std::uint64_t seen_open_at = 0;
    };

    // Counts a close of `fd`; called once the descriptor is closed.
    static void count(int fd);
    // A stamp of `fd`, which the caller knows to be open now.
    static Stamp stamp(int fd);
    // Whether the stamp's descriptor has not been closed through the driver calls since the stamp was
    // taken. Costs an atomic load while no descriptor at all was closed since the last call with it.
    static bool still_open(Stamp& stamp);
};

}  // namespace vq::emu
