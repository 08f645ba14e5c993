#include "service/hal/console_lines.hpp"

#include <spdlog/spdlog.h>

#include <iostream>

namespace vq::hal {

void write_console_line(std::string_view line) {
    // Looked up each time: the program registers the logger once its console is set up, after the
    // cards may already have been reached.
    if (const auto console = spdlog::get(console_lines_logger)) {
        console->log(spdlog::level::info, line);
        return;
    }
    std::cout << line << std::endl;
}

}  // namespace vq::hal
