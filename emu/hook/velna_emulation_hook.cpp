// The card emulator as a module of its own, for processes that are not the service: the client
// libraries load it when VELNA_EMULATION_DIR is set and make their driver requests on the folder's
// card files through it. A card file is shared, so what a client pins here is what the service's
// emulator sees as pinned.

#include "emu/emulator.hpp"
#include "service/hal/driver_calls.hpp"

#include <filesystem>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) int velna_emulation_attach(const char* card_path,
                                                                              vq::hal::DriverCalls* calls) noexcept {
    static_assert(std::is_convertible_v<decltype(&velna_emulation_attach), vq::hal::EmulationAttach>);
    try {
        auto& emulator = vq::emu::Emulator::instance();
        emulator.attach_card(card_path);
        emulator.install();
        *calls = vq::hal::driver_calls();
        return 0;
    } catch (...) {
        return -1;
    }
}
