/*
 * Builds the service objects over emulated cards and takes them down again. build creates the
 * cards and rebuild reuses them; both hand start a map from device index to card, from which it
 * fills the lookup by serial. start creates the manager, event loop, client manager and service
 * objects in that order, as later ones refer to earlier ones, and stop destroys them in reverse.
 * The remaining methods look at the cards or prepare pinned memory for streams.
 */
#include "tests/api/service_fixture.hpp"

#include "service/device/discovery.hpp"
#include "service/hal/accessors/open_device.hpp"
#include "service/hal/card_factory.hpp"
#include "service/hal/pin_buffers.hpp"
#include "service/memory/default_memories.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "tests/support/card_memory_fixture.hpp"
#include "tests/support/watched_mgmt_stream.hpp"
#include "tests/support/other_thread_lock.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <stdexcept>

namespace vq::testing {

void ServiceTest::SetUp() {
    emu::Emulator::instance().install();
    emu::Emulator::instance().use_virtual_time(true);
    log_directory = folder.path() / "logs";
    std::filesystem::create_directories(log_directory);
}

void ServiceTest::TearDown() {
    // Assigning an empty descriptor gives up the test's own node before the cards are checked and
    // removed.
    pin_node = {};
    stop();
    // The cards' teardown included.
    for (const auto& [serial, emulated] : cards) {
        SCOPED_TRACE(serial);
        expect_no_card_faults(*emulated);
    }
    // Comes after the loop because cards holds plain pointers to the emulator's cards, which would
    // dangle from here on.
    emu::Emulator::instance().remove_all_cards();
    emu::Emulator::instance().use_virtual_time(false);
}

void ServiceTest::build(std::size_t count) {
    std::map<int, emu::EmulatedCard*> by_index;
    for (std::size_t i = 0; i < count; ++i) {
        by_index[static_cast<int>(i)] =
            &emu::Emulator::instance().create_card(folder.path() / fmt::format("velna{}", i));
    }
    start(by_index);
}

void ServiceTest::rebuild() {
    std::map<int, emu::EmulatedCard*> by_index;
    for (VelnaDevice& device : manager->list_devices_unlocked()) {
        // Collected before stop and clear, since it needs both the manager and the serial lookup.
        // The card pointers outlive stop, which destroys only the service side.
        by_index[device.get_device_index()] = &card(device.get_serial());
    }
    stop();
    // start fills this map with emplace, which would keep an old entry, so the map is emptied
    // first.
    cards.clear();
    start(by_index);
}

void ServiceTest::stop() {
    // No exit handler may run once the service object is gone.
    if (event_loop) event_loop->stop();
    developer.reset();
    service.reset();
    clients.reset();
    event_loop.reset();
    manager.reset();
}

void ServiceTest::start(const std::map<int, emu::EmulatedCard*>& by_index) {
    // Passes the test's folder to discovery, so that it looks for device nodes there.
    DiscoveryFunction discover = [this](HalFactory&& hal, MgmtStreamFactory&& mgmt, DefaultMemoriesFactory&& defaults) {
        return device::populate_devices_from_driver(std::move(hal), std::move(mgmt), std::move(defaults),
                                                    folder.path());
    };
    MgmtStreamFactory counted_mgmt = [this](const std::string& path, DeviceMemoryManager& memory) {
        // Neither start nor stop resets this count, so it runs on across a rebuild.
        ++mgmt_streams;
        return std::make_unique<WatchedMgmtStream>(make_mgmt_stream(path, memory), signature_waits);
    };
    manager = std::make_unique<DeviceManager>(make_velna_hal, std::move(discover), std::move(counted_mgmt),
                                              make_default_memories);
    for (VelnaDevice& device : manager->list_devices_unlocked()) {
        // Relies on discovery giving velna0 the index 0, velna1 the index 1 and so on; at throws
        // for an index that has no card.
        cards.emplace(std::string(device.get_serial()), by_index.at(device.get_device_index()));
    }
    event_loop = std::make_unique<EventLoop>();
    clients = std::make_unique<ClientManager>(*event_loop, *manager);
    service = std::make_unique<VelnaServiceApi>(
        *manager, *clients, LogSettings{.level = 0, .log_directory = log_directory, .log_file_name = "velna.log"},
        sync_wait);
    developer = std::make_unique<VelnaServiceInternalApi>(*manager);
    // Drops what start-up left in the register logs, so a test sees only its own entries.
    for (auto& [serial, emulated] : cards) emulated->registers().clear_log();
}

std::vector<std::string> ServiceTest::serials() const {
    std::vector<std::string> found;
    for (VelnaDevice& device : manager->list_devices_unlocked()) found.emplace_back(device.get_serial());
    return found;
}

emu::EmulatedCard& ServiceTest::card(std::string_view serial) const {
    // The map's transparent comparison (std::less<>) lets a string_view be looked up without
    // making a string.
    const auto found = cards.find(serial);
    if (found == cards.end()) throw std::out_of_range("no emulated card " + std::string(serial));
    return *found->second;
}

bool ServiceTest::is_free(std::string_view serial) const {
    return is_free_for_another_thread(manager->get_device(serial).first);
}

std::uint64_t ServiceTest::register_requests() const {
    std::uint64_t total = 0;
    for (const auto& [serial, emulated] : cards) total += emulated->registers().request_count();
    return total;
}

void ServiceTest::open_pin_node() {
    pin_node = hal::CardDescriptor(hal::open_device_node(folder.path() / "velna0"));
    // A failed ASSERT leaves only this method and the test body runs on, which is why pin_page
    // checks the node again. That one returns a value, where ASSERT cannot be used, so it throws.
    ASSERT_TRUE(pin_node.is_open());
}

std::vector<PhysicalEntry> ServiceTest::pin_page() {
    if (!pin_node.is_open()) throw std::logic_error("pin_page before open_pin_node");
    // Each call adds a new page and keeps it in host_pages, so the memory outlives the call. The
    // reference is good only until the next emplace_back, which may move the vector's elements.
    const auto& pages = host_pages.emplace_back(std::make_unique<HostPages>(4096));
    return hal::pin_buffers(pin_node.get(), {{pages->address(), pages->size(), pin_kind_host}}).at(0);
}

RegisterStream ServiceTest::stream(StreamDirection direction) {
    // 64 packets of 64 bytes are 4096 bytes, exactly the one page that is pinned here.
    RegisterStream made{direction, DmaType::CPU, four_ints, DmaConfig{64, 64, 4096, pin_page(), std::nullopt}};
    // This second call pins another page, so the index word does not overlap the ring.
    if (direction == StreamDirection::INCOMING) made.dma.pi = pin_page().at(0).physical_address;
    return made;
}

bool ServiceTest::datapath_on(std::string_view serial) const {
    std::lock_guard card_lock(manager->get_device(serial).first);
    // Any nonzero value in this register counts as on.
    return card(serial).registers().peek(0x304) != 0;
}

}  // namespace vq::testing
