/*
 * Checks which node is chosen from a folder and with which flags it is opened, using empty files
 * in a temporary folder in place of device nodes. The tests compare inodes to see which node a
 * descriptor is open on. The fixture swaps the process-wide spdlog logger for a ring buffer, so
 * that what was logged, or that nothing was, can be checked.
 */
#include "service/hal/accessors/open_device.hpp"
#include "tests/support/emulated_card_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace vq {
namespace {

// The inode of the node an fd is open on, to tell which node was opened.
ino_t inode_of(int fd) {
    // The structure starts zeroed, so a failed fstat yields 0 and the comparison with an existing
    // node's inode fails.
    struct stat status {};
    ::fstat(fd, &status);
    return status.st_ino;
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_ino;
}

class OpenDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        previous = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
        spdlog::set_level(spdlog::level::trace);
    }
    // Without this, later tests in the process would go on logging to this test's sink.
    void TearDown() override { spdlog::set_default_logger(previous); }

    void make_node(const std::string& name) { std::ofstream(folder.path() / name) << ""; }

    testing::TemporaryDirectory folder;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::shared_ptr<spdlog::logger> previous;
};

TEST_F(OpenDeviceTest, FallsBackToTheLowestIndex) {
    // velna2 is created before velna0, and velnax has no number after the prefix, so neither
    // creation order nor the bare prefix may decide.
    make_node("velna2");
    make_node("velna0");
    make_node("velnax");
    make_node("other1");
    const int fd = hal::open_velna_device(-1, folder.path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(inode_of(fd), inode_of(folder.path() / "velna0"));
    ::close(fd);

    const int requested = hal::open_velna_device(2, folder.path());
    EXPECT_EQ(inode_of(requested), inode_of(folder.path() / "velna2"));
    ::close(requested);

    const int missing = hal::open_velna_device(7, folder.path());
    EXPECT_EQ(inode_of(missing), inode_of(folder.path() / "velna0"));
    ::close(missing);
    const auto lines = sink->last_formatted();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("Requested device does not exist") != std::string::npos; }),
              lines.end());
}

// No program the service starts may inherit a card, whichever way its node was opened.
TEST_F(OpenDeviceTest, EveryNodeIsOpenedReadWriteAndClosedOnExec) {
    make_node("velna0");
    make_node("velna3");
    for (const int fd : {hal::open_device_node(folder.path() / "velna0"), hal::open_velna_device(3, folder.path()),
                         hal::open_velna_device(-1, folder.path())}) {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        // Close-on-exec is a flag of the descriptor, read with F_GETFD; the access mode above
        // belongs to the open file and comes from F_GETFL.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
    }
    // Cleared so that the ENOENT checked below must come from this open.
    errno = 0;
    EXPECT_EQ(hal::open_device_node(folder.path() / "velna1"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(OpenDeviceTest, NoNodeGivesMinusOneSilently) {
    EXPECT_EQ(hal::open_velna_device(-1, folder.path()), -1);
    // Index -1 requests no particular node, so there is no missing request to report.
    EXPECT_TRUE(sink->last_formatted().empty());
}

}  // namespace
}  // namespace vq
