/*
 * Checks the byte images of the card's descriptors and the trace lines their conversions log. The
 * image tests hand tables of records and hex strings to shared template helpers: one converts in
 * both directions, the other only reads, which suits images whose reserved bits a written record
 * would not reproduce. The trace test installs a capturing default logger and runs a list of
 * conversions over one shared buffer. A read there finds what an earlier write left, so the order
 * of that list matters.
 */
#include "service/memory/descriptors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "0f 04 00 01" -> {0x0f, 0x04, 0x00, 0x01}
Bytes bytes_of(const std::string& hex) {
    Bytes bytes;
    // Extraction skips any run of white space, so the wider gap between the two words of a 16-byte
    // image does no harm. Reading stops at the end or at the first text that is not hex, which
    // leaves the result short and trips the callers' size check.
    std::istringstream in(hex);
    unsigned value = 0;
    while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// One record and the bytes it must have in card memory, lowest byte first, as pairs of hex digits.
// The name only labels a failure.
template <class Descriptor>
struct Golden {
    std::string name;
    Descriptor record;
    std::string image;
};

// Serialising writes exactly the image (every byte, nothing past it); deserialising the image gives
// the record back.
template <class Descriptor>
void check_both_ways(const std::vector<Golden<Descriptor>>& cases) {
    constexpr std::size_t size = Descriptor::image_size;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = bytes_of(c.image);
        // A mistyped image ends the helper here, before deserialize could read past the end of a
        // short one. The cases after it are then skipped.
        ASSERT_EQ(image.size(), size);

        // The 0xAA fill shows two kinds of mistake: a byte that serialize leaves out stays 0xAA
        // instead of passing for a zero, and the four extra bytes reveal a write past the end.
        Bytes written(size + 4, 0xAA);
        c.record.serialize(written.data());
        EXPECT_EQ(Bytes(written.begin(), written.begin() + size), image);
        EXPECT_EQ(Bytes(written.begin() + size, written.end()), Bytes(4, 0xAA));

        // Reads the image from the table, not the bytes just written, so a mistake made the same
        // way in both directions cannot cancel itself out.
        EXPECT_EQ(Descriptor::deserialize(image.data()), c.record);
    }
}

// Reading masks each field to its width and ignores reserved bits.
template <class Descriptor>
void check_reads(const std::vector<Golden<Descriptor>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = bytes_of(c.image);
        ASSERT_EQ(image.size(), Descriptor::image_size);
        EXPECT_EQ(Descriptor::deserialize(image.data()), c.record);
    }
}

TEST(DescriptorImageTest, IncomingDescriptor) {
    // The fields lie at bits 0, 10 and 23. For {15, 1, 2} that is 0xf + (1 << 10) + (2 << 23) =
    // 0x0100040f, stored as 0f 04 00 01.
    check_both_ways<IncomingDescriptor>({
        {"idle port", {}, "00 00 00 00 00 00 00 00"},
        {"64-byte packets in slots 1 to 2", {15, 1, 2}, "0f 04 00 01 00 00 00 00"},
        {"management stream on a fresh card", {0, 1, 1}, "00 04 80 00 00 00 00 00"},
        {"every field full", {0x3FF, 0x1FFF, 0x1FFF}, "ff ff ff ff 0f 00 00 00"},
        {"mixed bits", {0x2A5, 0x1234, 0x0ABC}, "a5 d2 48 5e 05 00 00 00"},
    });
    // The last field ends at bit 35, inside the fifth byte. So 0xf0 there sets only reserved bits
    // and the record stays zero, while the low half of that byte still belongs to write_addr_end.
    check_reads<IncomingDescriptor>({
        {"reserved bits set", {0, 0, 0}, "00 00 00 00 f0 ff ff ff"},
        {"all ones", {0x3FF, 0x1FFF, 0x1FFF}, "ff ff ff ff ff ff ff ff"},
    });
}

TEST(DescriptorImageTest, OutgoingDescriptor) {
    // The fields start at bits 0, 1, 13, 23, 29, 32 and 45 and end at bit 57, which is why a full
    // record has 03 in its top byte and the reserved bits are the fc.
    check_both_ways<OutgoingDescriptor>({
        {"idle port", {}, "00 00 00 00 00 00 00 00"},
        {"256-byte packets, 256-byte allocations", {false, 1, 63, 3, 2, 1, 2}, "02 e0 87 41 01 40 00 00"},
        {"management stream on a fresh card", {true, 0, 0, 0, 0, 1, 1}, "01 00 00 00 01 20 00 00"},
        {"every field full", {true, 0xFFF, 0x3FF, 0x3F, 7, 0x1FFF, 0x1FFF}, "ff ff ff ff ff ff ff 03"},
        {"mixed bits", {true, 0x5A5, 0x155, 0x2A, 5, 0x1357, 0x0246}, "4b ab 2a b5 57 d3 48 00"},
    });
    check_reads<OutgoingDescriptor>({
        {"reserved bits set", {}, "00 00 00 00 00 00 00 fc"},
        {"all ones", {true, 0xFFF, 0x3FF, 0x3F, 7, 0x1FFF, 0x1FFF}, "ff ff ff ff ff ff ff ff"},
    });
}

// Both DMA tables share one image.
template <class Descriptor>
void check_dma_images() {
    // The page takes the low 52 bits and the packet number the 32 bits above, so its low 12 bits
    // end the first word and the rest starts the second. 4101 is 0x1005: 0x005 goes into the first
    // word and 1 into the second.
    check_both_ways<Descriptor>({
        {"zero", {}, "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"},
        {"63 packets at page 5", {5, 63}, "05 00 00 00 00 00 f0 03  00 00 00 00 00 00 00 00"},
        {"packet number across both words", {5, 4096 + 5}, "05 00 00 00 00 00 50 00  01 00 00 00 00 00 00 00"},
        {"every field full", {(std::uint64_t{1} << 52) - 1, 0xFFFFFFFF},
         "ff ff ff ff ff ff ff ff  ff ff 0f 00 00 00 00 00"},
        {"mixed bits", {0x123456789A, 0xDEADBEEF}, "9a 78 56 34 12 00 f0 ee  db ea 0d 00 00 00 00 00"},
    });
    check_reads<Descriptor>({
        {"address bits only", {(std::uint64_t{1} << 52) - 1, 0}, "ff ff ff ff ff ff 0f 00  00 00 00 00 00 00 00 00"},
        {"reserved bits set", {0, 0}, "00 00 00 00 00 00 00 00  00 00 f0 ff ff ff ff ff"},
    });
}

TEST(DescriptorImageTest, DmaWriteDescriptor) { check_dma_images<DmaWriteDescriptor>(); }
TEST(DescriptorImageTest, DmaReadDescriptor) { check_dma_images<DmaReadDescriptor>(); }

TEST(DescriptorImageTest, ProducerIndexRecords) {
    check_both_ways<IncomingPIAddressDescriptor>({
        {"zero", {}, "00 00 00 00 00 00 00 00"},
        {"all 64 bits kept", {0xFEDCBA9876543210}, "10 32 54 76 98 ba dc fe"},
    });
    // This record has only four bytes, so the guard bytes begin right after them and a 64-bit
    // store would be noticed.
    check_both_ways<IncomingPIDescriptor>({
        {"zero", {}, "00 00 00 00"},
        {"mixed bits", {0x89ABCDEF}, "ef cd ab 89"},
    });
}

TEST(DescriptorImageTest, OutgoingStateDescriptor) {
    check_both_ways<OutgoingStateDescriptor>({
        {"zero", {}, "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"},
        {"indexes and state", {0x01020304, 0xA0B0C0D0, 0x7F}, "04 03 02 01 d0 c0 b0 a0  7f 00 00 00 00 00 00 00"},
    });
    // Only the first byte of the second word carries the state; the seven after it may hold
    // anything.
    check_reads<OutgoingStateDescriptor>({
        {"reserved bytes ignored", {0, 0, 0}, "00 00 00 00 00 00 00 00  00 ff ff ff ff ff ff ff"},
        {"state byte alone", {7, 7, 1}, "07 00 00 00 07 00 00 00  01 12 34 56 78 9a bc de"},
    });
}

// Trace lines go to the default logger; the fixture installs a capturing one and puts the old one back.
class DescriptorTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("descriptor-trace");
        // A new spdlog logger starts at info level, which would drop trace lines before they reach
        // a sink.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    // The lines, as "level message", that one call writes.
    std::vector<std::string> logged_by(const std::function<void()>& action) {
        // A new sink for each call keeps lines of earlier calls out of the result. It holds the
        // last 16 lines.
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        // The empty end-of-line string keeps the newline off each line, so the lines compare equal
        // to plain strings.
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
        spdlog::default_logger()->sinks() = {sink};
        action();
        return sink->last_formatted();
    }

    std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(DescriptorTraceTest, WritesOneTraceLinePerLoggedOperation) {
    // The buffer's address is part of the expected lines, so every case must use this same buffer.
    // Sixteen bytes hold the largest image.
    alignas(16) std::array<std::uint8_t, 16> buffer{};
    const std::string at = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(buffer.data()));

    struct Case {
        std::string name;
        std::function<void(void*)> action;
        std::string expected;  // "" when the operation logs nothing
    };
    // Each reading case that logs expects the values of the writing case just before it: "pi in"
    // reports 1234 because "pi out" stored it. Keep such pairs together and in this order.
    const std::vector<Case> cases = {
        {"incoming out", [](void* p) { IncomingDescriptor{15, 1, 2}.serialize(p); },
         "trace IncomingDescriptor: packet_size=0xf write_addr_start=0x1 write_addr_end=0x2 serialized=[" + at +
             "] 0x000000000100040f"},
        {"incoming in", [](void* p) { IncomingDescriptor::deserialize(p); },
         "trace Deserialized IncomingDescriptor: packet_size=0xf write_addr_start=0x1 write_addr_end=0x2 from=[" +
             at + "]"},
        {"outgoing out", [](void* p) { OutgoingDescriptor{false, 1, 63, 3, 2, 1, 2}.serialize(p); },
         "trace OutgoingDescriptor: inline=false pkt_addr_start=0x1 pkt_size=0x3f pkt_beats=0x3 pkt_stride=0x2 "
         "read_addr_start=0x1 read_addr_end=0x2 serialized=[" + at + "] 0x000040014187e002"},
        {"outgoing in", [](void* p) { OutgoingDescriptor::deserialize(p); },
         "trace Deserialized OutgoingDescriptor: inline=false pkt_addr_start=0x1 pkt_size=0x3f pkt_beats=0x3 "
         "pkt_stride=0x2 read_addr_start=0x1 read_addr_end=0x2 from=[" + at + "]"},
        {"dma write out", [](void* p) { DmaWriteDescriptor{5, 4101}.serialize(p); },
         "trace DmaWriteDescriptor: physical_address=0x5 packet_number=0x1005 serialized=[" + at +
             "] 0x00000000000000010050000000000005"},
        {"dma write in", [](void* p) { DmaWriteDescriptor::deserialize(p); },
         "trace Deserialized DmaWriteDescriptor: physical_address=0x5 packet_number=0x1005 from=[" + at + "]"},
        {"dma read out", [](void* p) { DmaReadDescriptor{5, 63}.serialize(p); },
         "trace DmaReadDescriptor: physical_address=0x5 packet_number=0x3f serialized=[" + at +
             "] 0x000000000000000003f0000000000005"},
        {"dma read in", [](void* p) { DmaReadDescriptor::deserialize(p); },
         "trace Deserialized DmaReadDescriptor: physical_address=0x5 packet_number=0x3f from=[" + at + "]"},
        {"pi address out", [](void* p) { IncomingPIAddressDescriptor{0x12345}.serialize(p); },
         "trace IncomingPIAddressDescriptor: physical_address=0x12345 serialized=[" + at + "] 0x0000000000012345"},
        {"pi address in", [](void* p) { IncomingPIAddressDescriptor::deserialize(p); }, ""},
        {"pi out", [](void* p) { IncomingPIDescriptor{1234}.serialize(p); }, ""},
        {"pi in", [](void* p) { IncomingPIDescriptor::deserialize(p); },
         "trace Deserialized IncomingPIDescriptor: producer_index=1234 from=[" + at + "]"},
        {"state out", [](void* p) { OutgoingStateDescriptor{1, 2, 3}.serialize(p); }, ""},
        {"state in", [](void* p) { OutgoingStateDescriptor::deserialize(p); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> logged = logged_by([&] { c.action(buffer.data()); });
        if (c.expected.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            // Compares the whole list, so a second line from the same call fails as well as a
            // wrong one.
            EXPECT_EQ(logged, std::vector<std::string>{c.expected});
        }
    }
}

}  // namespace
}  // namespace vq
