/*
 * Converts between the C interfaces for processes and standard library types: wait statuses,
 * environment entries and argument arrays.
 */
#include "tests/support/program_launch.hpp"

#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace vq::testing {

int exit_status_of(int wait_status) {
    // Signal 9 gives 137, for example.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    // Keyed by name, so each variable appears once and a later change to the same name wins.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so "A=b=c" keeps "b=c" as its value.
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    return environment;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    // These point into the strings themselves: changing or resizing the vector afterwards can
    // leave them dangling.
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace vq::testing
