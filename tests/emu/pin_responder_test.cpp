// The emulated driver's pins belong to the open file they were made through, as the driver's do: they
// are released when the last descriptor of that open file closes, whichever process holds it, and only
// then; released pins leave the card's pin table.

#include "emu/card_layout.hpp"
#include "emu/pin_responder.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vq {
namespace {

using ::testing::IsEmpty;
using namespace std::chrono_literals;

class PinResponderTest : public testing::EmulatedCardTest {
protected:
    // Pins the test's page through `node`; the physical address of its one piece.
    std::uint64_t pin_through(int node) const {
        return hal::pin_buffers(node, {{page.address(), page.size(), pin_kind_host}}).at(0).at(0).physical_address;
    }

    bool pinned(std::uint64_t physical) const { return card->pins().is_pinned(physical, page.size()); }

    bool in_table(std::uint64_t physical) const {
        for (const auto& range : card->pins().pinned()) {
            if (range.physical_address == physical) return true;
        }
        return false;
    }

    // Until the pin at `physical` is released; false when that did not happen within a generous bound.
    bool released_in_time(std::uint64_t physical) const {
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; pinned(physical);) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    testing::HostPages page{4096};
};

TEST_F(PinResponderTest, APinLastsUntilTheLastDescriptorOfItsOpenFileCloses) {
    const int first = open_node();
    const std::uint64_t physical = pin_through(first);
    EXPECT_TRUE(pinned(physical));
    EXPECT_TRUE(in_table(physical));

    // A duplicate shares the open file: closing the original leaves the pin.
    const int duplicate = ::dup(first);
    ASSERT_GE(duplicate, 0);
    hal::driver_calls().close(first);
    EXPECT_TRUE(pinned(physical));
    // Another open file of the same card is no part of it.
    hal::driver_calls().close(open_node());
    EXPECT_TRUE(pinned(physical));

    hal::driver_calls().close(duplicate);
    EXPECT_FALSE(pinned(physical));
    EXPECT_FALSE(in_table(physical));
    EXPECT_THAT(card->pins().to_virtual(physical, 4), ::testing::Eq(std::nullopt));
}

// A pin of this process's own is known held without a look at its lock while the descriptor it was made
// through stays open; once that descriptor is closed, the number may name another open file of the same
// card, which holds none of the old pins.
TEST_F(PinResponderTest, APinStaysReleasedWhenItsDescriptorNumberIsOpenedAgain) {
    const int first = open_node();
    const std::uint64_t physical = pin_through(first);
    hal::driver_calls().close(open_node());
    EXPECT_TRUE(pinned(physical)) << "a close of another descriptor releases nothing";

    hal::driver_calls().close(first);
    const int again = open_node();
    ASSERT_EQ(again, first);
    EXPECT_FALSE(pinned(physical));
    EXPECT_THAT(card->pins().to_virtual(physical, 4), ::testing::Eq(std::nullopt));
    hal::driver_calls().close(again);
}

// A child made by fork shares the open file, but what it pins is its own: its pid, not its parent's, and
// gone when it ends, although the open file stays open in the parent.
TEST_F(PinResponderTest, WhatAForkedChildPinsIsTheChildsAndEndsWithIt) {
    const std::uint64_t parents = pin_through(fd);
    int told[2];
    int ended[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ended[1]);
        std::uint64_t physical = 0;
        try {
            physical = pin_through(fd);
        } catch (...) {
        }
        [[maybe_unused]] const auto written = ::write(told[1], &physical, sizeof physical);
        char ignored = 0;
        [[maybe_unused]] const auto read = ::read(ended[0], &ignored, 1);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(told[1]);
    ::close(ended[0]);
    std::uint64_t physical = 0;
    EXPECT_EQ(::read(told[0], &physical, sizeof physical), static_cast<ssize_t>(sizeof physical));
    ::close(told[0]);
    ASSERT_NE(physical, 0u);

    EXPECT_TRUE(pinned(physical));
    for (const auto& range : card->pins().pinned()) {
        EXPECT_EQ(range.pid, range.physical_address == physical ? child : ::getpid());
    }
    EXPECT_THAT(card->pins().to_virtual(physical, 4), ::testing::Eq(std::nullopt)) << "the child's memory";

    ::close(ended[1]);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(pinned(physical));
    EXPECT_TRUE(pinned(parents));
}

// A program started with the descriptor keeps the open file, and with it the pins, after its parent
// closed its own; one that got the descriptor close-on-exec drops it when it execs, and the pins go
// although the process that pinned lives on.
TEST_F(PinResponderTest, AnOpenFileKeptAcrossExecKeepsItsPinsAndOneClosedOnExecReleasesThem) {
    for (const bool close_on_exec : {false, true}) {
        SCOPED_TRACE(close_on_exec ? "close-on-exec" : "inherited");
        const int node_fd = open_node();
        const std::uint64_t physical = pin_through(node_fd);
        int input[2];
        int execed[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only calls that are safe after fork, then cat waits for its input to close.
            ::fcntl(node_fd, F_SETFD, close_on_exec ? FD_CLOEXEC : 0);
            ::dup2(input[0], STDIN_FILENO);
            ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ::close(input[0]);
        ::close(execed[1]);
        char ignored = 0;
        EXPECT_EQ(::read(execed[0], &ignored, 1), 0) << "the end of the pipe closes at the exec";
        ::close(execed[0]);
        hal::driver_calls().close(node_fd);

        if (close_on_exec) {
            EXPECT_TRUE(released_in_time(physical));
        } else {
            EXPECT_TRUE(pinned(physical));
        }
        ::close(input[1]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(pinned(physical));
    }
}

// A table full of pins that are all held refuses the next pin; once they are released it takes pins
// again, in the slots they left.
TEST_F(PinResponderTest, ReleasedPinsLeaveTheTableSoItNeverFillsUp) {
    const int holder = open_node();
    const std::vector<PinRequest> every_slot(emu::layout::pin_table_entries,
                                             PinRequest{page.address(), page.size(), pin_kind_host});
    const auto held = hal::pin_buffers(holder, every_slot);
    ASSERT_EQ(held.size(), emu::layout::pin_table_entries);
    EXPECT_TRUE(pinned(held.back().at(0).physical_address));

    const std::size_t requests = card->pins().received().size();
    EXPECT_THROW(pin_through(fd), std::runtime_error);
    EXPECT_EQ(card->pins().received().size(), requests + 1);

    hal::driver_calls().close(holder);
    EXPECT_FALSE(pinned(held.front().at(0).physical_address));
    EXPECT_THAT(card->pins().pinned(), IsEmpty());
    const std::uint64_t physical = pin_through(fd);
    EXPECT_TRUE(pinned(physical));
    EXPECT_EQ(card->pins().pinned().size(), 1u);
}

}  // namespace
}  // namespace vq
