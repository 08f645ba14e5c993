/*
 * Exercises memory windows mapped over an emulated card's node: how wide the accesses are, which
 * offsets are refused, and who owns mappings and descriptors. The data tests get an accessor from
 * driver(), map a region at a chosen card offset, move bytes and check the outcome, for instance
 * in a RecordingCore's access list or through a second mapping. The ownership tests ask the
 * kernel, with mincore for mappings and fcntl for descriptors, what was really released.
 */
#include "service/hal/accessors/driver_accessor.hpp"
#include "service/hal/accessors/mmap_accessor.hpp"
#include "service/hal/accessors/mmap_region.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/card_factory.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace vq {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::int64_t iic_window = 0x900000;
constexpr std::uint64_t iic_window_size = 0x4090;

// Records every access an emulated core would see.
class RecordingCore final : public hal::ActiveWindow {
public:
    // Each byte of the result is the low byte of the offset while the offset is below 256, so a
    // copied byte tells which word it came from: offset 12 gives 0x0C0C0C0C.
    std::uint32_t load32(std::uint64_t offset) override {
        accesses.emplace_back('r', offset);
        return static_cast<std::uint32_t>(offset) * 0x01010101u;
    }
    void store32(std::uint64_t offset, std::uint32_t) override { accesses.emplace_back('w', offset); }
    std::vector<std::pair<char, std::uint64_t>> accesses;
};

class MappedWindowTest : public testing::EmulatedCardTest {
protected:
    std::unique_ptr<hal::DriverAccessor> driver() { return hal::make_driver_accessor(open_node()); }
};

TEST_F(MappedWindowTest, WordAlignedCopiesAreSingleWordAccessesOthersAreBytes) {
    auto core = std::make_shared<RecordingCore>();
    card->attach_window(iic_window, core);
    auto device = driver();
    auto window = device->map_region(iic_window_size, PROT_READ | PROT_WRITE, iic_window);

    std::array<std::byte, 16> words{};
    window.read(8, words);
    EXPECT_THAT(core->accesses, ElementsAre(Pair('r', 8), Pair('r', 12), Pair('r', 16), Pair('r', 20)));
    // Bytes 4 to 7 of the buffer must come from the second load, at 8 + 4 = 12. memcpy reads them
    // without assuming that the byte array is aligned for a 32-bit value.
    std::uint32_t second = 0;
    std::memcpy(&second, words.data() + 4, 4);
    EXPECT_EQ(second, 12u * 0x01010101u);

    core->accesses.clear();
    window.write(0x40, std::as_bytes(std::span(words).first(8)));
    EXPECT_THAT(core->accesses, ElementsAre(Pair('w', 0x40), Pair('w', 0x44)));
}

TEST_F(MappedWindowTest, UnalignedCopiesOnPlainMemoryMoveExactlyTheBytes) {
    auto device = driver();
    auto window = device->map_region(0x1000, PROT_READ | PROT_WRITE, 0xC40000);
    const std::array<std::byte, 6> in{std::byte{1}, std::byte{2}, std::byte{3},
                                      std::byte{4}, std::byte{5}, std::byte{6}};
    // Neither the offset 2 nor the length 6 is a multiple of 4, and the copy must fill bytes 2 to
    // 7 alone. Bytes 0 and 8 lie outside that range and must still read zero.
    window.write(2, in);
    std::array<std::byte, 10> out{};
    window.read(0, out);
    EXPECT_EQ(std::memcmp(out.data() + 2, in.data(), in.size()), 0);
    EXPECT_EQ(out[0], std::byte{0});
    EXPECT_EQ(out[8], std::byte{0});
    // The bytes are in the card's BAR image, where a second mapping of the node sees them.
    auto second = device->map_region(0x1000, PROT_READ, 0xC40000);
    std::array<std::byte, 6> again{};
    second.read(2, again);
    EXPECT_EQ(again, in);
}

TEST_F(MappedWindowTest, MMapAccessorChecksTheWindowBounds) {
    auto device = driver();
    registers::internal::MMapAccessor iic(iic_window, iic_window_size, *device);
    struct Case {
        std::uint64_t offset;
        std::uint64_t words;
        bool fits;
    };
    // An access fits when offset + 4 * words is at most 0x4090: 0x408C + 4 and 0x4088 + 8 both end
    // exactly there, while 0x408C + 8 ends at 0x4094. In the last case the offset is
    // 0xFFFFFFFFFFFFFFFC, and adding 8 wraps to 4, so a bounds check on the plain 64-bit sum would
    // let it through.
    for (const Case c : {Case{0x408C, 1, true}, Case{0x4090, 1, false}, Case{0x4088, 2, true}, Case{0x408C, 2, false},
                         Case{~std::uint64_t{0} - 3, 2, false}}) {
        SCOPED_TRACE(c.offset);
        if (c.fits) {
            iic.write(c.offset, std::vector<std::uint32_t>(c.words, 0x5A5A5A5A));
            EXPECT_EQ(iic.read(c.offset, c.words), std::vector<std::uint32_t>(c.words, 0x5A5A5A5A));
        } else {
            try {
                iic.read(c.offset, c.words);
                ADD_FAILURE() << "read should fail";
            } catch (const RegisterError& error) {
                EXPECT_STREQ(error.what(), "Trying to read out of bounds");
            }
            try {
                iic.write(c.offset, std::vector<std::uint32_t>(c.words, 0));
                ADD_FAILURE() << "write should fail";
            } catch (const RegisterError& error) {
                EXPECT_STREQ(error.what(), "Trying to write out of bounds");
            }
        }
    }
}

TEST_F(MappedWindowTest, MovingAnAllocationHandsOverTheMapping) {
    auto device = driver();
    auto first = device->map_region(0x1000, PROT_READ | PROT_WRITE, 0xC40000);
    auto second = device->map_region(0x1000, PROT_READ | PROT_WRITE, 0xC41000);
    void* kept = second.get_address();
    void* dropped = first.get_address();
    first = std::move(second);
    EXPECT_EQ(first.get_address(), kept);
    EXPECT_EQ(second.get_address(), nullptr);
    EXPECT_EQ(second.get_length(), 0u);
    // The old mapping is gone: the kernel reports no mapping at that address.
    unsigned char residency = 0;
    EXPECT_EQ(::mincore(dropped, 0x1000, &residency), -1);
    EXPECT_EQ(errno, ENOMEM);

    auto& self = first;
    // self refers to first, so this is a self-move: releasing the old mapping before taking over
    // the source would lose the only one there is.
    first = std::move(self);
    EXPECT_EQ(first.get_address(), kept);
}

TEST_F(MappedWindowTest, MappingFailuresAreReported) {
    const auto closed = hal::make_driver_accessor(-1);
    try {
        closed->map_region(0x1000, PROT_READ, 0);
        FAIL() << "mapping fd -1 should fail";
    } catch (const RegisterError& error) {
        // Error code 9 is EBADF on Linux, the errno mmap sets for a bad descriptor. Building the
        // accessor with -1 did not throw, so the failure surfaces only at the mapping.
        EXPECT_STREQ(error.what(), "Failed to map region with error code 9");
    }
    EXPECT_THROW(MmapRegion(-1, 4096, 0), std::runtime_error);

    MmapRegion doorbell(fd, 4096, 0);
    ASSERT_NE(doorbell.get_address(), nullptr);
    MmapRegion moved(std::move(doorbell));
    EXPECT_EQ(doorbell.get_address(), nullptr);
    moved.reset();
    EXPECT_EQ(moved.get_address(), nullptr);
}

TEST_F(MappedWindowTest, ADriverAccessorClosesItsNodeEvenWhenItsFactoryFails) {
    const int own = open_node();
    // The constructor itself throws here, so there is no finished accessor whose destructor could
    // close the node. F_GETFD returning -1 afterwards shows that the descriptor was closed all the
    // same.
    EXPECT_THROW(hal::DriverAccessor(own, []() -> std::unique_ptr<registers::Accessor> { throw RegisterError("x"); }),
                 RegisterError);
    EXPECT_EQ(::fcntl(own, F_GETFD), -1);

    // A factory that returns null counts as a failure too: the same error type is thrown and the
    // node is closed.
    const int without_port = open_node();
    EXPECT_THROW(hal::DriverAccessor(without_port, [] { return std::unique_ptr<registers::Accessor>(); }),
                 RegisterError);
    EXPECT_EQ(::fcntl(without_port, F_GETFD), -1);

    const int second = open_node();
    { const auto owner = hal::make_driver_accessor(second); }
    EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

}  // namespace
}  // namespace vq
