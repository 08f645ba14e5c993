/*
 * Copies a pipe into a file on a thread of its own, with a handshake that lets the caller hold the
 * copying still. Under the mutex the caller sets pause_requested_ and the thread answers with
 * parked_, both announced through paused_changed_. The read end needs no lock: the thread uses it
 * until end() has joined it, and only then does the caller drain and close it.
 */
#include "tests/support/console_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

namespace vq::testing {
namespace {

// How long the reader waits for output before it looks whether it is to end.
constexpr int wait_for_output_ms = 20;

}  // namespace

ConsoleReader::ConsoleReader(std::filesystem::path copy) : copy_(std::move(copy)) {
    std::ofstream(copy_, std::ios::trunc);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_end_ = ends[0];
    write_end_ = ends[1];
    // Read in whole, without waiting: the thread waits in poll.
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { copy_until(stop); });
}

ConsoleReader::~ConsoleReader() {
    end();
    if (write_end_ >= 0) ::close(write_end_);
}

// To be called once the program has inherited the write end: the pipe reports a hang-up only when
// no copy is left open.
void ConsoleReader::program_started() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
}

void ConsoleReader::end() {
    // A second call, as from the destructor, finds nothing to join and nothing to close.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    if (read_end_ >= 0) {
        copy_available();
        ::close(read_end_);
        read_end_ = -1;
    }
}

void ConsoleReader::pause() {
    std::unique_lock lock(mutex_);
    pause_requested_ = true;
    // The thread parks before its next read.
    paused_changed_.wait(lock, [this] { return parked_; });
}

void ConsoleReader::resume() {
    std::lock_guard lock(mutex_);
    pause_requested_ = false;
    paused_changed_.notify_all();
}

void ConsoleReader::copy_until(std::stop_token stop) {
    copy_while_running(stop);
    // Reads no more.
    std::lock_guard lock(mutex_);
    // Without this, a pause() after the thread has finished would wait for ever.
    parked_ = true;
    paused_changed_.notify_all();
}

void ConsoleReader::copy_while_running(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            if (pause_requested_) {
                parked_ = true;
                paused_changed_.notify_all();
                // A stop request ends this wait too, so end() also works on a paused reader; the
                // loop's condition then lets the thread finish.
                paused_changed_.wait(lock, stop, [this] { return !pause_requested_; });
                parked_ = false;
                continue;
            }
        }
        pollfd waiting{.fd = read_end_, .events = POLLIN, .revents = 0};
        // The mutex is free here, so pause() can make its request; the timeout bounds how long
        // that or a stop goes unseen on a quiet pipe.
        const int ready = ::poll(&waiting, 1, wait_for_output_ms);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
            copy_available();
            // Every writer is gone: the program has ended.
            if ((waiting.revents & POLLHUP) != 0 && (waiting.revents & POLLIN) == 0) return;
        }
    }
}

void ConsoleReader::copy_available() {
    std::ofstream copy(copy_, std::ios::app | std::ios::binary);
    std::array<char, 4096> chunk{};
    for (;;) {
        // Zero means that no writer is left. An empty pipe gives EAGAIN, as the read end does not
        // block, and that ends the drain.
        const ssize_t got = ::read(read_end_, chunk.data(), chunk.size());
        if (got > 0) {
            copy.write(chunk.data(), got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace vq::testing
