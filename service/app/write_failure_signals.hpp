#pragma once
// A write that fails is an error of that write, never the end of the program. The kernel ends a process
// whose write reaches a pipe without a reader (SIGPIPE: the console piped into `tee` that has ended) or
// passes the file-size limit (SIGXFSZ: a log file at the limit a supervisor set), even in the middle of
// a card's flash. With both ignored the write fails with EPIPE or EFBIG instead: the logger drops the
// line on that output and goes on with its others, and the card in progress is finished.

namespace vq {

// Process-wide, for the whole run: called first in main, before any thread exists.
void ignore_write_failure_signals();

}  // namespace vq
