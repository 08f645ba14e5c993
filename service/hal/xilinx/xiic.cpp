/*
 * Moves bytes over an I2C bus by reading and writing the core's registers and polling its status
 * bits, with no interrupt involved. Send and Recv each claim the bus, queue the address byte, hand
 * the bytes to SendData or RecvData, and then release the bus unless a repeated start is pending.
 * The data phases return the bytes left undone, which the callers subtract from ByteCount. The
 * repeated-start bit in the control register carries state from one transfer to the next: it tells
 * the next call that the bus is still held. CfgInitialize resets the core.
 */
#include "service/hal/xilinx/xiic.hpp"

#include "service/hal/clock.hpp"

#include <spdlog/spdlog.h>

#include <utility>

std::uint32_t Xil_AssertStatus = 0;

// Only logs and returns, so the code after a failed assertion goes on running.
extern "C" void Xil_Assert(const char* File, int Line) { SPDLOG_DEBUG("Xil_Assert @ {}:{}\n", File, Line); }

void XIic_StubStatusHandler(void*, int) {}

void XIic_StubHandler(void*, int) {}

XIic::XIic(vq::registers::internal::MMapAccessor&& window) : Window(std::move(window)) {}

std::uint32_t XIic::ReadReg(std::uint32_t Offset) { return Window.read(Offset, 1).front(); }

void XIic::WriteReg(std::uint32_t Offset, std::uint32_t Value) { Window.write(Offset, {Value}); }

// Reads at least once, and checks the value before the deadline, so a bit that shows up on the
// last read still counts. There is no pause between reads.
std::optional<std::uint32_t> XIic::PollReg(std::uint32_t Offset, std::uint32_t Mask, bool WantSet) {
    const auto deadline = vq::hal::clock().now() + XIIC_POLL_TIMEOUT;
    while (true) {
        const std::uint32_t value = ReadReg(Offset);
        if (((value & Mask) != 0) == WantSet) return value;
        if (vq::hal::clock().now() > deadline) return std::nullopt;
    }
}

unsigned XIic::Send(std::uint8_t Address, const std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option) {
    if (WaitBusFree() == 1) return 0;

    unsigned remaining = ByteCount;
    bool started = true;
    if ((ReadReg(XIIC_CR_REG_OFFSET) & XIIC_CR_REPEATED_START_MASK) != 0) {
        // The previous transfer kept the bus: the address goes out after a repeated start.
        Send7BitAddress(Address, XIIC_WRITE_OPERATION);
    } else {
        Send7BitAddress(Address, XIIC_WRITE_OPERATION);
        // Flags left by an earlier transfer must go before the start: SendData takes an old error
        // for a failure of this transfer, and an old transmit-empty for the address having gone
        // out.
        ClearIisr(XIIC_INTR_ARB_LOST_MASK | XIIC_INTR_TX_ERROR_MASK | XIIC_INTR_TX_EMPTY_MASK);
        // Setting the master bit issues the start condition, and the core then sends the address
        // already waiting in the FIFO.
        WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_MSMS_MASK | XIIC_CR_DIR_IS_TX_MASK);
        started = PollReg(XIIC_SR_REG_OFFSET, XIIC_SR_BUS_BUSY_MASK, true).has_value();
        // The idle bus may have left this flag set, and SendData treats it as a failure, so it is
        // cleared once the bus is seen busy.
        ClearIisr(XIIC_INTR_BNB_MASK);
    }
    if (started) remaining = SendData(BufferPtr, ByteCount, Option);

    const std::uint32_t control = ReadReg(XIIC_CR_REG_OFFSET);
    if ((control & XIIC_CR_REPEATED_START_MASK) != 0) return ByteCount - remaining;
    // The master bit is still set when the data phase ended early; clearing it issues the stop
    // that SendData did not get to.
    if ((control & XIIC_CR_MSMS_MASK) != 0) WriteReg(XIIC_CR_REG_OFFSET, control & ~XIIC_CR_MSMS_MASK);
    if ((ReadReg(XIIC_SR_REG_OFFSET) & XIIC_SR_ADDR_AS_SLAVE_MASK) != 0) {
        WriteReg(XIIC_CR_REG_OFFSET, 0);
    } else if (!PollReg(XIIC_SR_REG_OFFSET, XIIC_SR_BUS_BUSY_MASK, false)) {
        // The stop never freed the bus: the transfer did not end, so nothing counts as sent (as Recv
        // reports a bus that stays busy).
        return 0;
    }
    // With three bytes and an error seen while waiting to queue the second, SendData returns 2 and
    // the result is 1. An unacknowledged address leaves all three, so the result is 0.
    return ByteCount - remaining;
}

unsigned XIic::SendData(const std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option) {
    constexpr std::uint32_t failed = XIIC_INTR_ARB_LOST_MASK | XIIC_INTR_TX_ERROR_MASK | XIIC_INTR_BNB_MASK;
    for (unsigned left = ByteCount; left > 0; --left, ++BufferPtr) {
        const auto status = PollReg(XIIC_IISR_OFFSET, failed | XIIC_INTR_TX_EMPTY_MASK, true);
        // An error outranks transmit-empty when both are set.
        if (!status || (*status & failed) != 0) return left;

        if (left > 1) {
            WriteReg(XIIC_DTR_REG_OFFSET, *BufferPtr);
        } else {
            if (Option == XIIC_STOP) {
                // Master cleared before the last byte: the core stops once it has gone out.
                WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_DIR_IS_TX_MASK);
            }
            WriteReg(XIIC_DTR_REG_OFFSET, *BufferPtr);
            if (Option == XIIC_REPEATED_START) {
                // The flag still stands from before this byte was written; without the clear, the
                // poll would return at once and the repeated start could be set before the byte
                // had left.
                ClearIisr(XIIC_INTR_TX_EMPTY_MASK);
                if (!PollReg(XIIC_IISR_OFFSET, XIIC_INTR_TX_EMPTY_MASK, true)) return left;
                WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_MSMS_MASK |
                                                 XIIC_CR_DIR_IS_TX_MASK | XIIC_CR_REPEATED_START_MASK);
            }
        }
        ClearIisr(XIIC_INTR_TX_EMPTY_MASK);
    }
    // Every byte went out; a stop that never shows is caught by Send's wait for a free bus.
    if (Option == XIIC_STOP) PollReg(XIIC_IISR_OFFSET, XIIC_INTR_BNB_MASK, true);
    return 0;
}

unsigned XIic::Recv(std::uint8_t Address, std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option) {
    ClearIisr(XIIC_INTR_RX_FULL_MASK | XIIC_INTR_TX_ERROR_MASK | XIIC_INTR_ARB_LOST_MASK);
    // Depth 0 raises receive-full for every single byte, which RecvData relies on to count them
    // one at a time.
    WriteReg(XIIC_RFD_REG_OFFSET, 0);

    unsigned remaining = ByteCount;
    bool started = true;
    const std::uint32_t control = ReadReg(XIIC_CR_REG_OFFSET);
    if ((control & XIIC_CR_REPEATED_START_MASK) != 0) {
        // The bus is still ours: switch to receive (no acknowledge for a single byte) and address the
        // device after a repeated start.
        std::uint32_t receive = control & ~XIIC_CR_DIR_IS_TX_MASK;
        if (ByteCount == 1) receive |= XIIC_CR_NO_ACK_MASK;
        WriteReg(XIIC_CR_REG_OFFSET, receive);
        Send7BitAddress(Address, XIIC_READ_OPERATION);
    } else {
        Send7BitAddress(Address, XIIC_READ_OPERATION);
        // A single byte is also the last one, so its missing acknowledge has to be arranged before
        // the start; RecvData does this itself only when two bytes are left.
        const std::uint32_t start = ByteCount == 1
                                        ? XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_MSMS_MASK | XIIC_CR_NO_ACK_MASK
                                        : XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_MSMS_MASK;
        WriteReg(XIIC_CR_REG_OFFSET, start);
        started = PollReg(XIIC_SR_REG_OFFSET, XIIC_SR_BUS_BUSY_MASK, true).has_value();
        ClearIisr(XIIC_INTR_BNB_MASK);
    }
    if (started) remaining = RecvData(BufferPtr, ByteCount, Option);

    if ((ReadReg(XIIC_CR_REG_OFFSET) & XIIC_CR_REPEATED_START_MASK) == 0) WriteReg(XIIC_CR_REG_OFFSET, 0);
    // A bus that stays busy gives 0 even though bytes may already have been stored in the buffer.
    if (WaitBusFree() == 1) return 0;
    return ByteCount - remaining;
}

unsigned XIic::RecvData(std::uint8_t* BufferPtr, unsigned ByteCount, std::uint8_t Option) {
    for (unsigned left = ByteCount; left > 0; --left, ++BufferPtr) {
        // Before the last byte a missing acknowledge also ends the transfer. For the last byte it
        // cannot: the driver itself does not acknowledge it.
        const std::uint32_t failed = left == 1 ? XIIC_INTR_ARB_LOST_MASK | XIIC_INTR_BNB_MASK
                                               : XIIC_INTR_ARB_LOST_MASK | XIIC_INTR_TX_ERROR_MASK | XIIC_INTR_BNB_MASK;
        const auto status = PollReg(XIIC_IISR_OFFSET, failed | XIIC_INTR_RX_FULL_MASK, true);
        // Unlike in SendData, a received byte outranks an error: a status of 0x18, receive-full
        // with bus-not-busy, still delivers its byte.
        if (!status || (*status & XIIC_INTR_RX_FULL_MASK) == 0) return left;

        const std::uint32_t control = ReadReg(XIIC_CR_REG_OFFSET);
        if (left == 1) {
            if (Option == XIIC_STOP) {
                // The master bit is dropped before the read, because reading the byte first would
                // let the core clock in another one.
                WriteReg(XIIC_CR_REG_OFFSET, XIIC_CR_ENABLE_DEVICE_MASK);
                *BufferPtr = static_cast<std::uint8_t>(ReadReg(XIIC_DRR_REG_OFFSET));
            } else {
                *BufferPtr = static_cast<std::uint8_t>(ReadReg(XIIC_DRR_REG_OFFSET));
                if (Option == XIIC_REPEATED_START) {
                    WriteReg(XIIC_CR_REG_OFFSET,
                             XIIC_CR_ENABLE_DEVICE_MASK | XIIC_CR_MSMS_MASK | XIIC_CR_REPEATED_START_MASK);
                }
            }
        } else if (left == 2) {
            // The core clocks the next byte once this one is read: that last byte is not acknowledged.
            WriteReg(XIIC_CR_REG_OFFSET, control | XIIC_CR_NO_ACK_MASK);
            *BufferPtr = static_cast<std::uint8_t>(ReadReg(XIIC_DRR_REG_OFFSET));
        } else {
            *BufferPtr = static_cast<std::uint8_t>(ReadReg(XIIC_DRR_REG_OFFSET));
        }
        ClearIisr(XIIC_INTR_RX_FULL_MASK | XIIC_INTR_TX_ERROR_MASK | XIIC_INTR_ARB_LOST_MASK);
    }
    // A stop that never shows is caught by Recv's wait for a free bus.
    if (Option == XIIC_STOP) PollReg(XIIC_IISR_OFFSET, XIIC_INTR_BNB_MASK, true);
    return 0;
}

int XIic::WaitBusFree() {
    for (int reads = 1;; ++reads) {
        if (IsBusy() == 0) return 0;
        // Tested before the pause, so 10002 reads have 10001 pauses of 100 us between them.
        if (reads == XIIC_BUS_FREE_READS) return 1;
        vq::hal::sleep_for(XIIC_BUS_FREE_PAUSE);
    }
}

int XIic::CfgInitialize(XIic_Config* Config) {
    // Cleared before the check, so a refused call leaves the driver marked not ready.
    ReadyState = 0;
    if (StartedState == XIL_COMPONENT_IS_STARTED) return XST_DEVICE_IS_STARTED;

    BaseAddress = Config->BaseAddress;
    TenBitAddress = Config->Has10BitAddr;
    GpOutputWidth = Config->GpOutWidth;
    SendBuffer = nullptr;
    RecvBuffer = nullptr;
    Options = 0;
    Reserved32 = 0;
    Reserved64 = 0;
    // The stubs keep the handlers callable until real ones are set.
    StatusHandler = XIic_StubStatusHandler;
    RecvHandler = XIic_StubHandler;
    SendHandler = XIic_StubHandler;
    ReadyState = XIL_COMPONENT_IS_READY;
    StartedState = 0;
    Reset();
    ClearStats();
    return XST_SUCCESS;
}

void XIic::Reset() { WriteReg(XIIC_RESETR_OFFSET, XIIC_RESET_MASK); }

std::uint32_t XIic::ReadIisr() { return ReadReg(XIIC_IISR_OFFSET); }

void XIic::WriteIisr(std::uint32_t Value) { WriteReg(XIIC_IISR_OFFSET, Value); }

// Writes back only bits that are set now, since writing a 1 to a clear bit would set it. With
// status 0x14 and mask 0x07 it writes 0x04, and 0x10 stays pending.
void XIic::ClearIisr(std::uint32_t Mask) { WriteIisr(ReadIisr() & Mask); }

std::uint32_t XIic::IsBusy() { return (ReadReg(XIIC_SR_REG_OFFSET) & XIIC_SR_BUS_BUSY_MASK) != 0 ? 1 : 0; }

// Takes the unshifted 7-bit address: 0x50 goes out as 0xA0 for a write and 0xA1 for a read.
void XIic::Send7BitAddress(std::uint8_t SlaveAddress, std::uint8_t Operation) {
    WriteReg(XIIC_DTR_REG_OFFSET, ((static_cast<std::uint32_t>(SlaveAddress) << 1) & 0xFE) | Operation);
}

int XIic::GetGpOutput(std::uint8_t* OutputValuePtr) {
    // Without an output port the caller's value is left untouched.
    if (GpOutputWidth == 0) return XST_NO_FEATURE;
    *OutputValuePtr = static_cast<std::uint8_t>(ReadReg(XIIC_GPO_REG_OFFSET));
    return XST_SUCCESS;
}

int XIic::SetGpOutput(std::uint8_t OutputValue) {
    if (GpOutputWidth == 0) return XST_NO_FEATURE;
    WriteReg(XIIC_GPO_REG_OFFSET, OutputValue);
    return XST_SUCCESS;
}

void XIic::ClearStats() { Stats = XIicStats{}; }
