#pragma once
// The map of the card's control and status register block: every named register as an empty type
// that carries its byte offset, word count and element count, grouped by namespace, plus the few
// offsets that the reset and stream-state sequences write without a named register.
//
// Offsets are bytes from the start of the block, the space of vq::registers::Accessor; each word is
// 32 bits. Word k of a multi-word register lies at offset + 4k (a 64-bit value keeps its low half in
// word 0); element i of a register array is one word at offset + 4i.
//
// A register's printed name is its qualified type name, taken from the compiler rather than written
// a second time, so that the name a dump prints cannot drift from the type it was read through.

#include <boost/mp11/list.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>

namespace vq::registers {

// Where the block sits in the card's BAR, and how long it is: it ends with the one word of
// mng::PciErrEn at 0x800.
inline constexpr std::uint64_t block_bar_offset = 0x400000;
inline constexpr std::uint64_t block_size = 0x804;

inline constexpr std::uint64_t word_bytes = 4;

// One register of `Words` consecutive words.
template <std::uint64_t Offset, std::uint64_t Words = 1>
struct Register {
    static constexpr std::uint64_t offset = Offset;
    static constexpr std::uint64_t words = Words;
    static constexpr std::uint64_t elements = 1;
};

// `Elements` single-word registers side by side, read and named one by one.
template <std::uint64_t Offset, std::uint64_t Elements>
struct RegisterArray {
    static constexpr std::uint64_t offset = Offset;
    static constexpr std::uint64_t words = 1;
    static constexpr std::uint64_t elements = Elements;
};

template <class R>
concept RegisterType = requires {
    { R::offset } -> std::convertible_to<std::uint64_t>;
    { R::words } -> std::convertible_to<std::uint64_t>;
    { R::elements } -> std::convertible_to<std::uint64_t>;
};

namespace detail {

template <class T>
consteval std::string_view pretty_function() {
    return __PRETTY_FUNCTION__;
}

// The "T = ..." part of the signature above, as GCC and Clang spell it.
template <class T>
consteval std::string_view qualified_name_view() {
    constexpr std::string_view signature = pretty_function<T>();
    constexpr std::string_view marker = "T = ";
    constexpr auto begin = signature.find(marker) + marker.size();
    constexpr auto end = signature.find_first_of(";]", begin);
    static_assert(signature.find(marker) != std::string_view::npos && end != std::string_view::npos,
                  "unexpected __PRETTY_FUNCTION__ layout");
    return signature.substr(begin, end - begin);
}

// The name copied into storage of its own, so that only the name, not the whole signature, ends up
// in the program.
template <class T>
inline constexpr auto qualified_name_storage = [] {
    constexpr std::string_view name = qualified_name_view<T>();
    std::array<char, name.size()> storage{};
    std::ranges::copy(name, storage.begin());
    return storage;
}();

}  // namespace detail

// The register's printed name: its fully qualified type name, e.g. "vq::registers::cfg::SwReset".
// An array element is printed as this name followed directly by its decimal index.
template <class R>
inline constexpr std::string_view name_of{detail::qualified_name_storage<R>.data(),
                                          detail::qualified_name_storage<R>.size()};

// A group: the text that selects it, the first offset of its stretch, and its registers in
// ascending offset, which is also the order a dump reads them in.
template <std::uint64_t Start, RegisterType... Registers>
struct RegisterGroup {
    static constexpr std::uint64_t start = Start;
    using registers = boost::mp11::mp_list<Registers...>;
};

namespace cfg {
struct Version : Register<0x000, 2> {};
struct SwReset : Register<0x008> {};
struct DebughubActive : Register<0x00C> {};
struct DebughubClr : Register<0x010> {};
struct DebughubMask : Register<0x014> {};
struct Dov2dovFlowActive : Register<0x01C> {};
struct DebugOutputClkEn : Register<0x020> {};
struct RxErrorCounterActive : Register<0x024> {};
struct RxErrorCounterReset : Register<0x028> {};
struct StoreAndForwardEn : Register<0x02C> {};
struct UnlinkDovEn : Register<0x030> {};
struct SetLinkSafe : Register<0x034> {};

struct Group : RegisterGroup<0x000, Version, SwReset, DebughubActive, DebughubClr, DebughubMask,
                             Dov2dovFlowActive, DebugOutputClkEn, RxErrorCounterActive,
                             RxErrorCounterReset, StoreAndForwardEn, UnlinkDovEn, SetLinkSafe> {
    static constexpr std::string_view name = "cfg";
};
}  // namespace cfg

namespace periph {
// "Srobe" is the hardware's own spelling; it is part of the printed names.
struct HkCtrlSetupWrSrobe : Register<0x100> {};
struct HkCtrlSetupWr : Register<0x108, 2> {};
struct HkCtrlSetupRd : Register<0x110> {};
struct QspiWrSrobe : Register<0x114> {};
struct QspiWr : Register<0x118, 2> {};
struct QspiRdReturn : Register<0x120> {};
struct QspiRdStatus : Register<0x124> {};
struct LedControl : RegisterArray<0x128, 8> {};

struct Group : RegisterGroup<0x100, HkCtrlSetupWrSrobe, HkCtrlSetupWr, HkCtrlSetupRd, QspiWrSrobe,
                             QspiWr, QspiRdReturn, QspiRdStatus, LedControl> {
    static constexpr std::string_view name = "periph";
};
}  // namespace periph

namespace dov2gpu {
struct Dov2gpuGtActive : Register<0x204> {};
struct Dov2gpuFsmStatus : Register<0x20C> {};
struct Dov2gpuPiBresp : Register<0x210> {};
struct Dov2gpuFsmStartStream : Register<0x214> {};
struct Dov2gpuFsmEndStream : Register<0x218> {};

// Writing 1 here applies the incoming stream-state command whose first and last ports were
// written to Dov2gpuFsmStartStream and Dov2gpuFsmEndStream. A trigger, so never dumped.
inline constexpr std::uint64_t stream_state_trigger = 0x208;

struct Group : RegisterGroup<0x200, Dov2gpuGtActive, Dov2gpuFsmStatus, Dov2gpuPiBresp,
                             Dov2gpuFsmStartStream, Dov2gpuFsmEndStream> {
    static constexpr std::string_view name = "dov2gpu";
};
}  // namespace dov2gpu

namespace gpu2dov {
struct Active : Register<0x304> {};
struct CreditNum : Register<0x308> {};
struct MemRdSingleIdInPipe : Register<0x310> {};
struct FsmStatus : Register<0x314> {};
struct StartStreamFsm : Register<0x318> {};
struct EndStreamFsm : Register<0x31C> {};

// Writing 1 here applies the outgoing stream-state command whose first and last ports were written
// to StartStreamFsm and EndStreamFsm. A trigger, so never dumped.
inline constexpr std::uint64_t stream_state_trigger = 0x30C;

struct Group : RegisterGroup<0x300, Active, CreditNum, MemRdSingleIdInPipe, FsmStatus, StartStreamFsm,
                             EndStreamFsm> {
    static constexpr std::string_view name = "gpu2dov";
};
}  // namespace gpu2dov

namespace status {
struct GtHandlerRxParserCore : RegisterArray<0x400, 8> {};
struct GtHandlerRxParseMuxBResp : Register<0x420, 2> {};
struct GtHandlerTxRouter : Register<0x428> {};
struct Dov2gpuAxi4MuxBResp : Register<0x430, 2> {};
struct Gpu2dovReadPipe : Register<0x438> {};
struct Gpu2dovWriteBuffer : Register<0x43C> {};
struct Gpu2dovStagePipeAxi4MuxBResp : Register<0x440, 3> {};
struct Gpu2dovStagePipeAxi4DmuxBResp : Register<0x450, 3> {};
struct Gpu2dovReadPci : Register<0x45C> {};
struct Dov2gpuFifos : Register<0x460> {};
struct StatusSysClk : Register<0x464> {};
struct StatusAxiAclk : Register<0x468> {};
struct StatusUserclkRx : Register<0x46C> {};
struct InterconnectDemuxBResp : Register<0x470, 3> {};
struct InterconnectDemuxArOrderFifoUnderrun : Register<0x47C> {};
struct InterconnectAxi4liteDemux : Register<0x480> {};
struct InterconnectAxi42Axi4lite : Register<0x488> {};
struct InterconnectAxi4DownstreamCore : Register<0x48C> {};
struct InterconnectAxi4DownstreamTransactionSplit : Register<0x490> {};
struct InterconnectAxi4liteDownstreamReg : Register<0x494> {};
struct InterconnectAxi4liteDownstreamIic : Register<0x498> {};
struct InterconnectAxi4liteDownstreamTemp : Register<0x49C> {};
struct MemoryFabricAxi4liteDemux : Register<0x4A0> {};
struct MemoryFabricFifo : Register<0x4A4> {};
struct DovPacketDrop : RegisterArray<0x4A8, 8> {};
struct DebughubEventCounter : Register<0x4C8> {};
struct RxErrorCounter : RegisterArray<0x4CC, 8> {};
struct LinkSafe : Register<0x4EC> {};

struct Group
    : RegisterGroup<0x400, GtHandlerRxParserCore, GtHandlerRxParseMuxBResp, GtHandlerTxRouter,
                    Dov2gpuAxi4MuxBResp, Gpu2dovReadPipe, Gpu2dovWriteBuffer, Gpu2dovStagePipeAxi4MuxBResp,
                    Gpu2dovStagePipeAxi4DmuxBResp, Gpu2dovReadPci, Dov2gpuFifos, StatusSysClk, StatusAxiAclk,
                    StatusUserclkRx, InterconnectDemuxBResp, InterconnectDemuxArOrderFifoUnderrun,
                    InterconnectAxi4liteDemux, InterconnectAxi42Axi4lite, InterconnectAxi4DownstreamCore,
                    InterconnectAxi4DownstreamTransactionSplit, InterconnectAxi4liteDownstreamReg,
                    InterconnectAxi4liteDownstreamIic, InterconnectAxi4liteDownstreamTemp,
                    MemoryFabricAxi4liteDemux, MemoryFabricFifo, DovPacketDrop, DebughubEventCounter,
                    RxErrorCounter, LinkSafe> {
    static constexpr std::string_view name = "status";
};
}  // namespace status

namespace regs_driven_flow {
struct Dov2gpuGtSourceFromRegisters : Register<0x500> {};
struct Dov2gpuOnehotDmuxSel : Register<0x504> {};
struct Dov2gpuPayload : Register<0x508> {};
struct Dov2gpuStreamId : Register<0x50C> {};
struct Gpu2dovPayloadSop : Register<0x514> {};
struct Gpu2dovPayloadEop : Register<0x518> {};
struct Dov2gpuOpcode : Register<0x51C> {};

// Writing 1 here starts the register-generated packet flow described by the source, port and
// operation registers; writing 0 stops it. Never dumped.
inline constexpr std::uint64_t flow_enable = 0x510;

struct Group : RegisterGroup<0x500, Dov2gpuGtSourceFromRegisters, Dov2gpuOnehotDmuxSel, Dov2gpuPayload,
                             Dov2gpuStreamId, Gpu2dovPayloadSop, Gpu2dovPayloadEop, Dov2gpuOpcode> {
    static constexpr std::string_view name = "regs_driven_flow";
};
}  // namespace regs_driven_flow

namespace gt {
struct CheckLocked : Register<0x600> {};
struct TxEnable : Register<0x604> {};
struct CalibEn : Register<0x608> {};
struct LatencyUpdate : Register<0x60C> {};
struct RxReset : Register<0x610> {};
struct TxReset : Register<0x614> {};
struct MaxLatency : Register<0x618> {};
struct RxLocked : Register<0x61C> {};
struct AlignPos : RegisterArray<0x620, 2> {};
struct LatencySet : RegisterArray<0x628, 2> {};
struct CalibStatus : Register<0x630> {};
struct RxReadAddrFlip : Register<0x634> {};
struct TxReadAddrFlip : Register<0x638> {};
struct TxStaticData : Register<0x640, 2> {};
struct TxStaticEn : Register<0x648> {};
struct RxStaticIndex : Register<0x64C> {};
struct RxStaticData : Register<0x650, 2> {};
struct RxStaticEn : Register<0x658> {};
struct MonActive : Register<0x65C> {};
struct MonStatus : RegisterArray<0x664, 32> {};
struct DelayActive : Register<0x6E4> {};
struct Loopback : Register<0x6E8> {};
struct EyeScan : RegisterArray<0x6EC, 8> {};  // one element per GT
struct PowerUp : Register<0x70C> {};
struct RxDataStable : Register<0x710> {};
struct PhaseLockDone : Register<0x714> {};
struct RxResetDone : Register<0x718> {};
struct TxResetDone : Register<0x71C> {};
struct RxLpmen : Register<0x720> {};

// Lane mask that the software-reset sequences set to all ones (0xFF), next to the monitor
// registers. It has no register type and is never dumped.
inline constexpr std::uint64_t sw_reset_lane_mask = 0x660;

// The gt registers overrun the group's first 256 bytes: they run to 0x723.
struct Group : RegisterGroup<0x600, CheckLocked, TxEnable, CalibEn, LatencyUpdate, RxReset, TxReset,
                             MaxLatency, RxLocked, AlignPos, LatencySet, CalibStatus, RxReadAddrFlip,
                             TxReadAddrFlip, TxStaticData, TxStaticEn, RxStaticIndex, RxStaticData,
                             RxStaticEn, MonActive, MonStatus, DelayActive, Loopback, EyeScan, PowerUp,
                             RxDataStable, PhaseLockDone, RxResetDone, TxResetDone, RxLpmen> {
    static constexpr std::string_view name = "gt";
};
}  // namespace gt

namespace mng {
struct PciErrEn : Register<0x800> {};

struct Group : RegisterGroup<0x800, PciErrEn> {
    static constexpr std::string_view name = "mng";
};
}  // namespace mng

// Every group, in the order the service lists them.
using Groups = boost::mp11::mp_list<cfg::Group, periph::Group, dov2gpu::Group, gpu2dov::Group,
                                    status::Group, regs_driven_flow::Group, gt::Group, mng::Group>;

}  // namespace vq::registers
