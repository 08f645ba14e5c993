#pragma once
// The reader at the far end of a program's console pipe, as `velna-service | tee run.log` has one: it
// copies what the program writes into a file, until it ends, and with it the pipe's only read end. From
// then on every write of the program to its console fails as a write to a pipe without a reader does.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vq::testing {

class ConsoleReader {
public:
    // Makes the pipe and starts reading; `copy` is created or emptied.
    explicit ConsoleReader(std::filesystem::path copy);
    ConsoleReader(const ConsoleReader&) = delete;
    ConsoleReader& operator=(const ConsoleReader&) = delete;
    // Ends the reader.
    ~ConsoleReader();

    // The write end, to become the program's standard output and error; the reader closes its own copy
    // once the program has it (`program_started`).
    int write_end() const noexcept { return write_end_; }
    void program_started();

    // Copies what the pipe holds now, then closes the read end: the reader is gone.
    void end();

    // The reader stays, with the read end open, but reads nothing from when this returns until `resume`,
    // as a terminal held with Ctrl-S or a pager that waits: once the pipe is full, a write to it waits.
    void pause();
    void resume();

private:
    void copy_until(std::stop_token stop);
    void copy_while_running(std::stop_token stop);
    void copy_available();

    std::filesystem::path copy_;
    std::mutex mutex_;
    std::condition_variable_any paused_changed_;
    bool pause_requested_ = false;  // guarded by mutex_, as is parked_
    bool parked_ = false;  // reads nothing: paused, or ended
    int read_end_ = -1;
    int write_end_ = -1;
    std::jthread thread_;  // last: it uses the members above
};

}  // namespace vq::testing
