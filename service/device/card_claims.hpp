#pragma once
// One service per card: a service claims every card it will drive before anything touches it, and
// keeps the claim for the whole life of its process, its stop included (a stop finishes the card in
// progress, which may take minutes after the listeners have closed and the socket file is gone) and
// whatever runs on the way out after that (the naming thread's last stack traces, static destructors,
// atexit handlers, a leak check). A second service that finds a card claimed refuses to start, whatever
// socket path and port it was given.
//
// A claim is an exclusive flock(2) on a descriptor of the card's node, opened close-on-exec so that no
// program started from the process keeps it, and never closed by the process: the kernel closes it,
// and so drops the claim, when the process ends, however it ends. So a killed service never blocks the
// next start, no record is left to go stale, and no return, exception, exit() or destructor lets a card
// go while the process that drove it still runs. flock, not fcntl record locks: those belong to the
// process and go as soon as it closes any descriptor of the file (the hardware layer opens and closes
// card nodes), whereas a flock belongs to its own open file. Nothing else flocks a card node: the
// client library opens it to pin its buffers and the emulator ties pins to it with record locks, which
// a flock neither blocks nor meets.
//
// A claim covers the node's own file: a service that opens another node of the same device (one made
// with mknod, or a container's own /dev given the card) does not meet it.

#include "service/hal/card_nodes.hpp"

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq::device {

// Another process holds what a claim wanted: a card's node, or the folder whose emulated cards it is
// making. The message names what is held, the process that holds it and what to do.
class CardHeldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The card nodes that this process has claimed through it. The claims outlive the object: they last
// until the process ends (see above); the object only remembers them, so that a node claimed under two
// names is claimed once.
class CardClaims {
public:
    CardClaims() = default;
    CardClaims(CardClaims&&) noexcept = default;
    CardClaims& operator=(CardClaims&&) noexcept = default;

    // Claims every card node in `directory` (named as discovery names them, in the order of their
    // names, so that two services starting at once never hold one card each) that opens read-write as a
    // card of a directory of `kind` (hal::open_card_node) and is not claimed yet; any other file is no
    // card that discovery takes either, and is never locked. At the first node that another process (or
    // another CardClaims of this one) holds, throws CardHeldError; the nodes claimed so far stay claimed.
    void claim_cards_in(const std::filesystem::path& directory,
                        hal::CardNodeKind kind = hal::CardNodeKind::device_node);
    std::size_t size() const noexcept { return nodes.size(); }

private:
    struct Claimed {
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Claimed> nodes;
};

// Held while a service makes and claims the emulated cards of a folder: two services started at once
// on an empty folder would otherwise each make (and truncate) the other's new cards. The folder is
// created when it is missing. Throws CardHeldError when another process holds it.
class FolderClaim {
public:
    explicit FolderClaim(const std::filesystem::path& folder);
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    // Releases the folder; the cards claimed meanwhile stay claimed.
    ~FolderClaim();

private:
    int fd = -1;
};

}  // namespace vq::device
