// libvelna as a program loads it: by name, with only its exported symbols.

#include "client/context.hpp"
#include "emu/emulator.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"
#include "tests/support/thrown_message.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace vq::stream {
namespace {

using testing::thrown_message;

TEST(SharedLibrary, ExportsItsVersionUnderAPlainName) {
    for (const char* name : {"libvelna.so.1", "libvelna.so"}) {
        SCOPED_TRACE(name);
        void* library = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        using Version = const char* (*)();
        const auto version = reinterpret_cast<Version>(::dlsym(library, "velna_get_version"));
        ASSERT_NE(version, nullptr) << ::dlerror();
        EXPECT_STREQ(version(), "1.0.1");
        EXPECT_EQ(version(), version());
        // The driver door and the HTTP client stay inside.
        EXPECT_EQ(::dlsym(library, "_ZN2vq3hal12driver_callsEv"), nullptr);
        ::dlclose(library);
    }
}

// With VELNA_EMULATION_DIR set, the library opens the folder's card by its index and the emulator
// module it loads answers its pin requests; the card file shows the pins to every process.
TEST(SharedLibrary, PinsOnTheEmulatedCardOfTheEmulationFolder) {
    testing::TemporaryDirectory folder;
    emu::EmulatedCard& card = emu::Emulator::instance().create_card(folder.path() / "velna3");
    ::setenv("VELNA_EMULATION_DIR", folder.path().c_str(), 1);

    DriverFileContext context(3);
    ASSERT_TRUE(context.is_valid());
    testing::HostPages memory(2 * 4096);
    const auto pinned = context.pin_buffers({{reinterpret_cast<std::uint64_t>(memory.address()), 2 * 4096, StreamType::CPU}});
    ASSERT_EQ(pinned.size(), 1u);
    ASSERT_FALSE(pinned[0].empty());
    for (const PhysicalEntry& piece : pinned[0]) EXPECT_TRUE(card.pins().is_pinned(piece.physical_address, piece.length));
    bool mine = false;
    for (const auto& range : card.pins().pinned()) {
        mine |= range.pid == ::getpid() && range.virtual_address == reinterpret_cast<std::uint64_t>(memory.address());
    }
    EXPECT_TRUE(mine);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(thrown_message<std::system_error>([] { DriverFileContext missing(4); }),
              "Cannot open " + (folder.path() / "velna4").string() + ": No such file or directory");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::unsetenv("VELNA_EMULATION_DIR");
    emu::Emulator::instance().remove_card(folder.path() / "velna3");
}

}  // namespace
}  // namespace vq::stream
