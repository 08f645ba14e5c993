/*
 * Runs the device memory manager against an emulated card and checks both sides: what the card
 * decodes from its tables and registers, and which slots and ports the manager counts as taken. A
 * typical test takes a snapshot, pins buffers, wires a stream to a port, looks at the card and
 * unwires, after which the snapshot must match again and the port must be idle on the default
 * pages. Failure tests give refused input or inject register faults, which are cleared before the
 * next normal step. The register log is emptied just before the step under test, because wiring
 * writes registers too.
 */
#include "service/memory/device_memory.hpp"

#include "emu/descriptor_tables.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/card_memory_fixture.hpp"
#include "tests/support/log_capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace vq {
namespace {

using namespace std::chrono_literals;
using emu::RegisterEvent;
using emu::StreamMachines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Writing 1 here makes the incoming state machines take up the port range set in 0x214 and 0x218.
// The outgoing ones use 0x318, 0x31C and 0x30C in the same way.
constexpr std::uint64_t incoming_trigger = 0x208;

StreamShape shape(StreamDirection direction, std::uint64_t packet, std::uint64_t allocation, std::uint64_t buffer) {
    return StreamShape{direction, packet, allocation, buffer};
}

// The writes that make one direction take up a single port: first port, last port, trigger. For
// 0x318 and port 7 they are 0x318 = 7, 0x31C = 7, 0x30C = 1. The trigger comes last because it
// acts on the range already in the other two registers. Any first offset other than 0x214 gets the
// outgoing trigger.
std::vector<RegisterEvent> command(std::uint32_t first_offset, std::uint32_t port) {
    return {RegisterEvent::write(first_offset, port), RegisterEvent::write(first_offset + 4, port),
            RegisterEvent::write(first_offset == 0x214 ? 0x208 : 0x30C, 1)};
}

// Leaves out reads and sleeps, so a comparison fixes the order and values of the writes but not
// how often the code polls or waits between them.
std::vector<RegisterEvent> writes_only(const std::vector<RegisterEvent>& log) {
    std::vector<RegisterEvent> writes;
    for (const RegisterEvent& event : log) {
        if (event.kind == RegisterEvent::Kind::Write) writes.push_back(event);
    }
    return writes;
}

// The outgoing port descriptor, as the card holds it, of the port named by each outgoing state-machine
// command while the recorder lives.
class OutgoingCommandRecorder final : public emu::RegisterModel {
public:
    // The card gets a reference to this object, so the recorder must stay where it is, and the
    // card must outlive it. Commands given before construction are not recorded, which lets a test
    // wire a stream first and record only its unwiring.
    explicit OutgoingCommandRecorder(emu::EmulatedCard& card) : card(card) { card.registers().add_model(*this); }
    ~OutgoingCommandRecorder() override { card.registers().remove_model(*this); }
    OutgoingCommandRecorder(const OutgoingCommandRecorder&) = delete;
    OutgoingCommandRecorder& operator=(const OutgoingCommandRecorder&) = delete;

    std::optional<std::uint32_t> on_read(std::uint64_t) override { return std::nullopt; }
    void on_write(std::uint64_t offset, std::uint32_t value) override {
        if (offset != emu::StreamMachines::outgoing_trigger || value != 1) return;
        // Reads the port from the register at the moment of the trigger, so it relies on the
        // command having written the first port already. The last port is not looked at; the
        // commands recorded here name the same port twice.
        const std::uint32_t port = card.registers().peek(emu::StreamMachines::outgoing_first_port);
        std::uint64_t image = 0;
        // A port descriptor takes 8 bytes, so port 7 starts 56 bytes into the window. The bytes
        // are copied now because the next wire on that port overwrites them.
        std::memcpy(&image, card.file().region(emu::descriptor_windows::outgoing_ports + 8 * port, 8).data(), 8);
        images.push_back(image);
    }

    std::vector<std::uint64_t> images;

private:
    emu::EmulatedCard& card;
};

class DeviceMemoryTest : public testing::CardMemoryTest {
protected:
    // The physical address the pin responder gave the host page at `address`.
    std::uint64_t physical_of(std::uint64_t address) const {
        // Only the start address of a pinned range matches; an address inside a page finds
        // nothing. The test is then marked as failed and gets 0, because a function that returns a
        // value cannot use ASSERT.
        for (const auto& range : card->pins().pinned()) {
            if (range.virtual_address == address) return range.physical_address;
        }
        ADD_FAILURE() << "page not pinned";
        return 0;
    }

    // The physical pages of the default memories whose pin request is the last one with three pages.
    struct DefaultPages {
        std::uint64_t write = 0;
        std::uint64_t read = 0;
        std::uint64_t pi = 0;
    };
    DefaultPages default_pages() const {
        const auto requests = card->pins().received();
        // Searches from the newest request back, so after a test has made a second set of defaults
        // its pages are the ones found. Requests with another number of records are passed over.
        const auto set = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.count == 3; });
        if (set == requests.rend()) {
            ADD_FAILURE() << "no default memories were pinned";
            return {};
        }
        // The records follow the pin order of the set: write page, read page, producer-index page.
        return {physical_of(set->records.at(0).address), physical_of(set->records.at(1).address),
                physical_of(set->records.at(2).address)};
    }

    // An idle port names slot 0 as both first and last slot, and slot 0 holds one packet on the
    // default page. A descriptor of all zeros decodes to just that, so clearing the descriptor is
    // what takes a port off its stream's slots. An incoming port must also have its producer-index
    // address back on the default page.
    void expect_idle(std::uint32_t port) const {
        const DefaultPages pages = default_pages();
        const auto incoming = card->stream_machines().incoming(port);
        // Keeps an empty optional from being dereferenced below. It leaves only this helper, so
        // the calling test goes on after a failure.
        ASSERT_TRUE(incoming.has_value());
        EXPECT_EQ(incoming->first_slot, 0u);
        EXPECT_EQ(incoming->last_slot, 0u);
        EXPECT_THAT(incoming->chunks, ElementsAre(StreamMachines::Chunk{pages.write, 1}));
        EXPECT_EQ(incoming->pi_address, pages.pi);
        const auto outgoing = card->stream_machines().outgoing(port);
        ASSERT_TRUE(outgoing.has_value());
        EXPECT_EQ(outgoing->first_slot, 0u);
        EXPECT_EQ(outgoing->last_slot, 0u);
        EXPECT_THAT(outgoing->chunks, ElementsAre(StreamMachines::Chunk{pages.read, 1}));
    }

    // A live view of the card's memory, not a copy. Writing through it changes the card, although
    // the method is const; tests use this to plant stale values.
    std::span<std::byte> bar(std::uint64_t offset, std::uint64_t length) const {
        return card->file().region(offset, length);
    }

    // Every descriptor table as it is now: from the producer-index addresses to the end of the incoming
    // ports.
    std::vector<std::byte> descriptor_tables() const {
        using namespace emu::descriptor_windows;
        const auto window = bar(pi_addresses, incoming_ports + std::uint64_t{8} * emu::card_ports - pi_addresses);
        // Copied into a vector, because a span kept for later would show the changed bytes and
        // compare equal to itself.
        return {window.begin(), window.end()};
    }
};

TEST_F(DeviceMemoryTest, TableInitialisationPointsEveryPortAtTheDefaultPagesAndRestartsAllPorts) {
    // The producer indexes and DMA slots other than 0 are not the defaults' to write.
    const std::uint32_t producer_index = 77;
    // Producer indexes take 4 bytes per port, so this is the entry of port 9. DMA slots take 16
    // bytes, so the fill below covers exactly slot 1, the first one after the default slot.
    std::memcpy(bar(emu::descriptor_windows::producer_indexes + 4 * 9, 4).data(), &producer_index, 4);
    std::memset(bar(emu::descriptor_windows::dma_write_slots + 16, 16).data(), 0xAB, 16);
    card->registers().clear_log();

    const DefaultMemories fresh = make_default_memories(node.string(), *memory);

    // Fixes the whole log, so even an extra read fails. The source register goes to 0 first, then
    // the incoming and the outgoing machines are each told to take up ports 0 to 1023, and the
    // pause comes after both triggers.
    EXPECT_THAT(card->registers().log(),
                ElementsAre(RegisterEvent::write(0x500, 0), RegisterEvent::write(0x214, 0),
                            RegisterEvent::write(0x218, 1023), RegisterEvent::write(0x208, 1),
                            RegisterEvent::write(0x318, 0), RegisterEvent::write(0x31C, 1023),
                            RegisterEvent::write(0x30C, 1), RegisterEvent::sleep(100ms)));
    const auto request = card->pins().received().back();
    ASSERT_EQ(request.count, 3u);
    for (const auto& record : request.records) {
        EXPECT_EQ(record.size, 4096u);
        EXPECT_EQ(record.kind, pin_kind_host);
    }
    for (std::uint32_t port = 0; port < 1024; ++port) {
        SCOPED_TRACE(port);
        expect_idle(port);
        const auto incoming = card->stream_machines().incoming(port);
        // The size field counts 4-byte words less one, so a cleared descriptor means packets of 4
        // bytes. The stride is a power of two times 64 bytes, so its zero means allocations of 64.
        EXPECT_EQ(incoming->packet_bytes, 4u);
        const auto outgoing = card->stream_machines().outgoing(port);
        EXPECT_EQ(outgoing->packet_bytes, 4u);
        EXPECT_EQ(outgoing->allocation, 64u);
        EXPECT_FALSE(outgoing->inline_packets);
        EXPECT_EQ(outgoing->packet_address_slots, 0u);
    }
    const emu::DescriptorTables tables(card->file());
    EXPECT_EQ(tables.producer_index(9), producer_index);
    // The page is the low 52 bits of the slot, so the 0xAB fill must read back as 0xBABABABABABAB.
    // Any other value means that slot 1 was written.
    EXPECT_EQ(tables.dma_write_slot(1).page, 0x000FFFFFFFFFFFFFu & 0xABABABABABABABABu);
}

// One stream and what the card must decode from its descriptors. packets_per_chunk has one number
// for each entry the pinned buffer is cut into, so its length is also the number of DMA slots
// used. The last two fields matter only for outgoing streams.
struct WireCase {
    std::string name;
    StreamShape shape;
    std::uint64_t max_entry_length;  // how the driver cuts the pinned buffer
    std::vector<std::uint64_t> packets_per_chunk;
    std::uint32_t packet_address_slots = 0;
    bool inline_packets = false;
};

TEST_F(DeviceMemoryTest, WiredStreamsDecodeOnTheCardAndUnwiringRestoresTheDefaults) {
    using enum StreamDirection;
    // Packets per chunk is the chunk's bytes divided by the allocation size, not the packet size:
    // 8-byte packets in 64-byte allocations still give 4096 / 64 = 64. A packet needs one
    // packet-address slot for each 64-byte beat after the first, so 256 bytes are 4 beats and take
    // 3 slots, and 4096 bytes are 64 beats and take 63.
    const std::vector<WireCase> cases{
        {"incoming, two chunks of 64 allocations", shape(INCOMING, 64, 64, 8192), 4096, {64, 64}},
        {"incoming, one chunk of 256-byte packets", shape(INCOMING, 256, 256, 8192), 65536, {32}},
        {"outgoing, 64-byte packets need no packet address", shape(OUTGOING, 64, 64, 4096), 65536, {64}, 0},
        {"outgoing, 256-byte packets take three", shape(OUTGOING, 256, 256, 4096), 65536, {16}, 3},
        {"outgoing, 8-byte packets travel inline", shape(OUTGOING, 8, 64, 4096), 65536, {64}, 0, true},
        {"outgoing, 12-byte packets do not", shape(OUTGOING, 12, 64, 4096), 65536, {64}, 0, false},
        {"outgoing, whole-page allocations", shape(OUTGOING, 4096, 4096, 8192), 4096, {1, 1}, 63},
    };
    const emu::DescriptorTables tables(card->file());
    const std::uint16_t port = 7;
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::MemorySnapshot before = snapshot();
        // Must be set before the buffer is pinned, since it decides the cut: 8192 bytes become two
        // entries at a limit of 4096 and one at 65536.
        card->pins().set_max_entry_length(c.max_entry_length);
        const testing::PinnedBuffer buffer = pin(c.shape.buffer_size);
        const testing::PinnedBuffer pi = pin(4096);
        ASSERT_EQ(buffer.entries.size(), c.packets_per_chunk.size());
        // Left over as if from an earlier stream on this port. Wiring an incoming stream must
        // reset it to 0, or a reader would start from the old index.
        const std::uint32_t stale_producer_index = 5;
        std::memcpy(bar(emu::descriptor_windows::producer_indexes + 4 * port, 4).data(), &stale_producer_index, 4);

        const bool incoming = c.shape.direction == INCOMING;
        auto logs = std::make_optional<testing::LogCapture>();
        // Only an incoming stream has a producer-index page to name; an outgoing one passes 0.
        Wire wire = memory->wire(buffer.entries, incoming ? pi.entries[0].physical_address : 0, port, c.shape);
        EXPECT_THAT(logs->lines(),
                    ElementsAre(std::string("debug Wired ") + (incoming ? "incoming" : "outgoing") + " stream to port 7"));
        logs.reset();

        EXPECT_EQ(wire.port, port);
        EXPECT_TRUE(memory->is_port_taken(port, c.shape.direction));
        std::vector<StreamMachines::Chunk> chunks;
        for (std::size_t i = 0; i < buffer.entries.size(); ++i) {
            // The chunks must come out in buffer order, because the card walks the slots from
            // first to last as one ring.
            chunks.push_back({buffer.entries[i].physical_address, c.packets_per_chunk[i]});
        }
        const auto slots = static_cast<std::uint32_t>(buffer.entries.size());
        if (incoming) {
            const auto taken = card->stream_machines().incoming(port);
            ASSERT_TRUE(taken.has_value());
            EXPECT_EQ(taken->packet_bytes, c.shape.packet_size);
            EXPECT_EQ(taken->first_slot, 1u);  // slot 0 stays the default page's
            // With slot 1 as the first, n chunks end at slot n: two chunks take slots 1 and 2.
            EXPECT_EQ(taken->last_slot, slots);
            EXPECT_EQ(taken->chunks, chunks);
            EXPECT_EQ(taken->pi_address, pi.entries[0].physical_address);
            EXPECT_EQ(tables.producer_index(port), 0u);
        } else {
            const auto taken = card->stream_machines().outgoing(port);
            ASSERT_TRUE(taken.has_value());
            EXPECT_EQ(taken->packet_bytes, c.shape.packet_size);
            EXPECT_EQ(taken->allocation, c.shape.allocation_size);
            EXPECT_EQ(taken->inline_packets, c.inline_packets);
            EXPECT_EQ(taken->packet_address_slots, c.packet_address_slots);
            EXPECT_EQ(taken->first_packet_address, 0u);  // the first stream gets the first run
            EXPECT_EQ(taken->first_slot, 1u);
            EXPECT_EQ(taken->last_slot, slots);
            EXPECT_EQ(taken->chunks, chunks);
        }

        memory->unwire(std::move(wire), c.shape.direction);
        // Compared while the buffers are still pinned. Every case therefore starts with the same
        // free slots, and the next one can expect slot 1 and packet address 0 again.
        EXPECT_EQ(snapshot(), before);
        expect_idle(port);
    }
}

TEST_F(DeviceMemoryTest, EachDirectionHasItsOwnPortsAndAWiredPairIsRefused) {
    const testing::PinnedBuffer in_buffer = pin(4096);
    const testing::PinnedBuffer out_buffer = pin(4096);
    const testing::PinnedBuffer pi = pin(4096);
    const StreamShape in_shape = shape(StreamDirection::INCOMING, 64, 64, 4096);
    const StreamShape out_shape = shape(StreamDirection::OUTGOING, 64, 64, 4096);
    // Port 7 is taken once in each direction, which works because a port is tracked together with
    // its direction.
    Wire in = memory->wire(in_buffer.entries, pi.entries[0].physical_address, 7, in_shape);
    Wire out = memory->wire(out_buffer.entries, 0, 7, out_shape);

    const testing::MemorySnapshot wired = snapshot();
    card->registers().clear_log();
    testing::LogCapture logs;
    // Both repeats pass valid shapes and buffers, so the taken port is the only ground for
    // refusal. It must be found before a slot is taken or a register written, as the snapshot and
    // the empty log show.
    for (const StreamShape& again : {in_shape, out_shape}) {
        try {
            memory->wire(in_buffer.entries, pi.entries[0].physical_address, 7, again);
            ADD_FAILURE() << "a wired pair must be refused";
        } catch (const PortTakenError& error) {
            EXPECT_STREQ(error.what(), "Port 7 is already in use");
            EXPECT_EQ(error.get_status(), 409);
            EXPECT_EQ(error.get_error_title(), "Stream port already taken");
        }
    }
    EXPECT_EQ(snapshot(), wired);
    EXPECT_THAT(card->registers().log(), IsEmpty());
    EXPECT_THAT(logs.lines(), ElementsAre("error Cannot wire stream to port 7: Port is already in use",
                                          "error Cannot wire stream to port 7: Port is already in use"));

    memory->unwire(std::move(in), StreamDirection::INCOMING);
    memory->unwire(std::move(out), StreamDirection::OUTGOING);
}

TEST_F(DeviceMemoryTest, OutgoingStreamsTakeSeparatePacketAddressRuns) {
    const testing::MemorySnapshot before = snapshot();
    const StreamShape out_shape = shape(StreamDirection::OUTGOING, 256, 256, 4096);
    const testing::PinnedBuffer first_buffer = pin(4096);
    const testing::PinnedBuffer second_buffer = pin(4096);
    Wire first = memory->wire(first_buffer.entries, 0, 7, out_shape);
    Wire second = memory->wire(second_buffer.entries, 0, 8, out_shape);

    const auto seven = card->stream_machines().outgoing(7);
    const auto eight = card->stream_machines().outgoing(8);
    ASSERT_TRUE(seven && eight);
    // Each stream of 256-byte packets takes a run of three packet-address slots: port 7 gets 0 to
    // 2 and port 8 gets 3 to 5. Overlapping runs would let one stream overwrite the packet
    // addresses of the other.
    EXPECT_EQ(seven->first_packet_address, 0u);
    EXPECT_EQ(seven->packet_address_slots, 3u);
    EXPECT_EQ(eight->first_packet_address, 3u);
    EXPECT_EQ(eight->packet_address_slots, 3u);
    EXPECT_THAT(card->stream_machines().violations(), IsEmpty());

    memory->unwire(std::move(first), StreamDirection::OUTGOING);
    memory->unwire(std::move(second), StreamDirection::OUTGOING);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DeviceMemoryTest, AvailablePortsSkipReservedOnesAndPortZero) {
    const testing::PinnedBuffer pi = pin(4096);
    card->pins().set_max_entry_length(4096);
    const testing::PinnedBuffer halves = pin(2 * 4096);
    const StreamShape in_shape = shape(StreamDirection::INCOMING, 64, 64, 4096);
    // Each wire gets a single entry of the two-page buffer, so buffer_size is 4096 here and not
    // the 8192 that were pinned.
    Wire one = memory->wire({halves.entries[0]}, pi.entries[0].physical_address, 1, in_shape);
    Wire three = memory->wire({halves.entries[1]}, pi.entries[0].physical_address, 3, in_shape);

    // The search starts at 1 and steps over the wired ports 1 and 3. The outgoing list is
    // untouched by them.
    EXPECT_THAT(memory->available_ports(3, StreamDirection::INCOMING), ElementsAre(2, 4, 5));
    EXPECT_THAT(memory->available_ports(3, StreamDirection::OUTGOING), ElementsAre(1, 2, 3));
    EXPECT_THAT(memory->available_ports(0, StreamDirection::OUTGOING), IsEmpty());
    // Asking for more ports than there are returns the free ones and does not throw: 1023
    // outgoing, since port 0 is not offered, and 1021 incoming with two of them wired.
    const auto all = memory->available_ports(5000, StreamDirection::OUTGOING);
    ASSERT_EQ(all.size(), 1023u);
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), 1023);
    EXPECT_EQ(memory->available_ports(5000, StreamDirection::INCOMING).size(), 1021u);

    memory->unwire(std::move(one), StreamDirection::INCOMING);
    memory->unwire(std::move(three), StreamDirection::INCOMING);
}

// One call to wire that must throw, with its exact message. An empty `logged` means that no line
// at all may be logged; out_of_range tells which exception type is expected.
struct RefusedWire {
    std::string name;
    StreamShape shape;
    std::vector<PhysicalEntry> buffer;
    std::uint16_t port;
    std::string message;
    std::string logged = {};  // the one line logged, if any
    bool out_of_range = false;
};

TEST_F(DeviceMemoryTest, RefusedWiresWriteNothingAndKeepSlotsAndPorts) {
    using enum StreamDirection;
    const testing::PinnedBuffer page = pin(4096);
    const testing::PinnedBuffer pi = pin(4096);
    const PhysicalEntry whole = page.entries[0];
    const PhysicalEntry half{whole.physical_address, 2048};
    // More chunks than the write table has free slots: the allocation fails before any of them is used.
    const std::vector<PhysicalEntry> too_many(8192, whole);
    // The sizes and counts sit just outside what is accepted. Ports end at 1023, so 1024 is
    // refused. An allocation of 96 lies between two that work but is not a power of two. Packets
    // of 6 bytes are not whole 4-byte words, and a 2048-byte chunk cannot hold an allocation of
    // 4096. In the case past the end, the first chunk already covers all 4096 bytes and leaves
    // nothing for the second.
    const std::vector<RefusedWire> cases{
        {"port beyond the tables", shape(INCOMING, 64, 64, 4096), {whole}, 1024,
         "Index out of range for descriptor memory", "", true},
        {"outgoing port beyond the tables", shape(OUTGOING, 64, 64, 4096), {whole}, 4000,
         "Index out of range for descriptor memory", "", true},
        {"allocation of 32", shape(INCOMING, 32, 32, 4096), {whole}, 7, "Invalid allocation_size: 32",
         "error Cannot wire stream to port 7: Invalid allocation_size: 32"},
        {"allocation of 96", shape(OUTGOING, 64, 96, 4096), {whole}, 7, "Invalid allocation_size: 96",
         "error Cannot wire stream to port 7: Invalid allocation_size: 96"},
        {"allocation of 8192", shape(OUTGOING, 64, 8192, 8192), {whole}, 9, "Invalid allocation_size: 8192",
         "error Cannot wire stream to port 9: Invalid allocation_size: 8192"},
        {"unknown direction", shape(static_cast<StreamDirection>(2), 64, 64, 4096), {whole}, 7,
         "Unknown stream direction"},
        {"write slots run out", shape(INCOMING, 64, 64, 4096), too_many, 7,
         "No contiguous run of 8192 descriptor slots available"},
        {"read slots run out", shape(OUTGOING, 64, 64, 4096), too_many, 7,
         "No contiguous run of 8192 descriptor slots available"},
        {"packet of 0 bytes", shape(INCOMING, 0, 64, 4096), {whole}, 7, "Invalid packet_size: 0",
         "error Cannot wire stream to port 7: Invalid packet_size: 0"},
        {"packet not of whole words", shape(OUTGOING, 6, 64, 4096), {whole}, 7, "Invalid packet_size: 6",
         "error Cannot wire stream to port 7: Invalid packet_size: 6"},
        {"packet larger than its allocation", shape(INCOMING, 128, 64, 4096), {whole}, 7, "Invalid packet_size: 128",
         "error Cannot wire stream to port 7: Invalid packet_size: 128"},
        {"packet larger than any allocation", shape(OUTGOING, 300000, 4096, 4096), {whole}, 7,
         "Invalid packet_size: 300000", "error Cannot wire stream to port 7: Invalid packet_size: 300000"},
        {"a chunk smaller than one allocation", shape(INCOMING, 4096, 4096, 4096), {half, half}, 7,
         "Chunk 0 holds less than one allocation of the ring"},
        {"a chunk past the end of the buffer", shape(OUTGOING, 64, 64, 4096), {whole, whole}, 7,
         "Chunk 1 holds less than one allocation of the ring"},
        {"no chunk at all", shape(INCOMING, 64, 64, 4096), {}, 7, "A stream buffer needs at least one chunk"},
    };
    // Taken once for all cases: none of them may change a byte, so the same copy serves every
    // comparison.
    const std::vector<std::byte> tables_before = descriptor_tables();
    for (const RefusedWire& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::MemorySnapshot before = snapshot();
        card->registers().clear_log();
        testing::LogCapture logs;
        try {
            memory->wire(c.buffer, pi.entries[0].physical_address, c.port, c.shape);
            ADD_FAILURE() << "the wire must be refused";
        } catch (const std::out_of_range& error) {
            // This handler must stand before the one for std::exception, which would otherwise
            // catch out_of_range as well and hide which type was thrown.
            EXPECT_TRUE(c.out_of_range);
            EXPECT_EQ(error.what(), c.message);
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(logs.lines(), c.logged.empty() ? std::vector<std::string>{} : std::vector{c.logged});
        // The chunk cases fail after slots can already have been taken, so this also checks that
        // those slots were given back.
        EXPECT_EQ(snapshot(), before);
        EXPECT_THAT(card->registers().log(), IsEmpty());
        EXPECT_TRUE(descriptor_tables() == tables_before) << "a table was written";
    }
}

TEST_F(DeviceMemoryTest, APlanWhoseSlotsDoNotMatchTheChunksWritesNothing) {
    struct Mismatch {
        StreamShape shape;
        std::string message;
    };
    const std::vector<Mismatch> cases{
        {shape(StreamDirection::INCOMING, 64, 64, 4096), "write slot count does not match the physical buffer"},
        {shape(StreamDirection::OUTGOING, 64, 64, 4096), "read slot count does not match the physical buffer"},
    };
    const testing::PinnedBuffer buffer = pin(4096);
    const testing::PinnedBuffer pi = pin(4096);
    const std::vector<std::byte> tables_before = descriptor_tables();
    for (const Mismatch& c : cases) {
        SCOPED_TRACE(c.message);
        // Plans two slots for a buffer that was pinned as one page. Planning and configuring are
        // called directly, so that the slot count can disagree with the number of chunks.
        const SlotPlan two_slots = memory->allocate_slot_plan(c.shape, 2);
        card->registers().clear_log();
        try {
            memory->configure_descriptors(two_slots, buffer.entries, pi.entries[0].physical_address, 7, c.shape);
            ADD_FAILURE() << "the plan must be refused";
        } catch (const DescriptorSlotMismatchError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.get_status(), 500);
            EXPECT_EQ(error.get_error_title(), "Descriptor slot count mismatch");
        }
        // The count must be checked before the first descriptor is written; otherwise a refused
        // plan would leave the tables half changed.
        EXPECT_THAT(card->registers().log(), IsEmpty());
        EXPECT_TRUE(descriptor_tables() == tables_before) << "a table was written";
    }
}

TEST_F(DeviceMemoryTest, ReadSlotsGoBackWhenThePacketAddressSlotsRunOut) {
    const testing::MemorySnapshot before = snapshot();
    // 4688 beats: more packet-address slots than the table has.
    try {
        // 300000 bytes are 4687.5 beats of 64, rounded up to 4688; the first needs no slot, so a
        // run of 4687 is asked for. wire refuses this packet size before it plans slots, so the
        // planner is called directly. The one read slot does fit, and the snapshot shows that it
        // is not lost when the second allocation throws.
        memory->allocate_slot_plan(shape(StreamDirection::OUTGOING, 300000, 4096, 4096), 1);
        ADD_FAILURE() << "the plan must be refused";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "No contiguous run of 4687 descriptor slots available");
    }
    EXPECT_EQ(snapshot(), before);
}

// Every entry a wire on `port` with two chunks may write, as the card decodes it.
std::string decoded_entries(const emu::DescriptorTables& tables, std::uint32_t port) {
    const emu::IncomingPortImage in = tables.incoming_port(port);
    const emu::OutgoingPortImage out = tables.outgoing_port(port);
    std::string text = fmt::format("incoming {}/{}-{} pi page {:#x} index {}; outgoing {}/{}/{}/{}/{}/{}-{}; slots",
                                   in.packet_words_minus_one, in.first_slot, in.last_slot, tables.pi_page(port),
                                   tables.producer_index(port), out.inline_packets, out.first_packet_address,
                                   out.packet_words_minus_one, out.beats_minus_one, out.stride_log2, out.first_slot,
                                   out.last_slot);
    // Slots 1 and 2 are the ones two chunks get when nothing else is wired. Each is printed as
    // page and packets less one, the write slot first, then the read slot.
    for (const std::uint32_t slot : {1u, 2u}) {
        const emu::DmaSlotImage write = tables.dma_write_slot(slot);
        const emu::DmaSlotImage read = tables.dma_read_slot(slot);
        text += fmt::format(" {:#x}x{} {:#x}x{}", write.page, write.packets_minus_one, read.page,
                            read.packets_minus_one);
    }
    return text;
}

TEST_F(DeviceMemoryTest, AWireWhoseRegisterWriteFailsLeavesTheTablesTheSlotsAndThePortAsBefore) {
    using enum StreamDirection;
    card->pins().set_max_entry_length(4096);
    const testing::PinnedBuffer buffer = pin(8192);
    const testing::PinnedBuffer pi = pin(4096);
    ASSERT_EQ(buffer.entries.size(), 2u);
    const emu::DescriptorTables tables(card->file());
    const std::uint16_t port = 9;
    const std::uint32_t stale_producer_index = 5;  // a wire would write 0
    std::memcpy(bar(emu::descriptor_windows::producer_indexes + 4 * port, 4).data(), &stale_producer_index, 4);

    for (const StreamShape& stream : {shape(INCOMING, 64, 64, 8192), shape(OUTGOING, 256, 256, 8192)}) {
        SCOPED_TRACE(stream.direction == INCOMING ? "incoming" : "outgoing");
        // Each register write of the wire fails in turn, until the wire gets through.
        std::uint64_t failing = 1;
        // Fails the first register write, then the second, and so on. Everything is read again in
        // each round, so a leftover from one failed wire shows in that round and does not spill
        // into the next.
        for (;; ++failing) {
            SCOPED_TRACE(failing);
            const testing::MemorySnapshot before = snapshot();
            const std::string entries_before = decoded_entries(tables, port);
            const std::vector<std::byte> tables_before = descriptor_tables();
            card->registers().fail_request(failing);
            try {
                Wire wire = memory->wire(buffer.entries, pi.entries[0].physical_address, port, stream);
                // The fault is still armed when the wire gets through, because it waits for a
                // request the wire never made. Without this line it would hit the unwire instead.
                card->registers().clear_faults();
                memory->unwire(std::move(wire), stream.direction);
                break;
            } catch (const RegisterError&) {
            }
            card->registers().clear_faults();
            EXPECT_EQ(snapshot(), before);
            // The readable form is compared first, so a failure names the entry that changed; the
            // comparison of raw bytes below covers the rest of the tables.
            EXPECT_EQ(decoded_entries(tables, port), entries_before);
            EXPECT_TRUE(descriptor_tables() == tables_before) << "a table was written";
        }
        EXPECT_EQ(failing, 4u);  // the port's state-machine command: first port, last port, trigger
        expect_idle(port);
    }
}

TEST_F(DeviceMemoryTest, AFailedUnwireStillFreesThePortAndTheSlots) {
    const testing::PinnedBuffer buffer = pin(4096);
    const testing::PinnedBuffer pi = pin(4096);
    const StreamShape in_shape = shape(StreamDirection::INCOMING, 64, 64, 4096);
    const testing::MemorySnapshot before = snapshot();
    Wire wire = memory->wire(buffer.entries, pi.entries[0].physical_address, 9, in_shape);

    // Set only after the wire, which needs the same trigger. The unwire then fails at the last
    // write of the port's command.
    card->registers().fail_offset(incoming_trigger);
    EXPECT_THROW(memory->unwire(std::move(wire), StreamDirection::INCOMING), RegisterError);
    card->registers().clear_faults();

    // The error reaches the caller, yet the port and slots must be free, since the moved wire is
    // gone and nobody could give them back later. The card's own state is not checked, as it never
    // got the command.
    EXPECT_FALSE(memory->is_port_taken(9, StreamDirection::INCOMING));
    EXPECT_EQ(snapshot(), before);
}

// How the outgoing state record behaves during an unwire, and what must follow: whether the stream
// drains, and how many register-generated flows are used to get there.
struct DrainCase {
    enum class Record { Idle, IdleWithIndicesApart, DrainsAfter, NeverDrains };
    std::string name;
    Record record;
    std::uint32_t drains_after;  // DrainsAfter only
    bool drains;
    std::uint64_t flows;
};

TEST_F(DeviceMemoryTest, UnwiringAnOutgoingStreamDrainsItFirst) {
    const std::uint16_t port = 7;
    // A flow takes one packet off the stream. DrainsAfter with 0 is a machine that is not idle but
    // has nothing outstanding, so it needs no flow either. NeverDrains must stop after
    // drain_attempts flows and not loop for ever.
    const std::vector<DrainCase> cases{
        {"idle state machine", DrainCase::Record::Idle, 0, true, 0},
        // An idle machine sends nothing, whatever its indices say: a flow would take a packet nobody sent.
        {"idle state machine with its indices apart", DrainCase::Record::IdleWithIndicesApart, 0, true, 0},
        {"every packet produced was consumed", DrainCase::Record::DrainsAfter, 0, true, 0},
        {"drains after three flows", DrainCase::Record::DrainsAfter, 3, true, 3},
        {"never drains", DrainCase::Record::NeverDrains, 0, false, drain_attempts},
    };
    const StreamShape out_shape = shape(StreamDirection::OUTGOING, 64, 64, 4096);
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::PinnedBuffer buffer = pin(4096);
        Wire wire = memory->wire(buffer.entries, 0, port, out_shape);
        auto& states = card->outgoing_states();
        // The count keeps growing over the cases, which all use port 7, so only the difference
        // belongs to this one.
        const std::uint64_t flows_before = states.receive_flows(port);
        switch (c.record) {
            case DrainCase::Record::Idle:
                states.set_idle(port);
                break;
            case DrainCase::Record::IdleWithIndicesApart:
                states.set_idle_with_indices(port, 5, 2);
                break;
            case DrainCase::Record::DrainsAfter:
                states.set_drains_after(port, c.drains_after);
                break;
            case DrainCase::Record::NeverDrains:
                states.set_never_drains(port);
                break;
        }
        card->registers().clear_log();
        testing::LogCapture logs;
        // Created after the wire, so the wire's own command, which names a filled descriptor, is
        // not among the images.
        const OutgoingCommandRecorder commands(*card);

        memory->unwire(std::move(wire), StreamDirection::OUTGOING);

        std::vector<RegisterEvent> expected;
        // Each attempt makes seven writes: four that set up the flow and fire it through 0x510,
        // then the three of the port's command. With the closing group below, three flows give 28
        // writes in all.
        for (std::uint64_t flow = 0; flow < c.flows; ++flow) {
            for (const RegisterEvent& event :
                 {RegisterEvent::write(0x500, 1), RegisterEvent::write(0x50C, port), RegisterEvent::write(0x51C, 1),
                  RegisterEvent::write(0x510, 1)}) {
                expected.push_back(event);
            }
            for (const RegisterEvent& event : command(0x318, port)) expected.push_back(event);
        }
        // Written even when no flow was needed. It sets the source back to 0 and fires once more,
        // so that packets no longer come from the registers, and only then is the port's cleared
        // descriptor taken up.
        for (const RegisterEvent& event : {RegisterEvent::write(0x500, 0), RegisterEvent::write(0x50C, 0),
                                           RegisterEvent::write(0x51C, 0), RegisterEvent::write(0x510, 0)}) {
            expected.push_back(event);
        }
        for (const RegisterEvent& event : command(0x318, port)) expected.push_back(event);
        EXPECT_THAT(writes_only(card->registers().log()), ElementsAreArray(expected));
        EXPECT_EQ(states.receive_flows(port) - flows_before, c.flows);
        // Each attempt clears the port's descriptor before its command, and so does the final clear.
        EXPECT_EQ(commands.images, std::vector<std::uint64_t>(c.flows + 1, 0));
        const std::string failure = "error Failed to drain outgoing stream on port 7";
        if (c.drains) {
            // A stream that does not drain is reported in the log and not by an exception, so that
            // the unwire can still clear and free the port.
            EXPECT_THAT(logs.lines(), ::testing::Not(Contains(failure)));
        } else {
            EXPECT_THAT(logs.lines(), Contains(failure));
        }
        // Cleared and freed either way.
        EXPECT_FALSE(memory->is_port_taken(port, StreamDirection::OUTGOING));
        expect_idle(port);
    }
}

TEST_F(DeviceMemoryTest, ARegisterFailureWhileDrainingStopsTheRegisterGeneratedFlow) {
    const std::uint16_t port = 7;
    const StreamShape out_shape = shape(StreamDirection::OUTGOING, 64, 64, 4096);
    struct FailedDrain {
        std::string name;
        std::uint64_t failing_offset;
    };
    // The two faults stop the drain on either side of the point where the flow is running: 0x510
    // starts the flow, and 0x30C comes after it.
    const std::vector<FailedDrain> cases{
        {"the state-machine trigger fails with the flow enabled", 0x30C},
        // Stopping the flow then fails at the trigger as well; what remains is still a zero source.
        {"the flow trigger fails", 0x510},
    };
    for (const FailedDrain& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::PinnedBuffer buffer = pin(4096);
        Wire wire = memory->wire(buffer.entries, 0, port, out_shape);
        // Three packets outstanding force at least one flow, so the failing offset is reached
        // within the drain.
        card->outgoing_states().set_drains_after(port, 3);
        card->registers().fail_offset(c.failing_offset);

        EXPECT_THROW(memory->unwire(std::move(wire), StreamDirection::OUTGOING), RegisterError);
        card->registers().clear_faults();

        // Holds even when 0x510 keeps failing, because stopping the flow writes 0x500 before it
        // gets to the trigger.
        EXPECT_EQ(card->registers().peek(0x500), 0u) << "packets still come from the registers";
        // The next case wires port 7 again, so it depends on this as well.
        EXPECT_FALSE(memory->is_port_taken(port, StreamDirection::OUTGOING));
    }
}

TEST_F(DeviceMemoryTest, TheDumpReadsBackWhatTheCardHolds) {
    const testing::PinnedBuffer in_buffer = pin(4096);
    const testing::PinnedBuffer out_buffer = pin(4096);
    const testing::PinnedBuffer pi = pin(4096);
    Wire in = memory->wire(in_buffer.entries, pi.entries[0].physical_address, 3,
                           shape(StreamDirection::INCOMING, 256, 256, 4096));
    Wire out = memory->wire(out_buffer.entries, 0, 4, shape(StreamDirection::OUTGOING, 256, 256, 4096));
    // Gives the state record something to show: 6 outstanding reads back as {6, 0, 1}, while an
    // untouched record could not be told from zeros.
    card->outgoing_states().set_drains_after(4, 6);
    const DefaultPages pages = default_pages();

    card->registers().clear_log();
    const auto dump = std::make_unique<BarMapping::BarDump>(memory->dump_bar());

    // The dump must come from the tables alone; reading them may not cost a register access.
    EXPECT_THAT(card->registers().log(), IsEmpty());
    // 256-byte packets are 64 words, stored as 63, and a single chunk makes slot 1 both first and
    // last.
    EXPECT_EQ(dump->incoming_dump[3], (IncomingDescriptor{63, 1, 1}));
    EXPECT_EQ(dump->incoming_dump[2], IncomingDescriptor{});
    // Stored less one, 64 words are 63 and 4 beats are 3. The stride is 2 because 256 is 64 << 2.
    // Slot 1 is used here as well as by the incoming stream, since reads and writes have separate
    // tables.
    EXPECT_EQ(dump->outgoing_dump[4], (OutgoingDescriptor{false, 0, 63, 3, 2, 1, 1}));
    EXPECT_EQ(dump->dma_write_dump[0], (DmaWriteDescriptor{pages.write >> 12, 0}));
    // Slots hold the page number, which is the physical address shifted right by 12, and the
    // packet count less one: 4096 / 256 = 16 is stored as 15.
    EXPECT_EQ(dump->dma_write_dump[1], (DmaWriteDescriptor{in_buffer.entries[0].physical_address >> 12, 15}));
    EXPECT_EQ(dump->dma_read_dump[1], (DmaReadDescriptor{out_buffer.entries[0].physical_address >> 12, 15}));
    EXPECT_EQ(dump->outgoing_state_dump[4], (OutgoingStateDescriptor{6, 0, 1}));
    EXPECT_EQ(dump->incoming_pi_address_dump[3].pi_physical_address, pi.entries[0].physical_address >> 12);
    // Port 5 has no stream, so it still names the producer-index page of the defaults.
    EXPECT_EQ(dump->incoming_pi_address_dump[5].pi_physical_address, pages.pi >> 12);
    EXPECT_EQ(dump->incoming_pi_dump[3].producer_index, 0u);

    // With an idle record the unwire below has nothing to drain and needs no flows.
    card->outgoing_states().set_idle(4);
    memory->unwire(std::move(in), StreamDirection::INCOMING);
    memory->unwire(std::move(out), StreamDirection::OUTGOING);
}

TEST_F(DeviceMemoryTest, BuildingAndDroppingAManagerWritesNothing) {
    card->registers().clear_log();
    const std::vector<std::byte> before = descriptor_tables();
    {
        // A second manager on the same card, alive only inside this block so that the checks below
        // also cover its destructor. Its free lists begin at 1 because slot 0 of both tables stays
        // with the default pages.
        const DeviceMemoryManager second(hal->get_accessor());
        EXPECT_EQ(second.free_write_slots().blocks().front().start, 1u);
        EXPECT_EQ(second.free_read_slots().blocks().front().start, 1u);
    }
    EXPECT_THAT(card->registers().log(), IsEmpty());
    EXPECT_TRUE(descriptor_tables() == before);
}

}  // namespace
}  // namespace vq
