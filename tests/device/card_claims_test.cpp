// The claims on a folder's cards and on the folder itself. A claim is a flock of its own open file, so a
// second claim in this very process stands for a second service: it finds the first in its way.

#include "service/device/card_claims.hpp"

#include "service/base/exclusive_flock.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

using testing::thrown_message;

// Both ends close-on-exec, so that no program started meanwhile holds either.
struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end;
    int write_end;
};

// Starts cat reading `input` (its output goes nowhere): a program that runs until its input closes.
// Returns its pid, or 0.
pid_t start_cat(int input) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return 0;
    ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char name[] = "cat";
    char* const arguments[] = {name, nullptr};
    pid_t program = 0;
    const int failed = ::posix_spawn(&program, "/bin/cat", &actions, nullptr, arguments, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? program : 0;
}

// "another service, process <pid> (<command name>)", as the refusals name this process.
std::string this_process() {
    std::string command = testing::read_text_file("/proc/self/comm");
    if (command.ends_with('\n')) command.pop_back();
    return "another service, process " + std::to_string(::getpid()) + " (" + command + ")";
}

// Every card node of the folder is claimed, the first in name order named in a second claim's refusal,
// whatever else lies in the folder; a node that appears later is claimed by the next call; and the claims
// outlive the object that made them: they are the process's until it ends.
TEST(CardClaimsTest, ASecondClaimIsRefusedForEveryCardForTheLifeOfTheProcess) {
    const testing::TemporaryDirectory folder;
    for (const char* name : {"velna1", "velna0", "velna0.settings", "velnax", "notes"}) {
        std::ofstream(folder.path() / name) << name;
    }
    std::optional<device::CardClaims> first(std::in_place);
    first->claim_cards_in(folder.path());
    EXPECT_EQ(first->size(), 2u);

    device::CardClaims second;
    const std::string refusal =
        thrown_message<device::CardHeldError>([&] { second.claim_cards_in(folder.path()); });
    EXPECT_EQ(refusal, "card " + (folder.path() / "velna0").string() + " is held by " + this_process() +
                           ": wait for that process to end (a service that is stopping first finishes the card "
                           "in progress) or stop it, then start this one again");

    // Claimed by the next call, as the cards an emulation makes in an empty folder are.
    std::ofstream(folder.path() / "velna2") << "velna2";
    first->claim_cards_in(folder.path());
    EXPECT_EQ(first->size(), 3u);

    first.reset();
    EXPECT_EQ(thrown_message<device::CardHeldError>([&] { second.claim_cards_in(folder.path()); }), refusal);
    EXPECT_EQ(second.size(), 0u);
}

// A process that claims a card keeps the claim to its end, though the object that claimed is gone, and
// then the kernel lets it go: a program that the process started does not keep the card, even while it
// runs on.
TEST(CardClaimsTest, AClaimEndsWithItsProcessAndNoProgramItStartedKeepsIt) {
    const testing::TemporaryDirectory folder;
    std::ofstream(folder.path() / "velna0") << "velna0";
    Pipe started;
    Pipe ending;
    Pipe program_input;
    const pid_t claimer = ::fork();
    ASSERT_GE(claimer, 0);
    if (claimer == 0) {
        // Claims through an object that goes at once, starts cat, which runs until its input closes, tells
        // the test cat's pid (0: something failed), and ends as soon as the test closes `ending`, whose
        // writing end is then open nowhere else.
        ::close(ending.write_end);
        ::close(program_input.write_end);
        pid_t program = 0;
        try {
            device::CardClaims claims;
            claims.claim_cards_in(folder.path());
            if (claims.size() == 1) program = start_cat(program_input.read_end);
        } catch (...) {
            program = 0;
        }
        [[maybe_unused]] const ssize_t told = ::write(started.write_end, &program, sizeof program);
        char byte = 0;
        [[maybe_unused]] const ssize_t closed = ::read(ending.read_end, &byte, 1);
        ::_exit(0);
    }
    ::close(started.write_end);
    started.write_end = -1;
    pid_t program = 0;
    ASSERT_EQ(::read(started.read_end, &program, sizeof program), static_cast<ssize_t>(sizeof program));
    ASSERT_GT(program, 0) << "the child process could not claim the card or start its program";

    device::CardClaims mine;
    EXPECT_THROW(mine.claim_cards_in(folder.path()), device::CardHeldError) << "the claimer let the card go";

    ::close(ending.write_end);
    ending.write_end = -1;
    int wait_status = 0;
    ASSERT_EQ(::waitpid(claimer, &wait_status, 0), claimer);
    // The claimer has ended; its program still waits for its input.
    EXPECT_EQ(::kill(program, 0), 0);
    EXPECT_NO_THROW(mine.claim_cards_in(folder.path())) << "a program started by the claimer keeps the card";
    EXPECT_EQ(mine.size(), 1u);
}

// Only a card is ever locked: no file under a name that is no card's (velna-1, velna01), and in an
// emulation folder nothing under a card's name that is no regular file there, least of all what a link
// points at (a second service on another folder with the same link would find it held).
TEST(CardClaimsTest, NothingButACardIsLocked) {
    struct Case {
        hal::CardNodeKind kind;
        std::size_t claimed;
        bool linked_file_locked;
    };
    for (const auto& [kind, claimed, linked_file_locked] :
         // Device nodes: the file, the link and the FIFO, which open read-write as a node does.
         {Case{hal::CardNodeKind::device_node, 3, true}, Case{hal::CardNodeKind::emulated_card_file, 1, false}}) {
        SCOPED_TRACE(kind == hal::CardNodeKind::device_node ? "device nodes" : "emulated cards");
        const testing::TemporaryDirectory folder;
        const testing::TemporaryDirectory elsewhere;
        const auto linked = elsewhere.path() / "file";
        std::ofstream(linked) << "a file that a link names";
        for (const char* name : {"velna0", "velna-1", "velna01"}) std::ofstream(folder.path() / name) << name;
        std::filesystem::create_symlink(linked, folder.path() / "velna1");
        ASSERT_EQ(::mkfifo((folder.path() / "velna2").c_str(), 0600), 0);
        std::filesystem::create_directory(folder.path() / "velna3");

        device::CardClaims claims;
        claims.claim_cards_in(folder.path(), kind);
        EXPECT_EQ(claims.size(), claimed);
        for (const char* name : {"velna-1", "velna01"}) {
            const int fd = ::open((folder.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_FALSE(flock_holder(fd)) << name;
            ::close(fd);
        }
        const int fd = ::open(linked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock_holder(fd).has_value(), linked_file_locked);
        ::close(fd);
    }
}

TEST(CardClaimsTest, AFolderIsHeldByOneClaimAtATimeAndMadeWhenMissing) {
    const testing::TemporaryDirectory parent;
    const std::filesystem::path folder = parent.path() / "cards";
    std::optional<device::FolderClaim> first(std::in_place, folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    const std::string refusal = thrown_message<device::CardHeldError>([&] { device::FolderClaim second(folder); });
    EXPECT_EQ(refusal, "the emulated cards in " + folder.string() + " are being set up by " + this_process() +
                           ": wait for that process to end or stop it, then start this one again");

    first.reset();
    device::FolderClaim second(folder);
}

}  // namespace
}  // namespace vq
