#pragma once
// The README's marked blocks of commands, which the end-to-end tests run as a new user would.

#include "tests/support/program_launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vq::testing {

// The text from "<!-- name" up to "<!-- /name -->" in the README; empty, and a test failure, where
// the README has no such block.
inline std::string readme_block(const std::string& name) {
    const std::string readme = read_text_file(std::filesystem::path(VELNA_SOURCE_DIR) / "README.md");
    const auto begin = readme.find("<!-- " + name);
    const auto end = readme.find("<!-- /" + name + " -->");
    EXPECT_NE(begin, std::string::npos) << name;
    EXPECT_NE(end, std::string::npos) << name;
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    return readme.substr(begin, end - begin);
}

}  // namespace vq::testing
