#include "service/app/write_failure_signals.hpp"

#include <array>
#include <csignal>

namespace vq {
namespace {

// A write to a pipe without a reader; a write past the file-size limit.
constexpr std::array write_failure_signals{SIGPIPE, SIGXFSZ};

}  // namespace

void ignore_write_failure_signals() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignore.sa_flags = 0;
    for (const int signal : write_failure_signals) ::sigaction(signal, &ignore, nullptr);
}

}  // namespace vq
