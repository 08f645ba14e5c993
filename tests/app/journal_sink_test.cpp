#include "service/app/journal_sink.hpp"

#include "tests/support/detached_work.hpp"

#include <dlfcn.h>
#include <sys/uio.h>
#include <syslog.h>

#include <systemd/sd-journal.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {
namespace {

// Bounds a wait that would hang on a fault; never reached otherwise.
constexpr auto hang_guard = std::chrono::seconds(60);

using Entry = std::vector<std::string>;

// The journal as the sink sends to it: each entry kept as its fields. A held journal takes nothing until
// it is released, as journald does with its queue full.
class TestJournal {
public:
    void send(const Entry& fields) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, hang_guard, [this] { return !held_; });
        --waiting_;
        entries_.push_back(fields);
        changed_.notify_all();
    }

    // Whether an entry came and waits for the held journal, within the hang guard.
    bool has_an_entry_waiting() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hang_guard, [this] { return waiting_ > 0; });
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    // Once it holds `count` entries, for at most the hang guard.
    std::vector<Entry> entries(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, hang_guard, [&] { return entries_.size() >= count; });
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;  // guarded by mutex_, as are waiting_ and entries_
    int waiting_ = 0;
    std::vector<Entry> entries_;
};

// The system's journal as the library reaches it: this binary's own sd_journal_sendv stands in front of
// libsystemd's, keeps the entries while a test records them, and passes every other one on.
class SystemJournalRecording {
public:
    SystemJournalRecording() { set_recording(true); }
    ~SystemJournalRecording() { set_recording(false); }
    SystemJournalRecording(const SystemJournalRecording&) = delete;
    SystemJournalRecording& operator=(const SystemJournalRecording&) = delete;

    // Once it holds `count` entries, for at most the hang guard.
    std::vector<Entry> entries(std::size_t count) const {
        std::unique_lock lock(state().mutex);
        state().changed.wait_for(lock, hang_guard, [&] { return state().entries.size() >= count; });
        return state().entries;
    }

    // Whether the entry was kept, as a test recorded it.
    static bool recorded(const iovec* parts, int count) {
        std::lock_guard lock(state().mutex);
        if (!state().recording) return false;
        Entry entry;
        for (int i = 0; i < count; ++i) entry.emplace_back(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        state().entries.push_back(std::move(entry));
        state().changed.notify_all();
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool recording = false;  // guarded by mutex, as are the entries
        std::vector<Entry> entries;
    };
    static State& state() {
        static State kept;
        return kept;
    }
    static void set_recording(bool on) {
        std::lock_guard lock(state().mutex);
        state().recording = on;
        state().entries.clear();
    }
};

}  // namespace
}  // namespace vq

// In parentheses: the header makes the name a macro that adds the caller's source location.
extern "C" int (sd_journal_sendv)(const iovec* parts, int count) {
    if (vq::SystemJournalRecording::recorded(parts, count)) return 0;
    using Send = int (*)(const iovec*, int);
    static const auto library_send = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "sd_journal_sendv"));
    return library_send != nullptr ? library_send(parts, count) : -ENOSYS;
}

namespace vq {
namespace {

// The lines still queued at the end get all the time they take to go out: no test races the limit.
std::shared_ptr<spdlog::logger> journal_logger(const std::shared_ptr<TestJournal>& journal) {
    auto sink = std::make_shared<JournalSink>(
        "velna-test", [journal](const Entry& fields) { journal->send(fields); }, hang_guard);
    auto logger = std::make_shared<spdlog::logger>("journal", std::move(sink));
    logger->set_level(spdlog::level::trace);
    return logger;
}

// Each line is an entry with the syslog priority of its level and the identifier; a line logged with
// its source location names it in the journal's own fields, apart from the message.
TEST(JournalSinkTest, EachLineIsAnEntryWithItsPriorityAndWhereItWasLogged) {
    const auto journal = std::make_shared<TestJournal>();
    auto logger = journal_logger(journal);
    struct Case {
        spdlog::level::level_enum level;
        int priority;
    };
    const Case cases[] = {{spdlog::level::trace, LOG_DEBUG}, {spdlog::level::debug, LOG_DEBUG},
                          {spdlog::level::info, LOG_INFO},   {spdlog::level::warn, LOG_WARNING},
                          {spdlog::level::err, LOG_ERR},     {spdlog::level::critical, LOG_CRIT}};
    for (const Case& c : cases) logger->log(c.level, "a line\nof two rows");
    const int line = __LINE__ + 1;
    SPDLOG_LOGGER_WARN(logger, "with its place");

    const auto entries = journal->entries(std::size(cases) + 1);
    ASSERT_EQ(entries.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entries[i], (Entry{"MESSAGE=a line\nof two rows", "PRIORITY=" + std::to_string(cases[i].priority),
                                     "SYSLOG_IDENTIFIER=velna-test"}));
    }
    EXPECT_EQ(entries.back(), (Entry{"MESSAGE=with its place", "PRIORITY=4", "SYSLOG_IDENTIFIER=velna-test",
                                     std::string("CODE_FILE=") + __FILE__, "CODE_LINE=" + std::to_string(line),
                                     "CODE_FUNC=TestBody"}));
    EXPECT_TRUE(testing::ends_within(std::move(logger), hang_guard));
}

// The system's journal gets each entry whole, its last field too, as the sink sends it.
TEST(JournalSinkTest, TheSystemJournalGetsEveryFieldOfEachEntry) {
    const SystemJournalRecording journal;
    auto logger = std::make_shared<spdlog::logger>(
        "journal", std::make_shared<JournalSink>("velna-test", send_to_the_system_journal, hang_guard));
    logger->info("without its place");
    const int line = __LINE__ + 1;
    SPDLOG_LOGGER_ERROR(logger, "with its place");
    ASSERT_TRUE(testing::ends_within(std::move(logger), hang_guard));

    EXPECT_EQ(journal.entries(2),
              (std::vector<Entry>{
                  {"MESSAGE=without its place", "PRIORITY=6", "SYSLOG_IDENTIFIER=velna-test"},
                  {"MESSAGE=with its place", "PRIORITY=3", "SYSLOG_IDENTIFIER=velna-test",
                   std::string("CODE_FILE=") + __FILE__, "CODE_LINE=" + std::to_string(line), "CODE_FUNC=TestBody"}}));
}

// The end gives the lines still queued the limit the sink was given, however far past the default one:
// the end waits for a held journal past twice the default, and the queued line goes out once the journal
// takes entries again. Only a shorter limit ends the end before the journal is released, so the wait can
// miss a fault on a slow machine but never fails a sound sink.
TEST(JournalSinkTest, TheEndWaitsForAHeldJournalForTheWholeLimitItWasGiven) {
    const auto journal = std::make_shared<TestJournal>();
    journal->hold();
    auto logger = journal_logger(journal);
    logger->info("taken");
    ASSERT_TRUE(journal->has_an_entry_waiting());
    logger->info("queued");

    auto ending = testing::detached([owned = std::move(logger)]() mutable { owned.reset(); });
    const bool ended_while_held = ending.wait_for(2 * journal_drain_limit) == std::future_status::ready;
    EXPECT_FALSE(ended_while_held) << "the end did not wait for the limit it was given";
    journal->release();
    ASSERT_EQ(ending.wait_for(hang_guard), std::future_status::ready);
    const auto entries = journal->entries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back().front(), "MESSAGE=queued");
}

// A journal that takes nothing holds up no caller: its lines wait in the queue, up to its capacity,
// and lines of no bytes count there too, by what they hold. The journal, taking entries again, gets
// the first lines and then how many were left out.
TEST(JournalSinkTest, AJournalThatTakesNothingHoldsUpNoCallerAndIsToldWhatItMissed) {
    const auto journal = std::make_shared<TestJournal>();
    journal->hold();
    auto logger = journal_logger(journal);
    // The first line is taken from the queue, and its writer waits in the journal: from then on, nothing
    // leaves the queue until the journal takes entries again.
    logger->info("");
    ASSERT_TRUE(journal->has_an_entry_waiting());
    // Each line costs the queue at least its own object: twice what the queue holds.
    const std::size_t lines = 2 * journal_queue_capacity / sizeof(QueuedLine);
    auto logging = testing::detached([logger, lines] {
        for (std::size_t i = 0; i < lines; ++i) logger->info("");
    });
    ASSERT_EQ(logging.wait_for(hang_guard), std::future_status::ready) << "the logger waits for the journal";
    journal->release();
    ASSERT_TRUE(testing::ends_within(std::move(logger), hang_guard));

    auto entries = journal->entries(0);
    ASSERT_FALSE(entries.empty());
    const Entry told = entries.back();
    entries.pop_back();
    EXPECT_LE(entries.size(), lines / 2 + 1) << "lines of no bytes were never left out";
    const std::size_t left_out = lines + 1 - entries.size();
    const std::string message = std::to_string(left_out) + " log lines left out here: the journal did not take them";
    EXPECT_EQ(told, (Entry{"MESSAGE=" + message, "PRIORITY=4", "SYSLOG_IDENTIFIER=velna-test"}));
    for (const Entry& entry : entries) EXPECT_EQ(entry.front(), "MESSAGE=");
}

}  // namespace
}  // namespace vq
