#include "service/base/trace_naming.hpp"
#include "tests/support/naming_thread_hold.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

// For waits that end at once unless the code under test is at fault.
constexpr auto hang_guard = std::chrono::seconds(30);

struct Handed {
    std::size_t index;
    std::string text;
    std::thread::id thread;
};

// A burst of traces beyond what may wait: the ones beyond are not kept to be named later but handed on at
// once, as a note, on the caller's thread; those kept are all named, in the order given.
TEST(TraceNaming, BeyondTheMostWaitingATraceIsLeftOutAtOnce) {
    // The naming thread is held on a first trace, so that the ones after it wait.
    testing::NamingThreadHold hold;

    // Shared with the functions handed in, which may outlive a test that fails.
    struct Record {
        std::mutex mutex;
        std::vector<Handed> handed;
    };
    const auto record = std::make_shared<Record>();
    const auto give = [&record](std::size_t index) {
        name_in_background(boost::stacktrace::stacktrace(), [record, index](const std::string& text) {
            std::lock_guard lock(record->mutex);
            record->handed.push_back(Handed{index, text, std::this_thread::get_id()});
        });
    };
    for (std::size_t index = 0; index <= most_traces_waiting; ++index) give(index);
    {
        std::lock_guard lock(record->mutex);
        const std::vector<Handed> at_once = record->handed;
        hold.release();
        ASSERT_EQ(at_once.size(), 1u) << "traces beyond the most that may wait were kept to be named";
        EXPECT_EQ(at_once[0].index, most_traces_waiting);
        EXPECT_EQ(at_once[0].text,
                  "(left out: " + std::to_string(most_traces_waiting) + " traces are waiting to be named)");
        EXPECT_EQ(at_once[0].thread, std::this_thread::get_id());
    }

    ASSERT_TRUE(wait_for_named_traces(hang_guard));
    std::lock_guard lock(record->mutex);
    const std::vector<Handed>& handed = record->handed;
    ASSERT_EQ(handed.size(), most_traces_waiting + 1);
    for (std::size_t index = 0; index < most_traces_waiting; ++index) {
        const Handed& named = handed[index + 1];
        EXPECT_EQ(named.index, index);
        EXPECT_NE(named.thread, std::this_thread::get_id());
        EXPECT_NE(named.text.find("TraceNaming_BeyondTheMostWaitingATraceIsLeftOutAtOnce_Test::TestBody()"),
                  std::string::npos)
            << named.text;
    }
}

}  // namespace
}  // namespace vq
