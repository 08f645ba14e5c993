/*
 * Checks how the emulated card decodes stream descriptors and what it reports when a command takes
 * up bad ones. The decoder test compares fixed images with the fields they hold. The other tests
 * pin two host pages, write port, slot and producer-index entries straight into the card's file,
 * and only then write the port range and start registers, because a command is what makes the card
 * look at the tables. Complaints gather in a list on the card, so the table-driven test clears it
 * before each case and afterwards puts ports 6 and 7 back to idle. Port 7 is the one under test
 * there; port 6 only plays a rival that already holds slots.
 */
#include "emu/stream_machines.hpp"

#include "emu/descriptor_tables.hpp"
#include "service/hal/driver_calls.hpp"
#include "service/hal/pin_buffers.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>

namespace vq {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The card's own decoder against images worked out by hand from the bit tables.
TEST(DescriptorDecoderTest, DecodesTheHardwareImages) {
    // The size sits in the low bits, the first slot starts at bit 10 and the last slot at bit 23:
    // 0x40F is 15 plus 1 << 10, and 0x01000000 is 2 << 23.
    const emu::IncomingPortImage incoming = emu::decode_incoming_port(0x000000000100040F);
    EXPECT_EQ(incoming.packet_words_minus_one, 15u);
    EXPECT_EQ(incoming.first_slot, 1u);
    EXPECT_EQ(incoming.last_slot, 2u);
    EXPECT_EQ(incoming.reserved, 0u);
    EXPECT_EQ(emu::decode_incoming_port(0x800400).last_slot, 1u);
    // Zero chunks written unmasked: the last slot 0xFFFF spills into the reserved bits.
    EXPECT_EQ(emu::decode_incoming_port(std::uint64_t{0xFFFF} << 23).reserved, 0x7u);

    // From the low end: bit 0 is the inline flag, the packet address starts at bit 1, the size at
    // bit 13, the beats at bit 23, the stride at bit 29, the first slot at bit 32 and the last
    // slot at bit 45. So 0x4000 in the upper half is bit 46, which gives last slot 2.
    const emu::OutgoingPortImage outgoing = emu::decode_outgoing_port(0x000040014187E002);
    EXPECT_FALSE(outgoing.inline_packets);
    EXPECT_EQ(outgoing.first_packet_address, 1u);
    EXPECT_EQ(outgoing.packet_words_minus_one, 63u);
    EXPECT_EQ(outgoing.beats_minus_one, 3u);
    EXPECT_EQ(outgoing.stride_log2, 2u);
    EXPECT_EQ(outgoing.first_slot, 1u);
    EXPECT_EQ(outgoing.last_slot, 2u);
    const emu::OutgoingPortImage management = emu::decode_outgoing_port(0x200100000001);
    EXPECT_TRUE(management.inline_packets);
    EXPECT_EQ(management.first_slot, 1u);
    EXPECT_EQ(management.last_slot, 1u);

    // The packet count is split over both words: its low 12 bits are the top of the first word,
    // the rest start at bit 0 of the second. Here that is 5 + (1 << 12) = 4101, stored as the
    // count minus one.
    const emu::DmaSlotImage dma = emu::decode_dma_slot(0x0050000000000005, 1);
    EXPECT_EQ(dma.page, 5u);
    EXPECT_EQ(dma.packets_minus_one, 4101u);
    EXPECT_EQ(dma.reserved, 0u);
    EXPECT_EQ(emu::decode_dma_slot(0x03F0000000000005, 0).packets_minus_one, 63u);
    EXPECT_EQ(emu::decode_dma_slot(0x000FFFFFFFFFFFFF, 0).page, 0x000FFFFFFFFFFFFFu);
    // The second word has room for 20 count bits, so bit 20 is the first reserved one.
    EXPECT_EQ(emu::decode_dma_slot(0, std::uint64_t{1} << 20).reserved, 1u);
}

// Descriptors written straight into the card's tables, bypassing the service, to show that the card
// notices each kind of bad descriptor when a command takes it up.
class StreamMachinesTest : public testing::EmulatedCardTest {
public:
    // The base class has to run first, as pinning goes through its `fd`. Both pages are pinned in
    // one call, and the cases rely on the second page following the first at `pinned` + 4096.
    void SetUp() override {
        EmulatedCardTest::SetUp();
        pinned = hal::pin_buffers(fd, {{pages.address(), pages.size(), pin_kind_host}}).at(0).at(0).physical_address;
    }

    // Changes only the table bytes in the card's file; the card does not act on them until a
    // command. `bytes` must not exceed 8, the size of `value`.
    void put(std::uint64_t bar_offset, std::uint64_t value, std::size_t bytes = 8) {
        std::memcpy(card->file().region(bar_offset, bytes).data(), &value, bytes);
    }
    void incoming_port(std::uint32_t port, std::uint64_t image) {
        put(emu::descriptor_windows::incoming_ports + 8 * port, image);
    }
    void outgoing_port(std::uint32_t port, std::uint64_t image) {
        put(emu::descriptor_windows::outgoing_ports + 8 * port, image);
    }
    // A slot takes 16 bytes, the low word first. Leaving out `high` also clears upper count bits
    // that an earlier case wrote.
    void dma_slot(std::uint64_t window, std::uint32_t slot, std::uint64_t low, std::uint64_t high = 0) {
        put(window + 16 * slot, low);
        put(window + 16 * slot + 8, high);
    }
    void pi_page(std::uint32_t port, std::uint64_t page) {
        put(emu::descriptor_windows::pi_addresses + 8 * port, page);
    }

    // Starts ports `first` to `last`, both included. The range registers are written before the
    // start register, which sets the command off. 0x214 selects the incoming side with its start
    // register 0x208; any other value is paired with 0x30C, the outgoing one, so callers pass
    // 0x318.
    void command(std::uint64_t first_register, std::uint32_t first, std::uint32_t last) {
        auto& registers = card->registers();
        ASSERT_EQ(registers.write_request(0x400000 + first_register, first), 0);
        ASSERT_EQ(registers.write_request(0x400000 + first_register + 4, last), 0);
        ASSERT_EQ(registers.write_request(0x400000 + (first_register == 0x214 ? 0x208 : 0x30C), 1), 0);
    }

    // The page number of a page that this process pinned and then unmapped again.
    std::uint64_t unmapped_pinned_page() {
        // The page number is computed before `gone` is destroyed on return, so the caller gets the
        // number of memory that no longer exists.
        const testing::HostPages gone(4096);
        return hal::pin_buffers(fd, {{gone.address(), 4096, pin_kind_host}}).at(0).at(0).physical_address >> 12;
    }

    // The page number of a page pinned through a node that has been closed since, which released it
    // (the page itself stays mapped).
    std::uint64_t page_pinned_through_a_closed_node() {
        // This host page is also pinned through `fd`, so the case that uses it counts on the
        // second pin having a page number of its own, which the close then invalidates.
        const int node_fd = open_node();
        const std::uint64_t page =
            hal::pin_buffers(node_fd, {{pages.address(), 4096, pin_kind_host}}).at(0).at(0).physical_address >> 12;
        hal::driver_calls().close(node_fd);
        return page;
    }

    // The page number of a page that a child process pinned before it ended (it is reaped before the
    // command, and a zombie counts as ended as well).
    std::uint64_t page_pinned_by_an_ended_process() {
        // Mapped before the fork, so that the child has the page at the same address and can pin
        // it as its own process.
        const testing::HostPages its_page(4096);
        int told[2];
        EXPECT_EQ(::pipe2(told, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Stays 0 when pinning throws, which the parent's check for a nonzero page then
            // reports instead of an exception escaping in the child.
            std::uint64_t page = 0;
            try {
                page = hal::pin_buffers(fd, {{its_page.address(), 4096, pin_kind_host}}).at(0).at(0).physical_address >> 12;
            } catch (...) {
            }
            // The child's memory is separate, so the number travels through the pipe. It leaves by
            // _exit, which skips the test framework's exit handlers and the flushing of inherited
            // output buffers.
            [[maybe_unused]] const auto written = ::write(told[1], &page, sizeof page);
            ::_exit(0);
        }
        ::close(told[1]);
        // The parent has closed its own write end, so a child that dies without writing makes this
        // read return 0 bytes rather than block forever.
        std::uint64_t page = 0;
        EXPECT_EQ(::read(told[0], &page, sizeof page), static_cast<ssize_t>(sizeof page));
        ::close(told[0]);
        // Waiting here guarantees that the process has ended before the caller puts the page into
        // a descriptor.
        EXPECT_EQ(::waitpid(child, nullptr, 0), child);
        EXPECT_NE(page, 0u);
        return page;
    }

    // Two pinned pages: slot images that stay inside them are sound.
    testing::HostPages pages{2 * 4096};
    // A byte address; descriptors want page numbers, so it is shifted right by 12 before use.
    std::uint64_t pinned = 0;
};

// One case: `write` fills the tables for port 7, and may start port 6 first, while `outgoing`
// picks the command that then starts port 7. `violation` is a part of the expected text, not the
// whole of it.
struct BadDescriptor {
    std::string name;
    std::function<void(StreamMachinesTest&, std::uint64_t pinned_page)> write;
    bool outgoing;
    std::string violation;  // empty: none
};

TEST_F(StreamMachinesTest, ACommandFlagsDescriptorsThatReachUnpinnedMemory) {
    using T = StreamMachinesTest;
    // The lambdas below capture nothing. They can still use these constants because they are const
    // integers with constant initialisers and are only passed by value; taking a reference to one
    // would need a capture.
    const std::uint64_t in_dma = emu::descriptor_windows::dma_write_slots;
    const std::uint64_t out_dma = emu::descriptor_windows::dma_read_slots;
    // 64 packets of 64 bytes fill a page; 128 fill both pinned pages; 129 run past them.
    const std::uint64_t packets_64 = std::uint64_t{63} << 52;
    // Counts are stored minus one, hence 127 for 128 packets.
    const std::uint64_t packets_128 = std::uint64_t{127} << 52;
    const std::uint64_t packets_129 = std::uint64_t{128} << 52;
    const std::vector<BadDescriptor> cases{
        {"a sound incoming stream",
         [](T& t, std::uint64_t page) {
             t.dma_slot(in_dma, 1, page | packets_128);
             // 15 means 16 words of 4 bytes, so 64-byte packets; slot 1 is both first and last.
             t.incoming_port(7, (15u) | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page + 1);
         },
         false, ""},
        {"a chunk that runs past the pinned pages",
         [](T& t, std::uint64_t page) {
             // 129 packets of 64 bytes are 8256 bytes, 64 more than the two pages hold.
             t.dma_slot(in_dma, 1, page | packets_129);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page);
         },
         false, "incoming port 7: DMA write slot 1"},
        {"a chunk count wrapped to 2^32 packets",
         [](T& t, std::uint64_t page) {
             // All 32 count bits set mean 0xFFFFFFFF + 1 packets. A length computed in 32 bits
             // would wrap to 0 and look harmless, so this case needs the wider sum.
             t.dma_slot(in_dma, 1, page | (std::uint64_t{0xFFF} << 52), 0xFFFFF);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page);
         },
         false, "is not pinned memory"},
        {"a virtual address in place of a page number",
         [](T& t, std::uint64_t page) {
             // The shift turns the page number back into a byte address, which the card then reads
             // as a page 4096 times too high.
             t.dma_slot(in_dma, 1, (page << 12) | packets_64);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page);
         },
         false, "is not pinned memory"},
        {"an unpinned producer-index page",
         [](T& t, std::uint64_t page) {
             t.dma_slot(in_dma, 1, page | packets_64);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             // The slot is sound here, so only the producer-index page, beyond the two pinned
             // ones, can be at fault.
             t.pi_page(7, page + 5);
         },
         false, "incoming port 7: producer index"},
        {"memory that its process pinned and then unmapped",
         [](T& t, std::uint64_t page) {
             // 64 packets of 64 bytes make exactly one page, the 0x1000 in the expected text.
             t.dma_slot(in_dma, 1, t.unmapped_pinned_page() | packets_64);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page);
         },
         false, "+0x1000) is pinned memory that its process unmapped"},
        {"memory that a process pinned before it ended",
         [](T& t, std::uint64_t page) {
             t.dma_slot(in_dma, 1, t.page_pinned_by_an_ended_process() | packets_64);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page);
         },
         false, "incoming port 7: DMA write slot 1"},
        {"memory pinned through a node that has been closed since",
         [](T& t, std::uint64_t page) {
             t.dma_slot(in_dma, 1, t.page_pinned_through_a_closed_node() | packets_64);
             t.incoming_port(7, 15u | (1u << 10) | (std::uint64_t{1} << 23));
             t.pi_page(7, page);
         },
         false, "+0x1000) is not pinned memory"},
        {"slots that run backwards",
         [](T& t, std::uint64_t page) {
             t.incoming_port(7, 15u | (3u << 10) | (std::uint64_t{2} << 23));
             t.pi_page(7, page);
         },
         false, "first slot 3 after last slot 2"},
        {"a slot range spilled into the reserved bits",
         [](T& t, std::uint64_t page) {
             t.dma_slot(in_dma, 0, page);
             // The 13 bits of the last slot take 0x1FFF of this value, and the remaining three
             // ones land in the reserved bits.
             t.incoming_port(7, std::uint64_t{0xFFFF} << 23);
             t.pi_page(7, page);
         },
         false, "reserved bits"},
        {"slots another port still runs",
         [](T& t, std::uint64_t page) {
             t.dma_slot(in_dma, 1, page | packets_64);
             t.dma_slot(in_dma, 2, (page + 1) | packets_64);
             t.incoming_port(6, 15u | (1u << 10) | (std::uint64_t{2} << 23));
             t.incoming_port(7, 15u | (2u << 10) | (std::uint64_t{2} << 23));
             t.pi_page(6, page);
             t.pi_page(7, page);
             // Port 6 has to be running before port 7 is started, or slot 2 would not be taken
             // yet. Both slots lie in pinned pages, which leaves the overlap as the only fault.
             t.command(0x214, 6, 6);
         },
         false, "incoming port 7: DMA slots 2 to 2 are still run by port 6"},
        {"a sound outgoing stream of 256-byte allocations",
         [](T& t, std::uint64_t page) {
             // Stride 2 makes allocations of 64 << 2 = 256 bytes, and 32 of them fill the 8192
             // pinned bytes exactly.
             t.dma_slot(out_dma, 1, page | (std::uint64_t{31} << 52));
             // 256-byte packets: size 63, beats 3, stride 2, packet addresses from 1, read slot 1.
             t.outgoing_port(7, 0x000020014187E002);
         },
         true, ""},
        {"an outgoing chunk whose allocations run past the pinned pages",
         [](T& t, std::uint64_t page) {
             // One allocation more than the sound case: 33 * 256 = 8448 bytes.
             t.dma_slot(out_dma, 1, page | (std::uint64_t{32} << 52));
             t.outgoing_port(7, 0x000020014187E002);
         },
         true, "outgoing port 7: DMA read slot 1"},
        {"packet-address slots off the table",
         [](T& t, std::uint64_t page) {
             t.dma_slot(out_dma, 1, page);
             // 4095 is the highest address the 12-bit field can hold, so the range's further slots
             // fall past the end. The beats are already set in the constant, and setting them
             // again changes nothing.
             t.outgoing_port(7, 0x0000200141800000 | (std::uint64_t{4095} << 1) | (std::uint64_t{63} << 13) |
                                    (std::uint64_t{3} << 23));
         },
         true, "packet-address slots 4095 to 4097 run off the table"},
        {"packets larger than their allocation",
         [](T& t, std::uint64_t page) {
             t.dma_slot(out_dma, 1, page);
             // Size 31 is 32 words, or 128 bytes, while a stride of 0 leaves allocations of 64
             // bytes.
             t.outgoing_port(7, (std::uint64_t{1} << 32) | (std::uint64_t{1} << 45) | (std::uint64_t{31} << 13) |
                                    (std::uint64_t{1} << 23));
         },
         true, "packets of 128 bytes in allocations of 64"},
        {"packet-address slots another port still uses",
         [](T& t, std::uint64_t page) {
             // 256-byte packets on both: packet addresses 1 to 3 on port 6, 3 to 5 on port 7.
             t.dma_slot(out_dma, 1, page | (std::uint64_t{15} << 52));
             t.dma_slot(out_dma, 2, (page + 1) | (std::uint64_t{15} << 52));
             t.outgoing_port(6, 0x000020014187E002);
             // Port 7 reads through DMA slot 2 and port 6 through slot 1, so they share nothing
             // but packet address 3.
             t.outgoing_port(7, 0x000040024187E006);
             t.command(0x318, 6, 6);
         },
         true, "outgoing port 7: packet-address slots 3 to 5 are still used by port 6"},
    };
    for (const BadDescriptor& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before `write`, since some cases already issue a command for port 6 there, and
        // after it the list has to hold this case's findings alone.
        card->stream_machines().clear_violations();
        c.write(*this, pinned >> 12);
        command(c.outgoing ? 0x318 : 0x214, 7, 7);
        const auto found = card->stream_machines().violations();
        if (c.violation.empty()) {
            EXPECT_THAT(found, IsEmpty());
        } else {
            // A bad descriptor may raise further complaints beside the expected one, whereas a
            // sound stream must raise none.
            EXPECT_THAT(found, Contains(HasSubstr(c.violation)));
        }
        // Back to nothing running on ports 6 and 7.
        incoming_port(6, 0);
        incoming_port(7, 0);
        outgoing_port(6, 0);
        outgoing_port(7, 0);
        // A port image of 0 names slot 0, so that slot and the producer-index pages are pointed at
        // pinned memory before the commands below take them up.
        dma_slot(in_dma, 0, pinned >> 12);
        dma_slot(out_dma, 0, pinned >> 12);
        pi_page(6, pinned >> 12);
        pi_page(7, pinned >> 12);
        // Clearing the tables does not stop a port by itself; the commands make the card take up
        // the cleared entries. Without them port 6 would still hold its slots in the next case.
        command(0x214, 6, 7);
        command(0x318, 6, 7);
    }
}

// Covers a range that runs backwards and one that goes a port too far. Port 1023 exists and is
// still checked, with nothing written for it by this test: its slot 0 and its producer index at
// address 0 are both flagged. ElementsAre also fixes the order and rules out a complaint about
// port 1024 itself.
TEST_F(StreamMachinesTest, ACommandBeyondTheLastPortIsFlagged) {
    std::vector<std::string> reported;
    // The callback holds a reference to the local `reported`, and should receive the same texts in
    // the same order as the card's own list.
    card->stream_machines().report_violations_to([&](const std::string& text) { reported.push_back(text); });
    command(0x318, 5, 4);
    command(0x214, 1023, 1024);
    EXPECT_THAT(card->stream_machines().violations(),
                ElementsAre(HasSubstr("outgoing command for ports 5 to 4"),
                            HasSubstr("incoming command for ports 1023 to 1024"),
                            HasSubstr("incoming port 1023: DMA write slot 0"),
                            HasSubstr("incoming port 1023: producer index at 0x0 is not pinned memory")));
    EXPECT_EQ(reported, card->stream_machines().violations());
    // Detached before `reported` goes out of scope, because the card belongs to the fixture and
    // outlives this function's locals.
    card->stream_machines().report_violations_to({});
}

}  // namespace
}  // namespace vq
