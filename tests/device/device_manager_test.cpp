/*
 * Tests the manager of a host's cards: which locks its walk holds and when it lets them go, lookup
 * by serial, and the answers on a host without cards. Each test creates emulated cards in a
 * temporary folder and builds the manager over them through a discovery bound to that folder.
 * Whether a card is locked is judged from another thread, because the walking thread can take a
 * lock it already holds.
 */
#include "service/device/device_manager.hpp"

#include "emu/emulator.hpp"
#include "service/device/discovery.hpp"
#include "service/stream/mgmt_stream.hpp"
#include "tests/device/device_fixture.hpp"
#include "tests/support/other_thread_lock.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

using ::testing::IsEmpty;

// The emulator is one instance shared by the whole process, so each test has to give back its
// cards and the virtual clock for the next one.
class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Emulator::instance().install();
        emu::Emulator::instance().use_virtual_time(true);
    }
    void TearDown() override {
        // The manager goes first, while the cards its devices were built on still exist.
        manager.reset();
        emu::Emulator::instance().remove_all_cards();
        emu::Emulator::instance().use_virtual_time(false);
    }

    // A manager over the cards named, discovered in the test's folder.
    DeviceManager& build_manager(const std::vector<std::string>& names) {
        // The cards have to exist before the manager is built: discovery takes what it finds in
        // the folder.
        for (const std::string& name : names) emu::Emulator::instance().create_card(folder.path() / name);
        DiscoveryFunction discover = [this](HalFactory&& hal, MgmtStreamFactory&& mgmt, DefaultMemoriesFactory&& defaults) {
            return device::populate_devices_from_driver(std::move(hal), std::move(mgmt), std::move(defaults),
                                                        folder.path());
        };
        manager = std::make_unique<DeviceManager>(HalFactory(make_velna_hal), std::move(discover), make_mgmt_stream,
                                                  make_default_memories);
        return *manager;
    }

    // Copies the serials into strings of their own, so a test can look cards up during and after
    // later walks.
    std::vector<std::string> serials() const {
        std::vector<std::string> found;
        for (VelnaDevice& device : manager->list_devices_unlocked()) found.emplace_back(device.get_serial());
        return found;
    }

    // Whether another thread can take the card's lock now (it lets it go again at once).
    bool is_free(std::string_view serial) const {
        // The mutex is the first half of what get_device returns. Trying it on the calling thread
        // would prove nothing during a walk, since that thread gets in again.
        return testing::is_free_for_another_thread(manager->get_device(serial).first);
    }

    testing::TemporaryDirectory folder;
    std::unique_ptr<DeviceManager> manager;
};

// Leaves the walk in different ways: at its end, by break and by exception, and once with the
// visited card locked a second time. After each, the number of cards visited is checked and no
// card may still be locked.
TEST_F(DeviceManagerTest, TheLockingWalkHoldsOnlyTheVisitedCardAndReleasesItOnEveryExit) {
    build_manager({"velna0", "velna1", "velna2"});
    const std::vector<std::string> all = serials();
    ASSERT_EQ(all.size(), 3u);

    // While the body runs on a card, that card is taken and every other is free.
    auto check_only_visited_taken = [&](const VelnaDevice& visited) {
        // With the second of three cards visited, is_free must give false for its serial and true
        // for the other two. A walk that locked all cards up front would fail here on the first
        // card.
        for (const std::string& serial : all) EXPECT_EQ(is_free(serial), serial != visited.get_serial()) << serial;
    };
    struct Case {
        std::string name;
        std::function<void()> walk;
        std::size_t visited;
    };
    // The walks count into this one variable through their captures, so it is set back to 0 before
    // each case.
    std::size_t visited = 0;
    const std::vector<Case> cases = {
        {"whole walk",
         [&] {
             for (VelnaDevice& device : manager->list_devices("test walk")) {
                 ++visited;
                 check_only_visited_taken(device);
             }
         },
         3},
        {"break after the first card",
         [&] {
             for ([[maybe_unused]] VelnaDevice& device : manager->list_devices("test walk")) {
                 ++visited;
                 break;
             }
         },
         1},
        {"throw on the second card",
         [&] {
             try {
                 for ([[maybe_unused]] VelnaDevice& device : manager->list_devices("test walk")) {
                     // The first card passes and the second throws, so the exception leaves the
                     // walk with one card behind it and one still ahead.
                     if (++visited == 2) throw std::runtime_error("body failed");
                 }
             } catch (const std::runtime_error&) {
             }
         },
         2},
        {"the visited card taken again on the same thread",
         [&] {
             for (VelnaDevice& device : manager->list_devices("test walk")) {
                 ++visited;
                 // The mutex must admit its own thread again: one that did not would hang or fail
                 // at the guard below. The guard goes at the end of each pass, before the walk
                 // moves on.
                 auto [mutex, same] = manager->get_device(device.get_serial());
                 std::lock_guard again(mutex);
                 EXPECT_EQ(&same, &device);
             }
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        visited = 0;
        c.walk();
        EXPECT_EQ(visited, c.visited);
        // Asked once the walk has returned, when a break or an exception must have released the
        // visited card too.
        for (const std::string& serial : all) EXPECT_TRUE(is_free(serial)) << serial;
    }
}

TEST_F(DeviceManagerTest, LooksCardsUpByTheirExactSerial) {
    DeviceManager& cards = build_manager({"velna0", "velna4"});
    EXPECT_EQ(cards.get_device_count(), 2u);
    for (const std::string& serial : serials()) {
        EXPECT_EQ(cards.get_device(serial).second.get_serial(), serial);
        // Only the hex digits can change, as the prefix is upper case already. The check therefore
        // needs a letter from a to f in each serial: with digits alone, upper would equal serial
        // and the lookup would succeed.
        std::string upper = serial;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        EXPECT_THROW(cards.get_device(upper), UnknownDeviceError);
    }
}

TEST_F(DeviceManagerTest, AHostWithoutCards) {
    const DeviceManager& cards = build_manager({});
    EXPECT_EQ(cards.get_device_count(), 0u);
    EXPECT_TRUE(serials().empty());
    for ([[maybe_unused]] VelnaDevice& device : cards.list_devices("test walk")) ADD_FAILURE() << "a card was walked";

    // Caught by hand, because the serial it carries and the problem made from it are checked as
    // well as its type.
    try {
        cards.get_device("VELNA-00aa11");
        ADD_FAILURE() << "no error";
    } catch (const UnknownDeviceError& error) {
        EXPECT_EQ(error.serial, "VELNA-00aa11");
        const ProblemDetail problem = error.to_problem();
        EXPECT_EQ(problem.type, "urn:problem-type:VQ:UnknownDevice");
        EXPECT_EQ(problem.title, "Unknown Device");
        EXPECT_EQ(problem.status, 404);
        EXPECT_EQ(problem.detail, "Failed to find serial: VELNA-00aa11 in known devices");
        EXPECT_EQ(problem.instance, "urn:serial:VELNA-00aa11");
    }

    const ManagerInfo info = cards.get_info();
    EXPECT_EQ(info.service, "1.0.1");
    EXPECT_EQ(info.driver, "Unknown (Driver not found)");  // no velna module on a test machine
    EXPECT_FALSE(info.sdk.empty());
}

}  // namespace
}  // namespace vq
