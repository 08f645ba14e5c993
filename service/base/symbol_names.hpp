#pragma once
// Names code addresses after the functions that hold them, from the ELF symbol tables of the program
// and of the libraries it loaded: the linker's full table where the file keeps it, its dynamic symbols
// where it was stripped. Only those tables are read, a fixed piece at a time and anew for each call,
// straight from the files: naming keeps nothing once it returns. The debug information, which would
// add source lines, is never read: it is many times the size of the program, and a reader that maps it
// keeps it for the rest of the run.

#include <span>
#include <string>
#include <vector>

namespace vq {

struct CodeName {
    // Demangled; empty when no symbol holds the address.
    std::string function;
    // The file name of the program or library that holds the address; empty when none does.
    std::string object;
};

// One name for each address, in order. Thread-safe.
std::vector<CodeName> name_code_addresses(std::span<const void* const> addresses);

}  // namespace vq
