// The developer interface on emulated cards: raw register words packed into one value, the sizes it
// refuses, and the register dumps.

#include "service/api/velna_service_internal_api.hpp"

#include "service/hal/accessors/register_error.hpp"
#include "tests/api/service_fixture.hpp"
#include "tests/support/thrown_message.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vq {
namespace {

using ::testing::StartsWith;

// Two plain words of the register block (LED control), which no emulated part gives a behaviour.
constexpr std::uint64_t address = 0x128;
// A fill pattern that differs from zero and from both halves of each value written below, so a
// word still holding it was not written.
constexpr std::uint32_t untouched = 0x5A5A5A5A;

using VelnaServiceInternalApiTest = testing::ServiceTest;

TEST_F(VelnaServiceInternalApiTest, RegisterWordsPackIntoTheValueWordZeroLow) {
    build(2);
    // With two cards built, taking the last one shows that the serial picks the card: a write that
    // went to the first would leave these registers at the fill pattern.
    const std::string serial = serials().back();
    emu::RegisterBlock& registers = card(serial).registers();
    struct Case {
        std::uint8_t size;
        std::uint64_t value;
        std::uint32_t word0;
        std::uint32_t word1;
        // What a read of the same size returns. Words beyond the size come back as zero, not as
        // what the register holds.
        std::uint64_t read_back;
    };
    // Size 2 puts 0x33334444 at 0x128 and 0x11112222 at 0x12C. Size 1 drops the upper half of the
    // value, and size 0 is accepted but transfers nothing.
    const std::vector<Case> cases{
        {2, 0x1111222233334444, 0x33334444, 0x11112222, 0x1111222233334444},
        {1, 0xAAAABBBBCCCCDDDD, 0xCCCCDDDD, untouched, 0xCCCCDDDD},
        {0, 0xFFFFFFFFFFFFFFFF, untouched, untouched, 0},
    };
    for (const Case& c : cases) {
        // Without the cast, a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.size));
        // Both words are refilled for each case, since the size 2 case leaves 0x11112222 in the
        // second word, where size 1 expects the pattern.
        registers.poke(address, untouched);
        registers.poke(address + 4, untouched);
        // Taken after the pokes, so the difference covers just the write and the read: 4 requests
        // for size 2, 0 for size 0.
        const std::uint64_t before = registers.request_count();

        developer->write_register(serial, address, c.size, c.value);
        EXPECT_EQ(registers.peek(address), c.word0);
        EXPECT_EQ(registers.peek(address + 4), c.word1);
        EXPECT_EQ(developer->read_register(serial, address, c.size), (RegisterValue{c.read_back, c.size}));
        // One request per word each way.
        EXPECT_EQ(registers.request_count() - before, 2u * c.size);
    }
}

// A register value carries two words. A larger size would read words it cannot answer, or write
// zeros into the registers after the second.
TEST_F(VelnaServiceInternalApiTest, ASizeAboveTwoWordsIsRefusedBeforeTheCardIsTouched) {
    build(1);
    const std::string serial = serials().front();
    // The first size past the limit and the largest a uint8_t can hold.
    for (const std::uint8_t size : {std::uint8_t{3}, std::uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(size));
        const std::uint64_t before = register_requests();
        try {
            developer->write_register(serial, address, size, 1);
            ADD_FAILURE() << "written";
        } catch (const RegisterSizeError& error) {
            EXPECT_EQ(error.get_status(), 400);
            EXPECT_EQ(error.to_problem().type, "urn:problem-type:VQ:RegisterError");
            EXPECT_EQ(error.get_error_title(), "Invalid register size");
            EXPECT_EQ(error.message, "A register access carries 0 to 2 words, got " + std::to_string(size));
        }
        EXPECT_THROW(developer->read_register(serial, address, size), RegisterSizeError);
        // The count was taken before both calls, so this covers the refused write and the refused
        // read.
        EXPECT_EQ(register_requests(), before);
    }
}

TEST_F(VelnaServiceInternalApiTest, AWriteRefusedMidwayKeepsTheWordsBeforeIt) {
    build(1);
    const std::string serial = serials().front();
    emu::RegisterBlock& registers = card(serial).registers();
    registers.poke(address, untouched);
    // Only the second word, at 0x12C, fails; the low word goes out first and succeeds.
    registers.fail_offset(address + 4);
    EXPECT_THAT(testing::thrown_message<RegisterError>(
                    [&] { developer->write_register(serial, address, 2, 0x1111222233334444); }),
                StartsWith("Failed to write register with error code "));
    // The failed write is not rolled back: the low half stays in the register.
    EXPECT_EQ(registers.peek(address), 0x33334444u);
    // The fault is still set, so the read throws instead of returning the one word it could get.
    EXPECT_THAT(testing::thrown_message<RegisterError>([&] { developer->read_register(serial, address, 2); }),
                StartsWith("Failed to read register with error code "));
}

TEST_F(VelnaServiceInternalApiTest, RegisterGroupsAreNamedExactly) {
    build(1);
    const std::string serial = serials().front();
    EXPECT_EQ(developer->dump_registers(serial, "cfg").name, "cfg");
    EXPECT_EQ(developer->dump_registers(serial).groups.size(), 8u);
    // The lookup is case-sensitive, and the error repeats the name as given.
    EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] { developer->dump_registers(serial, "CFG"); }),
              "Unknown register group: CFG");
}

}  // namespace
}  // namespace vq
