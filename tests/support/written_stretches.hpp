#pragma once
// What a sparse file, a card file for one, holds: where it has been written and a digest of each written
// stretch, a line for each. Two takes of a file are equal when nothing was written to it between them,
// even where bytes equal to those there before were written, for a written hole is no hole any more; and
// taking them reads none of the holes, which are most of a card.

#include <filesystem>
#include <string>

namespace vq::testing {

// Lines "0x<offset>+0x<length>: <digest>", in the order of the file; throws when it cannot be read.
std::string written_stretches(const std::filesystem::path& file);

}  // namespace vq::testing
