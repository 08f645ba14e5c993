#pragma once
// Polled (interrupt-free) master driver for the Xilinx AXI IIC core that drives each QSFP cage's I2C
// bus. It keeps the vendor driver's names and layout (global namespace, CamelCase) so that it reads
// side by side with the core's documentation; every register access is one 32-bit access through the
// core's mapped BAR window.

#include "service/hal/accessors/mmap_accessor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

// Register offsets in the core's window.
inline constexpr std::uint32_t XIIC_IISR_OFFSET = 0x020;     // interrupt status; a 1 written toggles a bit
inline constexpr std::uint32_t XIIC_RESETR_OFFSET = 0x040;   // soft reset
inline constexpr std::uint32_t XIIC_CR_REG_OFFSET = 0x100;   // control
inline constexpr std::uint32_t XIIC_SR_REG_OFFSET = 0x104;   // status
inline constexpr std::uint32_t XIIC_DTR_REG_OFFSET = 0x108;  // transmit FIFO
inline constexpr std::uint32_t XIIC_DRR_REG_OFFSET = 0x10C;  // receive FIFO
inline constexpr std::uint32_t XIIC_RFD_REG_OFFSET = 0x120;  // receive FIFO interrupt depth
inline constexpr std::uint32_t XIIC_GPO_REG_OFFSET = 0x124;  // general-purpose output

inline constexpr std::uint32_t XIIC_RESET_MASK = 0xA;

// Control register bits.
inline constexpr std::uint32_t XIIC_CR_ENABLE_DEVICE_MASK = 0x01;
inline constexpr std::uint32_t XIIC_CR_TX_FIFO_RESET_MASK = 0x02;
inline constexpr std::uint32_t XIIC_CR_MSMS_MASK = 0x04;  // set: start condition; cleared: stop condition
inline constexpr std::uint32_t XIIC_CR_DIR_IS_TX_MASK = 0x08;
inline constexpr std::uint32_t XIIC_CR_NO_ACK_MASK = 0x10;  // do not acknowledge the next received byte
inline constexpr std::uint32_t XIIC_CR_REPEATED_START_MASK = 0x20;

// Status register bits.
inline constexpr std::uint32_t XIIC_SR_ADDR_AS_SLAVE_MASK = 0x02;
inline constexpr std::uint32_t XIIC_SR_BUS_BUSY_MASK = 0x04;

// Interrupt status bits.
inline constexpr std::uint32_t XIIC_INTR_ARB_LOST_MASK = 0x01;
inline constexpr std::uint32_t XIIC_INTR_TX_ERROR_MASK = 0x02;  // the device did not acknowledge
inline constexpr std::uint32_t XIIC_INTR_TX_EMPTY_MASK = 0x04;
inline constexpr std::uint32_t XIIC_INTR_RX_FULL_MASK = 0x08;
inline constexpr std::uint32_t XIIC_INTR_BNB_MASK = 0x10;  // bus not busy

// Bit 0 of the address byte.
inline constexpr std::uint8_t XIIC_WRITE_OPERATION = 0;
inline constexpr std::uint8_t XIIC_READ_OPERATION = 1;

// Transfer options: end with a stop, or keep the bus for a repeated start.
inline constexpr std::uint8_t XIIC_STOP = 0;
inline constexpr std::uint8_t XIIC_REPEATED_START = 1;

inline constexpr int XST_SUCCESS = 0;
inline constexpr int XST_DEVICE_IS_STARTED = 5;
inline constexpr int XST_NO_FEATURE = 19;
inline constexpr std::uint32_t XIL_COMPONENT_IS_READY = 0x11111111;
inline constexpr std::uint32_t XIL_COMPONENT_IS_STARTED = 0x22222222;

// How long one poll waits for an awaited bit. The core sets them within a few byte times (about
// 0.1 ms at 100 kHz) and a device may stretch the clock for at most the SMBus timeout of 25-35 ms;
// past this the core or the bus is wedged, and the transfer ends short instead of hanging its caller
// (who holds the card's lock).
inline constexpr std::chrono::milliseconds XIIC_POLL_TIMEOUT{35};

// WaitBusFree: status reads and the pause between two of them (about 1 s in all).
inline constexpr int XIIC_BUS_FREE_READS = 10002;
inline constexpr std::chrono::microseconds XIIC_BUS_FREE_PAUSE{100};

struct XIic_Config {
    std::uint16_t DeviceId;  // not read by the driver
    std::uint64_t BaseAddress;
    int Has10BitAddr;
    std::uint8_t GpOutWidth;  // 0: the core has no general-purpose output
};

// Statistics counters; nothing here increments them.
struct XIicStats {
    std::uint8_t ArbitrationLost;
    std::uint8_t RepeatedStarts;
    std::uint8_t BusBusy;
    std::uint8_t RecvBytes;
    std::uint8_t RecvInterrupts;
    std::uint8_t SendBytes;
    std::uint8_t SendInterrupts;
    std::uint8_t TxErrors;
    std::uint8_t IicInterrupts;
};

using XIic_Handler = void (*)(void* CallBackRef, int ByteCount);
using XIic_StatusHandler = void (*)(void* CallBackRef, int StatusEvent);

void XIic_StubStatusHandler(void* CallBackRef, int StatusEvent);
void XIic_StubHandler(void* CallBackRef, int ByteCount);

extern "C" {
void Xil_Assert(const char* File, int Line);
extern std::uint32_t Xil_AssertStatus;
}

// One core. Not thread-safe: its callers hold the card's lock.
class XIic {
public:
    explicit XIic(vq::registers::internal::MMapAccessor&& window);

    // Writes ByteCount bytes to the device; the bytes sent, 0 when the bus did not become free.
    unsigned Send(std::uint8_t Address, const std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option);
    // Reads ByteCount bytes from the device; the bytes received, 0 when the bus stayed busy afterwards.
    unsigned Recv(std::uint8_t Address, std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option);
    // The data phases of Send and Recv: the number of bytes left undone.
    unsigned SendData(const std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option);
    unsigned RecvData(std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option);
    // 0 when the bus is free, 1 when it stayed busy.
    int WaitBusFree();

    int CfgInitialize(XIic_Config* Config);
    void Reset();

    std::uint32_t ReadIisr();
    void WriteIisr(std::uint32_t Value);
    void ClearIisr(std::uint32_t Mask);
    std::uint32_t IsBusy();
    void Send7BitAddress(std::uint8_t SlaveAddress, std::uint8_t Operation);
    int GetGpOutput(std::uint8_t* OutputValuePtr);
    int SetGpOutput(std::uint8_t OutputValue);
    void ClearStats();

    // One 32-bit access to a core register; the QSFP layer reads the status and resets the transmit
    // FIFO through these between its retries.
    std::uint32_t ReadReg(std::uint32_t Offset);
    void WriteReg(std::uint32_t Offset, std::uint32_t Value);

    XIicStats Stats{};
    std::uint64_t BaseAddress = 0;
    int TenBitAddress = 0;
    std::uint32_t ReadyState = 0;
    std::uint32_t StartedState = 0;
    std::uint32_t Options = 0;
    std::uint8_t* SendBuffer = nullptr;
    std::uint8_t* RecvBuffer = nullptr;
    std::uint32_t Reserved32 = 0;  // cleared by CfgInitialize, used by nothing here
    std::uint8_t GpOutputWidth = 0;
    XIic_StatusHandler StatusHandler = nullptr;
    void* StatusCallBackRef = nullptr;
    XIic_Handler RecvHandler = nullptr;
    void* RecvCallBackRef = nullptr;
    XIic_Handler SendHandler = nullptr;
    void* SendCallBackRef = nullptr;
    std::uint64_t Reserved64 = 0;  // cleared by CfgInitialize, used by nothing here

private:
    // Reads the register until (value & Mask) is non-zero (WantSet) or zero (!WantSet): the last
    // value, or nothing when XIIC_POLL_TIMEOUT passed first.
    std::optional<std::uint32_t> PollReg(std::uint32_t Offset, std::uint32_t Mask, bool WantSet);

    vq::registers::internal::MMapAccessor Window;
};
