#pragma once
// What a stop still finishes. A stop takes no new operation but finishes the one in progress on each
// card, which may last minutes (a whole flash written and read back); the log says which, so that an
// operator (or a supervisor's time-out) knows why the program has not ended yet.

#include "service/device/device_manager.hpp"

#include <string>
#include <vector>

namespace vq {

// One line for each card whose lock is held ("Stopping: finishing the FPGA update of VELNA-f44200"),
// or "Stopping: nothing is in progress".
std::vector<std::string> stop_report(const DeviceManager& devices);

}  // namespace vq
