#pragma once
// Lines that the card layers write for the console alone, never for the log files: the progress of a
// flash that is erased sector by sector, and the dump of a debugging session. They are written on the
// thread that drives a card, so they must never wait for a console that does not read: the program's
// logging set-up registers an spdlog logger under `console_lines_logger` that puts each line, as it is,
// into the console's bounded queue beside the log lines (app/logging.hpp). A logger by name is the seam
// because this layer lies below the program and cannot know its console, while spdlog's registry is
// already shared by every layer. Before that set-up, and in tests without the program, the lines go to
// standard output directly.

#include <string_view>

namespace vq::hal {

inline constexpr const char* console_lines_logger = "console-lines";

// Writes `line`, which holds no newline, as one line of the console.
void write_console_line(std::string_view line);

}  // namespace vq::hal
