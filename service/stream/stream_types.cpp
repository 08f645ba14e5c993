/*
 * Prints signature variables, reads a stream's direction off its DMA alternative and records
 * problems, where try_emplace leaves an existing one untouched.
 */
#include "service/stream/stream_types.hpp"

namespace vq {

std::string to_string(const Variable& variable) {
    return fmt::format("{}[{}]", enum_name(variable.type), variable.size);
}

StreamDirection StreamEntry::direction() const noexcept { return static_cast<StreamDirection>(dma.index()); }

void record_problem(StreamProblems& problems, std::string_view name, StreamProblem problem) {
    problems.try_emplace(std::string(name), problem);
}

}  // namespace vq
