#pragma once
// A seam for the tests of the start-up, which must act at an exact point of it (deliver a signal
// between the starts of the two servers, say). With the environment variable VELNA_TEST_START_PAUSE
// set to "<step>:<fifo path>", the start-up stands still at the step of that name until a writer has
// opened the fifo and closed it again (for two minutes at most). Unset, and at every other step,
// nothing happens. The program's steps, in order: "cards" (before the cards are discovered),
// "servers" (the socket is prepared, the servers have not started), "http started" (the TCP server's
// thread runs, the internal one does not yet), "internal started" (both threads run, the socket is not
// opened to its group yet) and "serving".
//
// Only the project's end-to-end tests set it, on a fifo they made for the purpose; no user has a
// reason to. A path that is no fifo (a mistake, or a name that means something else) is ignored with
// a warning, so that a production run never stands still on it.

#include <string_view>

namespace vq {

inline constexpr const char* start_pause_variable = "VELNA_TEST_START_PAUSE";

void pause_start_for_tests(std::string_view step);

}  // namespace vq
