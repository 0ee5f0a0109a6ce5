#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::test_support {
namespace log_capture_test {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;

// As platform::log writes: the target as the record's logger name, to the default logger's sinks.
void write(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                       spdlog::string_view_t(text.data(), text.size()));
    for (const auto& sink : spdlog::default_logger()->sinks()) sink->log(msg);
}

TEST(LogCapture, KeepsRecordsWithLevelAndTarget) {
    LogCapture logs;
    write(debug, "velmora::a", "first record");
    write(err, "velmora::b", "Failed to read: first");
    write(err, "velmora::b", "Failed to read: second");
    EXPECT_EQ(logs.records(), (std::vector<LogRecord>{{debug, "velmora::a", "first record"},
                                                      {err, "velmora::b", "Failed to read: first"},
                                                      {err, "velmora::b", "Failed to read: second"}}));
    EXPECT_EQ(logs.count(err, "Failed to read"), 2u);
    EXPECT_TRUE(logs.contains(debug, "first"));
    EXPECT_FALSE(logs.contains(warn, "first"));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"debug|first record", "error|Failed to read: first",
                                                       "error|Failed to read: second"}));
    EXPECT_TRUE(logs.contains("error|Failed to read: first"));
    EXPECT_FALSE(logs.contains("error|Failed to read")) << "a line matches whole";
    EXPECT_TRUE(logs.any_at("debug"));
    EXPECT_FALSE(logs.any_at("warning"));

    EXPECT_EQ(logs.take().size(), 3u);
    EXPECT_TRUE(logs.records().empty());
    write(warn, "velmora::a", "later");
    logs.clear();
    EXPECT_TRUE(logs.records().empty());
}

TEST(LogCapture, NestedCapturesPutThePreviousLoggerBack) {
    const auto before = spdlog::default_logger();
    {
        LogCapture outer;
        {
            LogCapture inner;
            write(warn, "t", "to the inner");
            EXPECT_EQ(inner.records().size(), 1u);
        }
        write(warn, "t", "to the outer");
        EXPECT_EQ(outer.lines(), std::vector<std::string>{"warning|to the outer"});
    }
    EXPECT_EQ(spdlog::default_logger(), before);
}

TEST(LogCapture, WaitIsWokenByRecordsOfOtherThreads) {
    LogCapture logs;
    std::jthread writer([] {
        for (int i = 0; i < 3; ++i) write(err, "t", "Keep-alive failed");
    });
    EXPECT_TRUE(logs.wait_for(err, "Keep-alive failed", 3));
    EXPECT_FALSE(logs.wait_for(err, "Keep-alive failed", 4, std::chrono::milliseconds(0)));
}

TEST(LogCapture, LinesOfThisThreadLeaveOutOtherWriters) {
    LogCapture logs;
    write(debug, "t", "before");
    std::jthread([] { write(debug, "t", "keep-alive"); }).join();
    write(err, "t", "after");
    EXPECT_EQ(logs.lines_of_this_thread(), (std::vector<std::string>{"debug|before", "error|after"}));
    EXPECT_EQ(logs.lines().size(), 3u);
    logs.clear();
    write(warn, "t", "again");
    EXPECT_EQ(logs.lines_of_this_thread(), std::vector<std::string>{"warning|again"});
}

TEST(LogCapture, WaitUntilAsksAgainAfterEachRecord) {
    LogCapture logs;
    std::atomic<int> steps = 0;
    std::jthread worker([&] {
        for (int i = 0; i < 3; ++i) {
            ++steps;
            write(debug, "t", "step done");
        }
    });
    // The condition reads the capture itself and state the records announce.
    EXPECT_TRUE(logs.wait_until([&] { return steps.load() == 3 && logs.count(debug, "step done") == 3; }));
    EXPECT_FALSE(logs.wait_until([] { return false; }, std::chrono::milliseconds(0)));
}

}  // namespace log_capture_test
}  // namespace velmora::test_support
