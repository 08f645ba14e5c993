/*
 * Drives the ioctl register accessor against an emulated card and checks both what the caller gets
 * and what the card saw. The fixture supplies the card, a descriptor open on it and a scratch
 * folder; tests write or read through the accessor, then compare the card's log, request count or
 * stored words. Failures are injected on the card's registers, or come from descriptors that name
 * something else, where errno tells which answer the system gave.
 */
#include "service/hal/accessors/driver_accessor.hpp"
#include "service/hal/accessors/driver_requests.hpp"
#include "service/hal/accessors/ioctl_accessor.hpp"
#include "service/hal/accessors/register_error.hpp"
#include "service/hal/driver_calls.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

namespace vq {
namespace {

using emu::RegisterEvent;
using registers::internal::IOCTLAccessor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class IoctlAccessorTest : public testing::EmulatedCardTest {
protected:
    IOCTLAccessor accessor() const {
        return IOCTLAccessor(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER, fd);
    }
};

TEST_F(IoctlAccessorTest, WordsReachTheRegisterBlockOneRequestEach) {
    auto registers = accessor();
    registers.write(0x100, {0xA, 0xB, 0xFFFFFFFF});
    // Consecutive words lie four bytes apart, so the third word of a transfer starting at 0x100 is
    // at 0x108.
    EXPECT_EQ(registers.read(0x100, 3), (std::vector<std::uint32_t>{0xA, 0xB, 0xFFFFFFFF}));
    EXPECT_THAT(card->registers().log(),
                ElementsAre(RegisterEvent::write(0x100, 0xA), RegisterEvent::write(0x104, 0xB),
                            RegisterEvent::write(0x108, 0xFFFFFFFF), RegisterEvent::read(0x100, 0xA),
                            RegisterEvent::read(0x104, 0xB), RegisterEvent::read(0x108, 0xFFFFFFFF)));
}

TEST_F(IoctlAccessorTest, EmptyReadAndWriteIssueNoRequest) {
    auto registers = accessor();
    EXPECT_TRUE(registers.read(0x0, 0).empty());
    registers.write(0x0, {});
    // The returned values alone would not reveal a stray request, so the card's own count is
    // checked.
    EXPECT_EQ(card->registers().request_count(), 0u);
}

TEST_F(IoctlAccessorTest, FailedRequestKeepsEarlierWordsAndNamesTheResult) {
    auto registers = accessor();
    // With one request per word, the second request carries the word for 0x204: 1 is stored at
    // 0x200, 2 is refused, and 3 is never stored.
    card->registers().fail_request(2);
    try {
        registers.write(0x200, {1, 2, 3});
        FAIL() << "write should fail";
    } catch (const RegisterError& error) {
        EXPECT_STREQ(error.what(), "Failed to write register with error code -1");
    }
    EXPECT_EQ(card->registers().peek(0x200), 1u);
    EXPECT_EQ(card->registers().peek(0x204), 0u);
    EXPECT_EQ(card->registers().peek(0x208), 0u);

    // The word at 0x200 can still be read, but the failure at 0x204 makes the whole read throw
    // instead of returning a short vector.
    card->registers().fail_offset(0x204);
    EXPECT_THROW(
        {
            try {
                registers.read(0x200, 2);
            } catch (const RegisterError& error) {
                EXPECT_STREQ(error.what(), "Failed to read register with error code -1");
                EXPECT_EQ(error.to_problem().type, "urn:problem-type:VQ:RegisterError");
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception after its
                // text and type have been checked.
                throw;
            }
        },
        RegisterError);
    // The accessor stays usable once the fault is gone.
    card->registers().clear_faults();
    EXPECT_EQ(registers.read(0x200, 1), std::vector<std::uint32_t>{1});
}

TEST_F(IoctlAccessorTest, AFileThatIsNoCardGetsTheSystemsAnswer) {
    const auto plain = folder.path() / "plain";
    std::ofstream(plain) << "not a card";
    const int plain_fd = ::open(plain.c_str(), O_RDWR);
    ASSERT_GE(plain_fd, 0);
    IOCTLAccessor registers(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER, plain_fd);
    EXPECT_THROW(registers.read(0x0, 1), RegisterError);
    // errno is checked straight after the throw, before another call can overwrite it.
    EXPECT_EQ(errno, ENOTTY);
    ::close(plain_fd);
    EXPECT_EQ(card->registers().request_count(), 0u);
}

// The emulator remembers which card a descriptor names; a number closed by its owner and opened again
// on something else must get the answer of what it names now.
TEST_F(IoctlAccessorTest, ADescriptorNumberUsedAgainGetsTheAnswerOfWhatItNamesNow) {
    const auto plain = folder.path() / "plain";
    std::ofstream(plain) << "not a card";
    const auto other_node = folder.path() / "velna1";
    emu::EmulatedCard& other = emu::Emulator::instance().create_card(other_node);
    // Makes the given number name the path. If open returns 9 while 7 is wanted, 9 is duplicated
    // onto 7 and then closed. A failed assertion here leaves only the lambda, not the test.
    const auto put_at = [](const std::filesystem::path& path, int number) {
        const int opened = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(opened, 0);
        if (opened == number) return;  // the lowest free number, as the system hands them out
        ASSERT_EQ(::dup2(opened, number), number);
        ::close(opened);
    };

    const int number = open_node();
    {
        // The owner closes the number when this block ends, which the EBADF check below depends
        // on. Its write first uses the number for the original card.
        hal::DriverAccessor owner(number, [number] {
            return std::make_unique<IOCTLAccessor>(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER,
                                                   number);
        });
        owner.get_registers().write(0x100, {1});
    }
    const auto card_requests = card->registers().request_count();
    // This one accessor is kept while its number is closed, then names a plain file, then the
    // other card.
    IOCTLAccessor registers(hal::register_block_base, hal::READ_REGISTER, hal::WRITE_REGISTER, number);

    EXPECT_THROW(registers.read(0x100, 1), RegisterError);
    EXPECT_EQ(errno, EBADF);

    put_at(plain, number);
    EXPECT_THROW(registers.read(0x100, 1), RegisterError);
    EXPECT_EQ(errno, ENOTTY);
    hal::driver_calls().close(number);

    put_at(other_node, number);
    registers.write(0x100, {2});
    EXPECT_EQ(other.registers().peek(0x100), 2u);
    hal::driver_calls().close(number);

    // The count was taken after the owner's write, so equality means none of the later requests
    // reached the first card.
    EXPECT_EQ(card->registers().request_count(), card_requests);
    emu::Emulator::instance().remove_card(other_node);
}

}  // namespace
}  // namespace vq
