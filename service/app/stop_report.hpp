#pragma once
// What a stop still finishes. A stop takes no new operation but finishes the one in progress on each
// card, which may last minutes, on the largest flashes more than an hour (a whole flash erased, written
// and read back); the log says which, and for an FPGA update or compare how long it may still take, so
// that an operator (or a supervisor's time-out) knows why the program has not ended yet.

#include "service/device/device_manager.hpp"

#include <string>
#include <vector>

namespace vq {

// One line for each card whose lock is held ("Stopping: finishing the FPGA update of VELNA-f44200"),
// or "Stopping: nothing is in progress". The line of a card whose flash is being updated or compared
// goes on with the time the flash work may still take at the part's typical times, counted from its
// start on the hardware layer's clock: ", which may take up to 52 minutes more (1 Gbit flash)", or,
// once that time has passed, ", which has taken longer than the 68 minutes expected (1 Gbit flash)".
std::vector<std::string> stop_report(const DeviceManager& devices);

}  // namespace vq
