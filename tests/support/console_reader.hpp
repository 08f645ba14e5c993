#pragma once
// The reader at the far end of a program's console pipe, as `velna-service | tee run.log` has one: it
// copies what the program writes into a file, until it ends, and with it the pipe's only read end. From
// then on every write of the program to its console fails as a write to a pipe without a reader does.

#include <filesystem>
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

private:
    void copy_until(std::stop_token stop);
    void copy_available();

    std::filesystem::path copy_;
    int read_end_ = -1;
    int write_end_ = -1;
    std::jthread thread_;  // last: it uses the members above
};

}  // namespace vq::testing
