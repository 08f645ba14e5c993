#pragma once
// Both service objects over a host of emulated cards ("velna0", "velna1", ...), found by the service's
// own discovery, with the real management streams (counted, as are their waits for a signature) and
// default memories, a running event loop and client manager, and a log folder of the test's own.

#include "emu/emulator.hpp"
#include "service/api/stream_models.hpp"
#include "service/api/velna_service_api.hpp"
#include "service/api/velna_service_internal_api.hpp"
#include "service/device/device_manager.hpp"
#include "service/events/client_manager.hpp"
#include "service/events/event_loop.hpp"
#include "service/hal/accessors/card_descriptor.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq::testing {

// A serial that no card of the fixture has.
inline constexpr std::string_view unknown_serial = "VELNA-ffffff";

// The signature of the fixture's streams.
inline const std::vector<Variable> four_ints = {{VariableType::INT, 4}};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Fails the test when a card saw a descriptor aimed at memory nobody pinned, until the service
    // objects were destroyed.
    void TearDown() override;

    // The host with `count` cards, and the service objects over it.
    void build(std::size_t count);
    // The service objects anew over the same cards, as a new start of the service finds them: what the
    // service reads of a card only when it starts (its flash's part) is read again.
    void rebuild();

    // The serials in the device map's order (the order of every walk over all cards).
    std::vector<std::string> serials() const;
    emu::EmulatedCard& card(std::string_view serial) const;
    // Whether another thread can take the card's lock now (it lets it go again at once).
    bool is_free(std::string_view serial) const;
    // Register requests all cards have seen so far.
    std::uint64_t register_requests() const;

    // Opens the first card's node, through which pin_page pins; it stays open until the test ends.
    void open_pin_node();
    // A page of the test's own memory, pinned through the first card's node and kept until the test ends.
    std::vector<PhysicalEntry> pin_page();
    // A stream of four ints in a ring of 64 packets of 64 bytes in one pinned page; an incoming one has
    // its producer-index word in a pinned page of its own.
    RegisterStream stream(StreamDirection direction);
    // The card's gpu2dov datapath switch as the card holds it now. Read under the card's lock, which
    // every switch (a client's exit handler's too) holds.
    bool datapath_on(std::string_view serial) const;

    // Set before build: how long the service object lets a synchronisation wait in all.
    std::chrono::milliseconds sync_wait = MgmtStream::default_sync_wait;

    TemporaryDirectory folder;
    std::filesystem::path log_directory;
    std::atomic<int> mgmt_streams{0};
    std::atomic<int> signature_waits{0};
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<EventLoop> event_loop;
    std::unique_ptr<ClientManager> clients;
    std::unique_ptr<VelnaServiceApi> service;
    std::unique_ptr<VelnaServiceInternalApi> developer;

private:
    // The service objects over the cards of the folder, and the serials' emulated cards.
    void start(const std::map<int, emu::EmulatedCard*>& by_index);
    // The service objects gone, in the order that start's reverse needs.
    void stop();

    std::map<std::string, emu::EmulatedCard*, std::less<>> cards;
    hal::CardDescriptor pin_node;
    std::vector<std::unique_ptr<HostPages>> host_pages;
};

}  // namespace vq::testing
