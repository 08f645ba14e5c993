#include "service/hal/xilinx/xiic.hpp"

#include "tests/hal/qsfp_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::uint8_t module_address = 0x50;
constexpr std::uint8_t first_control_byte = 86;  // lower memory bytes 86-106 are writable

class XIicTest : public testing::QsfpCardTest {
protected:
    void SetUp() override {
        QsfpCardTest::SetUp();
        iic.emplace(registers::internal::MMapAccessor(0x900000, 0x4090, *accessor));
        // These tests look at single transfers: the module commits its writes at once.
        module(0).set_write_cycle(0ns);
    }

    // How many receive-FIFO reads the log holds before its entry `end`.
    static std::size_t fifo_reads_before(const std::vector<emu::AxiIicCore::Access>& log, std::size_t end) {
        return static_cast<std::size_t>(std::count_if(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(end),
                                                      [](const auto& a) { return !a.write && a.offset == 0x10C; }));
    }
    static std::size_t index_of_control_write(const std::vector<emu::AxiIicCore::Access>& log, std::uint32_t value) {
        const auto found = std::find(log.begin(), log.end(), emu::AxiIicCore::Access{true, 0x100, value});
        return static_cast<std::size_t>(found - log.begin());
    }

    std::optional<XIic> iic;
};

TEST_F(XIicTest, TransfersMoveEveryByteWithTheControlSequenceOfTheirLength) {
    for (const unsigned count : {1u, 2u, 16u}) {
        SCOPED_TRACE(count);
        core(0).clear_observations();
        core(0).record(true);

        // Send: the register pointer, then count - 1 bytes stored from it on.
        std::vector<std::uint8_t> frame(count);
        frame[0] = first_control_byte;
        std::iota(frame.begin() + 1, frame.end(), static_cast<std::uint8_t>(0xA0 + count));
        EXPECT_EQ(iic->Send(module_address, frame.data(), count, XIIC_STOP), count);
        EXPECT_THAT(core(0).control_writes(), ElementsAre(0x0D, 0x09));
        for (unsigned i = 1; i < count; ++i) EXPECT_EQ(module(0).peek(0, static_cast<std::uint8_t>(first_control_byte + i - 1)), frame[i]);

        // Recv: count bytes from the pointer on.
        const std::uint8_t pointer = first_control_byte;
        ASSERT_EQ(iic->Send(module_address, &pointer, 1, XIIC_STOP), 1u);
        core(0).clear_observations();
        std::vector<std::uint8_t> received(count, 0xEE);
        EXPECT_EQ(iic->Recv(module_address, received.data(), count, XIIC_STOP), count);
        for (unsigned i = 0; i < count; ++i) EXPECT_EQ(received[i], module(0).peek(0, static_cast<std::uint8_t>(first_control_byte + i)));

        // A single byte goes unacknowledged from the start; otherwise the no-acknowledge bit is set
        // before the last-but-one byte is read, so that the core refuses the last one.
        const auto log = core(0).log();
        if (count == 1) {
            EXPECT_THAT(core(0).control_writes(), ElementsAre(0x15, 0x01, 0x00));
        } else {
            EXPECT_THAT(core(0).control_writes(), ElementsAre(0x05, 0x15, 0x01, 0x00));
            EXPECT_EQ(fifo_reads_before(log, index_of_control_write(log, 0x15)), count - 2);
        }
        EXPECT_EQ(fifo_reads_before(log, index_of_control_write(log, 0x01)), count - 1);
        EXPECT_EQ(core(0).starts(), 1u);
        EXPECT_EQ(core(0).stops(), 1u);
        EXPECT_FALSE(core(0).bus_busy());
    }
}

TEST_F(XIicTest, AnAddressNobodyAcknowledgesSendsNothingAndReleasesTheBus) {
    module(0).set_present(false);
    core(0).record(true);
    const std::uint8_t bytes[2] = {first_control_byte, 0x11};
    EXPECT_EQ(iic->Send(module_address, bytes, 2, XIIC_STOP), 0u);
    EXPECT_THAT(core(0).control_writes(), ElementsAre(0x0D, 0x09));
    EXPECT_EQ(core(0).stops(), 1u);
    EXPECT_FALSE(core(0).bus_busy());

    std::uint8_t received[16] = {};
    EXPECT_EQ(iic->Recv(module_address, received, 16, XIIC_STOP), 0u);
    EXPECT_EQ(core(0).stops(), 2u);
    EXPECT_FALSE(core(0).bus_busy());
    EXPECT_EQ(module(0).peek(0, first_control_byte), 0x00);
}

TEST_F(XIicTest, ARepeatedStartKeepsTheBusBetweenSendAndRecv) {
    module(0).poke(0, 86, 0x01);
    module(0).poke(0, 87, 0x02);
    module(0).poke(0, 88, 0x03);
    module(0).poke(0, 89, 0x04);
    core(0).record(true);

    const std::uint8_t pointer = first_control_byte;
    EXPECT_EQ(iic->Send(module_address, &pointer, 1, XIIC_REPEATED_START), 1u);
    EXPECT_THAT(core(0).control_writes(), ElementsAre(0x0D, 0x2D));
    EXPECT_TRUE(core(0).bus_busy());
    EXPECT_EQ(core(0).stops(), 0u);

    std::uint8_t received[4] = {};
    EXPECT_EQ(iic->Recv(module_address, received, 4, XIIC_STOP), 4u);
    EXPECT_THAT(received, ElementsAre(0x01, 0x02, 0x03, 0x04));
    // The core drops the repeated-start bit once it has issued the repeated start.
    EXPECT_THAT(core(0).control_writes(), ElementsAre(0x0D, 0x2D, 0x25, 0x15, 0x01, 0x00));
    // The read address goes out after the switch to receive.
    const auto log = core(0).log();
    const auto read_address = std::find(log.begin(), log.end(), emu::AxiIicCore::Access{true, 0x108, 0xA1});
    EXPECT_GT(read_address - log.begin(), static_cast<std::ptrdiff_t>(index_of_control_write(log, 0x25)));
    EXPECT_EQ(core(0).starts(), 1u);
    EXPECT_EQ(core(0).repeated_starts(), 1u);
    EXPECT_EQ(core(0).stops(), 1u);
}

// A single byte read after a repeated start is the last of its transfer: the core must refuse it
// (no acknowledge) before it comes, or the device goes on driving the bus into the stop.
TEST_F(XIicTest, AOneByteReadAfterARepeatedStartIsNotAcknowledged) {
    module(0).poke(0, first_control_byte, 0x5A);
    core(0).record(true);
    const std::uint8_t pointer = first_control_byte;
    ASSERT_EQ(iic->Send(module_address, &pointer, 1, XIIC_REPEATED_START), 1u);
    std::uint8_t received = 0;
    EXPECT_EQ(iic->Recv(module_address, &received, 1, XIIC_STOP), 1u);
    EXPECT_EQ(received, 0x5A);
    // Receive with no-acknowledge set together, on the bus still held: 0x2D - 0x08 + 0x10.
    EXPECT_THAT(core(0).control_writes(), ElementsAre(0x0D, 0x2D, 0x35, 0x01, 0x00));
    EXPECT_EQ(core(0).repeated_starts(), 1u);
    EXPECT_EQ(core(0).stops(), 1u);
    EXPECT_THAT(core(0).protocol_faults(), ::testing::IsEmpty());
}

TEST_F(XIicTest, WaitBusFreeGivesUpAfter10002StatusReads) {
    core(0).set_bus_stuck(true);
    EXPECT_EQ(iic->WaitBusFree(), 1);
    EXPECT_EQ(core(0).reads_of(0x104), 10002u);
    // 10001 pauses of 100 us, and the reads themselves.
    EXPECT_GE(elapsed(), 1000100us);
    EXPECT_LT(elapsed(), 1100ms);

    core(0).set_bus_stuck(false);
    core(0).clear_observations();
    EXPECT_EQ(iic->WaitBusFree(), 0);
    EXPECT_EQ(core(0).reads_of(0x104), 1u);
}

TEST_F(XIicTest, InitialisationAndGeneralPurposeOutput) {
    std::uint8_t output = 0xEE;
    EXPECT_EQ(iic->GetGpOutput(&output), XST_NO_FEATURE);
    EXPECT_EQ(iic->SetGpOutput(0x5A), XST_NO_FEATURE);
    EXPECT_EQ(output, 0xEE);
    EXPECT_EQ(core(0).accesses(), 0u);

    core(0).record(true);
    XIic_Config config{.DeviceId = 7, .BaseAddress = 0x900000, .Has10BitAddr = 0, .GpOutWidth = 8};
    EXPECT_EQ(iic->CfgInitialize(&config), XST_SUCCESS);
    EXPECT_EQ(iic->ReadyState, XIL_COMPONENT_IS_READY);
    EXPECT_EQ(iic->StartedState, 0u);
    EXPECT_EQ(iic->BaseAddress, 0x900000u);
    EXPECT_EQ(iic->GpOutputWidth, 8);
    EXPECT_EQ(iic->StatusHandler, &XIic_StubStatusHandler);
    EXPECT_EQ(iic->SendHandler, &XIic_StubHandler);
    EXPECT_THAT(core(0).log(), ElementsAre(emu::AxiIicCore::Access{true, 0x040, 0xA}));

    EXPECT_EQ(iic->SetGpOutput(0x5A), XST_SUCCESS);
    EXPECT_EQ(iic->GetGpOutput(&output), XST_SUCCESS);
    EXPECT_EQ(output, 0x5A);

    // A core marked started is left alone but for its ready state.
    core(0).clear_observations();
    iic->StartedState = XIL_COMPONENT_IS_STARTED;
    XIic_Config other{.DeviceId = 8, .BaseAddress = 0x980000, .Has10BitAddr = 1, .GpOutWidth = 0};
    EXPECT_EQ(iic->CfgInitialize(&other), XST_DEVICE_IS_STARTED);
    EXPECT_EQ(iic->ReadyState, 0u);
    EXPECT_EQ(iic->BaseAddress, 0x900000u);
    EXPECT_EQ(iic->GpOutputWidth, 8);
    EXPECT_EQ(core(0).accesses(), 0u);
}

// Transfers whose awaited status never comes end short within a bounded time instead of spinning.
TEST_F(XIicTest, TransfersThatNeverEndComeBackShort) {
    expect_clean_bus = false;
    struct Case {
        const char* name;
        void (*arrange)(emu::AxiIicCore&, emu::Sff8636Module&);
        bool send;
        unsigned count;
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        // The last-byte poll does not watch for a refused address: only its bound ends it.
        {"single byte read refused at its address",
         [](emu::AxiIicCore&, emu::Sff8636Module& m) { m.set_nack_read_address(true); }, false, 1, 100ms},
        {"bus held low after the address of a write",
         [](emu::AxiIicCore& c, emu::Sff8636Module&) { c.stick_bus_after(1); }, true, 2, 100ms},
        {"bus held low in the middle of a read",
         [](emu::AxiIicCore& c, emu::Sff8636Module&) { c.stick_bus_after(3); }, false, 16, 1200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(core(0), module(0));
        const auto before = elapsed();
        std::uint8_t bytes[16] = {first_control_byte, 0x11};
        const unsigned done = c.send ? iic->Send(module_address, bytes, c.count, XIIC_STOP)
                                     : iic->Recv(module_address, bytes, c.count, XIIC_STOP);
        EXPECT_EQ(done, 0u);
        EXPECT_LT(elapsed() - before, c.within);

        core(0).set_bus_stuck(false);
        module(0).set_nack_read_address(false);
    }
    // The bus works again once the device lets go.
    const std::uint8_t pointer = first_control_byte;
    std::uint8_t value = 0;
    iic->WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_TX_FIFO_RESET_MASK);
    iic->WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK);
    EXPECT_EQ(iic->Send(module_address, &pointer, 1, XIIC_STOP), 1u);
    EXPECT_EQ(iic->Recv(module_address, &value, 1, XIIC_STOP), 1u);
}

}  // namespace
}  // namespace vq
