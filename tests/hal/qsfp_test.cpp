/*
 * Drives two QSFP objects, one per cage, against emulated modules and judges them by what ends up
 * in module memory, on the bus and on the clock. A typical test pokes a starting state into a
 * module, takes an image, calls the driver and compares a second image through changes(). Others
 * read values back through the getters, inspect the I2C core's log, or bound the time a failing
 * call may take. The order inside a test matters: state and faults are arranged before the image,
 * log or time is captured, so only the driver's own work is measured.
 */
#include "service/hal/qsfp.hpp"

#include "service/hal/clock.hpp"
#include "service/hal/i2c_error.hpp"
#include "tests/hal/qsfp_fixture.hpp"

#include <gmock/gmock.h>

#include <array>
#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One byte of a module's memory: page (0 or 3; lower memory is page 0), address, value.
using Byte = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;

class QsfpTest : public testing::QsfpCardTest {
protected:
    // The base fixture runs first because both cage drivers are built on its accessor, which must
    // exist before it is dereferenced.
    void SetUp() override {
        QsfpCardTest::SetUp();
        cages[0] = std::make_unique<QSFP>(QSFP::first_cage_base, *accessor);
        cages[1] = std::make_unique<QSFP>(QSFP::second_cage_base, *accessor);
    }
    // Mirrors SetUp in reverse: the drivers go before the base fixture takes down the accessor
    // they were built on.
    void TearDown() override {
        cages = {};
        QsfpCardTest::TearDown();
    }

    // The bytes that differ between two images of a module's memory.
    static std::set<Byte> changes(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
        // A set, so a comparison ignores the order in which bytes were written. A byte rewritten
        // with its old value does not appear, and one written twice shows only its final value.
        std::set<Byte> changed;
        // The loop is bounded by the second image alone, so the first must be at least as long.
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (before[i] == after[i]) continue;
            // An image holds addresses 0 to 255 with page 0 in the upper half, followed by the
            // upper half of page 3. Index 98 is therefore page 0, address 98, while index 368 is
            // page 3, address 368 - 128 = 240.
            const auto page = static_cast<std::uint8_t>(i < 256 ? 0 : 3);
            const auto address = static_cast<std::uint8_t>(i < 256 ? i : i - 128);
            changed.emplace(page, address, after[i]);
        }
        return changed;
    }

    QSFP& cage(unsigned index) { return *cages[index]; }

    std::array<std::unique_ptr<QSFP>, 2> cages;
};

TEST_F(QsfpTest, TheInitialStateLandsInBothModules) {
    std::array<std::vector<std::uint8_t>, 2> before;
    for (unsigned index = 0; index < 2; ++index) {
        // A module left by an earlier run with everything the other way, on page 03h.
        auto& m = module(index);
        // Each poked value differs from the one the steps below should write. Since changes()
        // drops equal bytes, a setting already at its target would be missing from the result
        // whether or not the driver wrote it.
        m.poke(0, 98, 0xFF);
        m.poke(0, 93, 0x00);
        m.poke(0, 86, 0x0F);
        m.poke(3, 240, 0x00);
        for (const std::uint8_t address : std::array<std::uint8_t, 4>{234, 235, 238, 239}) m.poke(3, address, 0x00);
        m.poke(0, 127, 0x03);
        before[index] = m.image();
    }

    // The card's hardware object applies each step to the first cage, then to the second.
    const std::function<void(QSFP&)> steps[] = {
        [](QSFP& q) { q.set_cdr(false); },
        [](QSFP& q) { q.set_squelch(false); },
        [](QSFP& q) { q.set_eq(TXInputEQ::Eq7dB); },
        [](QSFP& q) { q.set_rx_output_amp(RXOutputAmp::Amp400To800mV); },
        [](QSFP& q) { q.set_lp_mode_override(); },
        [](QSFP& q) { q.set_tx_disable(false); },
    };
    for (const auto& step : steps) {
        // Alternating the cages within a step means a driver that mixed up its two modules, or
        // shared page state between them, would leave a wrong byte in one of the images.
        step(cage(0));
        step(cage(1));
    }

    for (unsigned index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        // The page byte 127 starts at 3 and must end at 0. The squelch, equaliser and amplitude
        // steps work on page 3, while the last two steps write lower memory and leave page 0
        // selected. Each equaliser or amplitude byte carries its code in both nibbles, so 7 dB
        // becomes 0x77.
        EXPECT_EQ(changes(before[index], module(index).image()),
                  (std::set<Byte>{{0, 98, 0x00}, {3, 240, 0xFF}, {3, 234, 0x77}, {3, 235, 0x77}, {3, 238, 0x22},
                                  {3, 239, 0x22}, {0, 93, 0x01}, {0, 86, 0x00}, {0, 127, 0x00}}));
        EXPECT_EQ(module(index).selected_page(), 0);
    }
}

TEST_F(QsfpTest, ControlsChangeExactlyTheirBytes) {
    struct Case {
        const char* name;
        // Bytes poked over the factory contents before the operation; an empty list starts from
        // the plain factory module.
        std::vector<Byte> start;
        std::function<bool(QSFP&)> operation;
        // The complete difference expected, including the page byte when the operation has to move
        // it. A stray write that alters any other imaged byte fails the case.
        std::set<Byte> changed;
    };
    // Transmitter bits are one per lane, and a set bit turns the lane off. Turning lane 2 off from
    // 0x01 gives 0x01 | 0x04 = 0x05; turning lane 0 on from 0x05 clears bit 0 and gives 0x04. With
    // 0x0D, bit 1 is already clear, so turning lane 1 on changes nothing and the set is empty.
    const Case cases[] = {
        {"CDR off", {}, [](QSFP& q) { return q.set_cdr(false); }, {{0, 98, 0x00}}},
        {"CDR on", {{0, 98, 0x00}}, [](QSFP& q) { return q.set_cdr(true); }, {{0, 98, 0xFF}}},
        {"CDR off from page 03h", {{0, 127, 3}}, [](QSFP& q) { return q.set_cdr(false); },
         {{0, 127, 0}, {0, 98, 0x00}}},
        {"squelch off", {}, [](QSFP& q) { return q.set_squelch(false); }, {{0, 127, 3}, {3, 240, 0xFF}}},
        {"squelch on", {{3, 240, 0xFF}}, [](QSFP& q) { return q.set_squelch(true); }, {{0, 127, 3}, {3, 240, 0x00}}},
        {"all transmitters off", {}, [](QSFP& q) { return q.set_tx_disable(true); }, {{0, 86, 0x0F}}},
        {"all transmitters on", {{0, 86, 0x0F}}, [](QSFP& q) { return q.set_tx_disable(false); }, {{0, 86, 0x00}}},
        {"equalisation", {}, [](QSFP& q) { return q.set_eq(TXInputEQ::Eq7dB); },
         {{0, 127, 3}, {3, 234, 0x77}, {3, 235, 0x77}}},
        {"output amplitude", {}, [](QSFP& q) { return q.set_rx_output_amp(RXOutputAmp::Amp400To800mV); },
         {{0, 127, 3}, {3, 238, 0x22}, {3, 239, 0x22}}},
        {"power override", {}, [](QSFP& q) { return q.set_lp_mode_override(); }, {{0, 93, 0x01}}},
        {"lane 2 off", {{0, 86, 0x01}}, [](QSFP& q) { return q.set_tx_disable(true, Channel::Channel2); },
         {{0, 86, 0x05}}},
        {"lane 0 on", {{0, 86, 0x05}}, [](QSFP& q) { return q.set_tx_disable(false, Channel::Channel0); },
         {{0, 86, 0x04}}},
        {"lane 3 off", {{0, 86, 0x00}}, [](QSFP& q) { return q.set_tx_disable(true, Channel::Channel3); },
         {{0, 86, 0x08}}},
        {"lane 1 on that was on", {{0, 86, 0x0D}}, [](QSFP& q) { return q.set_tx_disable(false, Channel::Channel1); },
         {}},
        {"page 03h", {}, [](QSFP& q) { q.set_page(3); return true; }, {{0, 127, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from factory memory, with the page byte back at its factory value,
        // while the cage object lives on. A driver that remembered page 3 from "squelch off" would
        // skip the page write that "squelch on" expects.
        module(1).restore_factory(1);
        for (const auto& [page, address, value] : c.start) module(1).poke(page, address, value);
        // Taken after the starting bytes are poked, so they do not count as changes.
        const auto before = module(1).image();
        EXPECT_TRUE(c.operation(cage(1)));
        EXPECT_EQ(changes(before, module(1).image()), c.changed);
    }
}

TEST_F(QsfpTest, StatusReadsNameSerialTemperatureAndVoltage) {
    const QsfpStatus first = cage(0).get_status();
    // Text fields are compared at their full 16 characters; the padding spaces are kept.
    EXPECT_EQ(first.module_name, "EMU PHOTONICS   ");
    EXPECT_EQ(first.serial, "EQ2405170001    ");
    EXPECT_EQ(first.temperature, 25.5f);
    EXPECT_EQ(first.voltage, 330.0f);
    EXPECT_EQ(first.base_address, "");
    EXPECT_EQ(first.identifier, "");

    // The second module holds different readings and another serial, so a driver that read the
    // wrong cage would be noticed.
    const QsfpStatus second = cage(1).get_status();
    EXPECT_EQ(second.module_name, "EMU PHOTONICS   ");
    EXPECT_EQ(second.serial, "EQ2405170002    ");
    EXPECT_EQ(second.temperature, 30.25f);
    EXPECT_EQ(second.voltage, 327.0f);
}

TEST_F(QsfpTest, ReadingsFollowTheModuleUnits) {
    struct Reading {
        std::uint8_t high, low;
        float temperature, voltage;
    };
    // Temperature is a signed count of 1/256 degree and voltage is the unsigned count divided by
    // 100. 0xFF80 is -128 as a signed value, giving -0.5 degrees, but 65408 unsigned, giving
    // 654.08. 0x80E8 is -32536 / 256 = -127.09375 and 33000 / 100 = 330.
    for (const Reading r : {Reading{0xFF, 0x80, -0.5f, 654.08f}, Reading{0x80, 0xE8, -127.09375f, 330.0f},
                            Reading{0x19, 0x80, 25.5f, 65.28f}, Reading{0x00, 0x00, 0.0f, 0.0f}}) {
        SCOPED_TRACE(::testing::PrintToString(std::make_pair(r.high, r.low)));
        // The same two bytes go into the temperature at 22 and the voltage at 26, high byte first,
        // so one raw value checks both conversions.
        for (const std::uint8_t at : std::array<std::uint8_t, 2>{22, 26}) {
            module(0).poke(0, at, r.high);
            module(0).poke(0, static_cast<std::uint8_t>(at + 1), r.low);
        }
        // The plain getters return the raw unsigned 16-bit count; sign and scale are applied only
        // in the status. A sign-extended result would give -128 here instead of 65408.
        EXPECT_EQ(cage(0).get_temperature(), r.high << 8 | r.low);
        EXPECT_EQ(cage(0).get_voltage(), r.high << 8 | r.low);
        const QsfpStatus status = cage(0).get_status();
        EXPECT_FLOAT_EQ(status.temperature, r.temperature);
        EXPECT_FLOAT_EQ(status.voltage, r.voltage);
    }

    // A lane receives light above -7 dBm: 199.6 uW and up.
    struct Light {
        std::uint16_t raw;
        bool detected;
    };
    // Raw power counts 0.1 uW. The limit of -7 dBm is about 199.53 uW, so 1995 falls just below it
    // and 1996 just above. 65535 guards against treating the count as signed, which would make the
    // strongest light negative.
    for (const Light l : {Light{1996, true}, Light{1995, false}, Light{0, false}, Light{65535, true}}) {
        SCOPED_TRACE(l.raw);
        // Receive power takes two bytes per lane from address 34, high byte first, so lane 2 is at
        // 34 + 2 * 2 = 38.
        module(0).poke(0, 38, static_cast<std::uint8_t>(l.raw >> 8));
        module(0).poke(0, 39, static_cast<std::uint8_t>(l.raw));
        EXPECT_EQ(cage(0).get_rx_power(Channel::Channel2), l.raw);
        EXPECT_EQ(cage(0).is_channel_rx_detected(Channel::Channel2), l.detected);
    }
    // The factory modules: lanes 0 and 3 of the first cage see light, 1 and 2 do not.
    EXPECT_TRUE(cage(0).is_channel_rx_detected(Channel::Channel0));
    EXPECT_FALSE(cage(0).is_channel_rx_detected(Channel::Channel1));
    EXPECT_TRUE(cage(0).is_channel_rx_detected(Channel::Channel3));
}

TEST_F(QsfpTest, IdentifierAndModuleNameAreChecked) {
    EXPECT_EQ(cage(0).get_identifier(), "\x11");

    module(0).poke(0, 0, 0x0D);
    // Both bounds matter: the driver must keep asking for about two seconds before it gives up on
    // the identifier, and must then stop within a further 100 ms.
    const auto before = elapsed();
    try {
        cage(0).get_identifier();
        ADD_FAILURE() << "a module that never reports QSFP28 has no identifier";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid QSFP identifier");
    }
    EXPECT_GT(elapsed() - before, 2s);
    EXPECT_LT(elapsed() - before, 2100ms);

    // An empty vendor name fails the status after the serial was read.
    module(1).poke(0, 148, 0x00);
    // Recording starts after the poke, so the log holds only what get_status() does.
    core(1).record(true);
    try {
        cage(1).get_status();
        ADD_FAILURE() << "an empty vendor name is no module name";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid QSFP module name");
    }
    std::vector<std::uint32_t> transmitted;
    for (const auto& access : core(1).log()) {
        // 0x108 is the core's transmit FIFO, so these values are the bytes the driver queues for
        // the bus. 0xA0 and 0xA1 are device 0x50 shifted left by one, with the low bit clear for a
        // write and set for a read.
        if (access.write && access.offset == 0x108) transmitted.push_back(access.value);
    }
    // Write address and pointer, then read address: the serial (196), then the name (148).
    EXPECT_THAT(transmitted, ElementsAre(0xA0, 196, 0xA1, 0xA0, 148, 0xA1));
}

TEST_F(QsfpTest, ModuleFailuresEndInI2CErrorsWithinBoundedTime) {
    // The cases below hold the bus or make the module refuse bytes on purpose, so the fixture is
    // told not to expect a clean bus.
    expect_clean_bus = false;
    struct Case {
        const char* name;
        std::function<void(emu::AxiIicCore&, emu::Sff8636Module&)> arrange;
        std::function<void(QSFP&)> operation;
        const char* message;
        std::chrono::milliseconds within;
    };
    // The address in the message shows which transfer failed first. Settings select their page
    // before writing, so set_cdr() fails at 0x7F (127) and never reaches 98. The name, temperature
    // and serial are read directly and report 0x94, 0x16 and 0xC4. A read cut off partway still
    // reports 0 bytes received, even though two had crossed the bus.
    const Case cases[] = {
        {"empty cage, write", [](auto&, auto& m) { m.set_present(false); }, [](QSFP& q) { q.set_cdr(true); },
         "I2C write timeout (address phase) at device 0x50, address 0x7F", 150ms},
        {"empty cage, read", [](auto&, auto& m) { m.set_present(false); }, [](QSFP& q) { q.get_module_name(); },
         "I2C read timeout (address phase) at device 0x50, address 0x94", 150ms},
        {"module stays busy after its write", [](auto&, auto& m) { m.set_stays_busy(true); },
         [](QSFP& q) { q.set_page(3); }, "I2C write timeout (ACK phase) at device 0x50, address 0x7F", 150ms},
        {"module refuses the written bytes", [](auto&, auto& m) { m.set_nack_writes(true); },
         [](QSFP& q) { q.set_lp_mode_override(); }, "I2C write failed at device 0x50, address 0x7F", 50ms},
        {"module refuses reads", [](auto&, auto& m) { m.set_nack_read_address(true); },
         [](QSFP& q) { q.get_module_name(); },
         "I2C read failed at device 0x50, address 0x94 (received 0 of 16 bytes)", 50ms},
        {"module refuses a single-byte read", [](auto&, auto& m) { m.set_nack_read_address(true); },
         [](QSFP& q) { q.get_temperature(); },
         "I2C read failed at device 0x50, address 0x16 (received 0 of 1 bytes)", 100ms},
        // Each try waits up to a second for the bus, and one more try follows the window's end.
        {"stuck bus, write", [](auto& c, auto&) { c.set_bus_stuck(true); },
         [](QSFP& q) { q.set_tx_disable(true, Channel::Channel1); },
         "I2C write timeout (address phase) at device 0x50, address 0x7F", 2200ms},
        {"stuck bus, read", [](auto& c, auto&) { c.set_bus_stuck(true); }, [](QSFP& q) { q.get_status(); },
         "I2C read timeout (address phase) at device 0x50, address 0xC4", 150ms},
        // Write address, pointer, read address and two bytes of the name: then the bus is held.
        {"bus stuck in the middle of a read", [](auto& c, auto&) { c.stick_bus_after(5); },
         [](QSFP& q) { q.get_module_name(); },
         "I2C read failed at device 0x50, address 0x94 (received 0 of 16 bytes)", 1200ms},
        // The address phase's two bytes, then the data phase's address: then the bus is held.
        {"bus stuck in the middle of a write", [](auto& c, auto&) { c.stick_bus_after(3); },
         [](QSFP& q) { q.set_page(0); }, "I2C write failed at device 0x50, address 0x7F", 200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is in place before the time is taken, so the limit covers the driver call
        // alone.
        c.arrange(core(0), module(0));
        const auto before = elapsed();
        try {
            c.operation(cage(0));
            ADD_FAILURE() << "no error";
        } catch (const I2CError& error) {
            EXPECT_STREQ(error.what(), c.message);
            EXPECT_EQ(error.get_error_type(), ErrorType::I2CError);
            EXPECT_EQ(error.get_error_title(), "I2C Error");
            EXPECT_EQ(error.get_status(), 500);
        }
        EXPECT_LT(elapsed() - before, c.within);

        // All cases share one core and one module, so every switch is put back whichever one was
        // used; a fault left on would decide the outcome of the next case.
        core(0).set_bus_stuck(false);
        module(0).set_present(true);
        module(0).set_stays_busy(false);
        module(0).set_nack_writes(false);
        module(0).set_nack_read_address(false);
        // The module answers again once the fault is gone.
        EXPECT_NO_THROW(cage(0).set_page(0));
    }
}

TEST_F(QsfpTest, ARefusedAddressResetsTheTransmitFifoBeforeTheNextTry) {
    module(0).set_present(false);
    core(0).record(true);
    EXPECT_THROW(cage(0).set_page(0), I2CError);
    const auto writes = core(0).control_writes();
    // Each try: start (0x0D), stop (0x09), then the transmit FIFO reset (0x0B) and enable (0x01).
    ASSERT_GE(writes.size(), 8u);
    // Only the first two tries are compared, since their total depends on how many fit in the time
    // window; the size check above keeps begin() + 8 in range. Dropping 0x04 from 0x0D gives 0x09
    // and ends the transfer, and 0x02 in 0x0B empties the FIFO. Without that, bytes queued behind
    // the refused address would go out in the next try.
    EXPECT_THAT(std::vector<std::uint32_t>(writes.begin(), writes.begin() + 8),
                ElementsAre(0x0D, 0x09, 0x0B, 0x01, 0x0D, 0x09, 0x0B, 0x01));
}

TEST_F(QsfpTest, AWriteIsAcknowledgedOnceTheModuleHasCommittedIt) {
    // The module refuses its address for the longest write cycle a module may take; the writer waits
    // it out.
    module(0).set_write_cycle(40ms);
    // The byte is looked at right after the call with no further wait, so returning before the 40
    // ms cycle had ended would show the old value. Lane 3 is bit 3, hence 0x08.
    EXPECT_TRUE(cage(0).set_tx_disable(true, Channel::Channel3));
    EXPECT_EQ(module(0).peek(0, 86), 0x08);
    EXPECT_THAT(core(0).protocol_faults(), IsEmpty());
}

// A clock as a thread sees it that the system leaves waiting longer than the I2C window between any
// two looks at the time (a machine under heavy load).
class StarvedClock final : public hal::Clock {
public:
    // Each look at the time costs a second, so a deadline computed from one call has already
    // passed at the next.
    time_point now() override { return at += std::chrono::seconds(1); }
    void sleep_for(duration length) override { at += length; }
    void micro_sleep(std::uint64_t microseconds) override { at += std::chrono::microseconds(microseconds); }

private:
    time_point at{};
};

// Such a thread still has its transfers done: the bus is tried once more after the deadline before a
// timeout is declared, and the module, whose write cycle is long over by then, answers that try.
TEST_F(QsfpTest, AThreadThatWaitedPastTheWindowTriesOnceMore) {
    // Declared before the guard below, so it is destroyed after it: the emulator's clock is back
    // in place before this one goes, even if the test leaves early.
    StarvedClock starved;
    hal::install_clock(&starved);
    struct Restore {
        ~Restore() { emu::Emulator::instance().use_virtual_time(true); }
    } restore;
    EXPECT_NO_THROW(cage(0).set_page(3));
    EXPECT_EQ(module(0).peek(0, 0x7F), 3);
}

TEST_F(QsfpTest, ControlSettingsStayInTheCardFile) {
    cage(0).set_tx_disable(true, Channel::Channel1);
    cage(1).set_eq(TXInputEQ::Eq3dB);
    // The drivers are released before the accessor they use, and both before the card is opened
    // again.
    cages = {};
    accessor.reset();

    card = &emu::Emulator::instance().open_card(node);
    // Lane 1 is bit 1, giving 0x02, and 3 dB fills both nibbles, giving 0x33.
    EXPECT_EQ(card->qsfp_module(0).peek(0, 86), 0x02);
    EXPECT_EQ(card->qsfp_module(1).peek(3, 234), 0x33);
    // The selected page persists too: set_eq() left page 3 selected, and reopening the card does
    // not return it to 0.
    EXPECT_EQ(card->qsfp_module(1).selected_page(), 3);
    EXPECT_EQ(card->qsfp_module(1).peek(0, 148), 'E');
}

}  // namespace
}  // namespace vq
