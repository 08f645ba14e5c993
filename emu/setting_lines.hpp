#pragma once
// The lines of the small text files beside a card file (its chip description, its settings): blank
// lines and lines whose first visible character is "#" say nothing.

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace vq::emu {

// Calls `take(line, number)` for every other line, numbered from 1 as an editor shows it.
template <class Take>
void for_each_setting_line(std::string_view text, Take take) {
    std::istringstream lines{std::string(text)};
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        take(line, number);
    }
}

}  // namespace vq::emu
