#pragma once
// What the tests need to start a program of the project and read what it wrote.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::testing {

// A program's exit status as a shell shows it: its exit code, or 128 + the signal that ended it.
int exit_status_of(int wait_status);

// The file's whole text; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// This process's environment with each variable set, or removed when it has no value, as
// "NAME=value" entries.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// Pointers to the texts, followed by a null pointer, as execve and posix_spawn take them. The texts must
// outlive the pointers.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

}  // namespace vq::testing
