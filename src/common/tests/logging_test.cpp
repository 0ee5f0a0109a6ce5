#include "common/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "async/log_context.hpp"
#include "platform/log.hpp"
#include "support/umask.hpp"
#include "support/wait.hpp"

namespace velmora::common {
namespace logging_test {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using config::LogInterval;
using config::LogLevel;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds extra = nanoseconds(0)) {
    return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) + extra;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Sends everything written to standard error into a file while alive.
class StderrCapture {
public:
    StderrCapture() : path_(fs::temp_directory_path() / ("velmora-stderr-" + std::to_string(::getpid()))) {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    fs::path path_;
    int saved_ = -1;
};

TEST(LogLine, Timestamps) {
    struct Case {
        system_clock::time_point t;
        std::string text;
    };
    const Case cases[] = {
        {utc(2025, 1, 31, 12, 0, 0, milliseconds(120)), "2025-01-31T12:00:00.12Z"},
        {utc(2025, 1, 31, 12, 0, 0), "2025-01-31T12:00:00Z"},
        {utc(2025, 1, 31, 12, 0, 0, microseconds(999'600)), "2025-01-31T12:00:01Z"},
        {utc(2025, 1, 31, 12, 0, 0, milliseconds(125)), "2025-01-31T12:00:00.125Z"},
        {utc(2025, 1, 31, 12, 0, 0, milliseconds(500)), "2025-01-31T12:00:00.5Z"},
        {utc(2025, 1, 31, 12, 0, 0, microseconds(500)), "2025-01-31T12:00:00.001Z"},  // half rounds away from zero
        {utc(2025, 1, 31, 12, 0, 0, microseconds(499)), "2025-01-31T12:00:00Z"},
        {utc(2024, 12, 31, 23, 59, 59, microseconds(999'500)), "2025-01-01T00:00:00Z"},
        {system_clock::time_point(-microseconds(500)), "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point(-microseconds(499)), "1970-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_timestamp(c.t), c.text);
}

TEST(LogLine, Layout) {
    LogLineFields f;
    f.timestamp = "2025-01-31T12:00:00.12Z";
    f.level = LogLevel::Warn;
    f.process_id = 4242;
    f.thread_number = 7;
    f.target = "velmora_sdk_common::logging";
    f.message = "Failed to set log level to DEBUG, as log level was already initialized to INFO";
    EXPECT_EQ(format_log_line(f),
              "2025-01-31T12:00:00.12Z WARN  [4242] ThreadId(7) [velmora_sdk_common::logging][][] Failed to set log level to "
              "DEBUG, as log level was already initialized to INFO\n");
    f.timestamp = "";
    f.level = LogLevel::Error;
    f.id = "9";
    f.cluster_name = "\"c1\"";
    f.message = "two\nlines";
    EXPECT_EQ(format_log_line(f), " ERROR [4242] ThreadId(7) [velmora_sdk_common::logging][9][\"c1\"] two\nlines\n");
}

TEST(LogLine, ThreadNumbersArePositiveAndDistinct) {
    const std::uint64_t mine = current_thread_number();
    std::uint64_t other = 0;
    std::thread([&] { other = current_thread_number(); }).join();
    EXPECT_GT(mine, 0u);
    EXPECT_GT(other, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, current_thread_number());
}

class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        install_log_sink();
        testing::reset_logger();
        dir_ = fs::temp_directory_path() / ("velmora-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override {
        testing::reset_logger();
        fs::remove_all(dir_);
    }
    static spdlog::details::log_msg record(spdlog::level::level_enum level, std::string_view target, std::string_view text,
                                           system_clock::time_point t = utc(2025, 1, 31, 12, 0, 0, milliseconds(120))) {
        return spdlog::details::log_msg(t, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), level,
                                        spdlog::string_view_t(text.data(), text.size()));
    }
    // Configures a file log at `log_file` that cannot be used, logs one line and stops:
    // standard error must get the fallback's notice, then the line. Answers all it got.
    static std::string falling_back(const std::string& log_file, LogInterval interval, const LogClock& clock) {
        StderrCapture capture;
        EXPECT_TRUE(
            configure_logging(config::LogDetails{config::FileLogDetails{log_file, LogLevel::Info, interval}}, clock).has_value());
        platform::log(spdlog::level::warn, "velmora_test", "to the terminal");
        stop_logging();
        std::string err = capture.text();
        EXPECT_THAT(err, StartsWith("Error writing to log file. Falling back to standard error.\n"));
        EXPECT_THAT(err, HasSubstr("[velmora_test][][] to the terminal\n"));
        return err;
    }
    fs::path dir_;
};

TEST_F(Logging, SinkFormatsWithInjectedIdentityAndFiltersByLevel) {
    const VelmoraSink sink(VelmoraSink::Identity{[] { return 4242u; }, [] { return std::uint64_t{7}; }});
    EXPECT_EQ(sink.line_for(record(spdlog::level::warn, "velmora_sdk_common::logging", "hello")),
              "2025-01-31T12:00:00.12Z WARN  [4242] ThreadId(7) [velmora_sdk_common::logging][][] hello\n");
    EXPECT_THAT(*sink.line_for(record(spdlog::level::critical, "t", "x")), HasSubstr(" ERROR [4242]"));
    // No level configured yet: info is in force.
    EXPECT_FALSE(sink.line_for(record(spdlog::level::debug, "t", "x")).has_value());
    EXPECT_TRUE(sink.line_for(record(spdlog::level::info, "t", "x")).has_value());

    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Error}}).has_value());
    EXPECT_FALSE(sink.line_for(record(spdlog::level::warn, "t", "x")).has_value());
    EXPECT_TRUE(sink.line_for(record(spdlog::level::err, "t", "x")).has_value());
}

TEST_F(Logging, TaskContextFillsTheIdAndClusterSlots) {
    const VelmoraSink sink(VelmoraSink::Identity{[] { return 1u; }, [] { return std::uint64_t{1}; }});
    boost::asio::io_context io;
    std::string with_record;
    std::string with_empty;
    auto body = [&](std::string& out) -> boost::asio::awaitable<void> {
        out = *sink.line_for(record(spdlog::level::info, "t", "m"));
        co_return;
    };
    async::spawn_with_log_context(io.get_executor(), async::TaskLogContext::with("hsm \"a\"", 42), body(with_record)).detach();
    async::spawn_with_log_context(io.get_executor(), async::TaskLogContext::empty(), body(with_empty)).detach();
    test_support::run_all(io);
    EXPECT_THAT(with_record, HasSubstr("[t][42][\"hsm \\\"a\\\"\"] m"));
    EXPECT_THAT(with_empty, HasSubstr("[t][][] m"));
}

TEST_F(Logging, FileOutputReceivesLinesQueuedBeforeConfiguration) {
    platform::log(spdlog::level::info, "velmora_test", "queued early");
    platform::log(spdlog::level::debug, "velmora_test", "below info, dropped");
    const auto clock = [] { return utc(2025, 1, 31, 13, 5, 0); };
    const config::FileLogDetails file{(dir_ / "nested/ksp.log").string(), LogLevel::Debug, LogInterval::Hourly};
    ASSERT_TRUE(configure_logging(config::LogDetails{file}, clock).has_value());
    EXPECT_TRUE(log_thread_running());
    EXPECT_EQ(current_log_level(), LogLevel::Debug);
    platform::log(spdlog::level::debug, "velmora_test", "after start");
    stop_logging();
    EXPECT_FALSE(log_thread_running());

    const auto lines = lines_of(read_file(dir_ / "nested/ksp.log.2025-01-31-13"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("INFO  ["));
    EXPECT_THAT(lines[0], HasSubstr("[velmora_test][][] queued early"));
    EXPECT_THAT(lines[1], HasSubstr("DEBUG [" + std::to_string(::getpid()) + "] ThreadId("));
    EXPECT_THAT(lines[1], HasSubstr("after start"));
}

TEST_F(Logging, BadLogFilePathsFailWithoutStartingAThread) {
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"/", "Could not determine parent file path for log_file field /"},
        {"/var/log/..", "Could not determine filename for log_file field /var/log/.."},
    };
    for (const Case& c : cases) {
        auto r = configure_logging(config::LogDetails{config::FileLogDetails{c.path, LogLevel::Trace, LogInterval::Daily}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
        EXPECT_FALSE(log_thread_running());
        EXPECT_EQ(current_log_level(), LogLevel::Info);  // the level stays unset
    }
}

TEST_F(Logging, UncreatableDirectoryFallsBackToStandardError) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "plainfile") << "x";
    StderrCapture capture;
    auto r = configure_logging(config::LogDetails{config::FileLogDetails{(dir_ / "plainfile/sub/ksp.log").string()}});
    ASSERT_TRUE(r.has_value());
    platform::log(spdlog::level::warn, "velmora_test", "to the terminal");
    stop_logging();
    const std::string err = capture.text();
    EXPECT_THAT(err, StartsWith("Error writing to log file. Falling back to standard error.\n"));
    EXPECT_THAT(err, HasSubstr("[velmora_test][][] to the terminal\n"));
}

TEST_F(Logging, LevelIsSetOnceAndAConflictIsReported) {
    StderrCapture capture;
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Debug}}).has_value());
    // A second configuration while the thread runs changes nothing.
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Error}}).has_value());
    EXPECT_EQ(current_log_level(), LogLevel::Debug);
    stop_logging();

    platform::log(spdlog::level::debug, "velmora_test", "between runs");
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Info}}).has_value());
    EXPECT_EQ(current_log_level(), LogLevel::Debug);
    stop_logging();
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("[velmora_test][][] between runs"));
    EXPECT_THAT(lines[1], HasSubstr(" WARN  ["));
    EXPECT_THAT(lines[1], HasSubstr("[velmora_sdk_common::logging][][] Failed to set log level to INFO, as log level was "
                                    "already initialized to DEBUG"));
}

TEST_F(Logging, FullChannelWithoutLogThreadNeverStalls) {
    for (std::size_t i = 0; i < kLogChannelCapacity; ++i) send_to_log_thread(fmt::format("line {}\n", i));
    EXPECT_EQ(testing::queued_lines(), kLogChannelCapacity);

    StderrCapture capture;
    constexpr int kExtra = 50;
    for (int i = 0; i < kExtra; ++i) send_to_log_thread("overflow\n");
    // No log thread makes room, so no send waits for it.
    EXPECT_EQ(testing::full_queue_waits(), 0u);
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kExtra));
    EXPECT_EQ(lines[0], "VelmoraLogger is full. Unable to log: overflow");
    EXPECT_EQ(testing::queued_lines(), kLogChannelCapacity);
}

// Holds the log thread in its first write until the test lets it go.
class HeldOutput final : public LogOutput {
public:
    HeldOutput(std::shared_ptr<std::promise<void>> entered, std::shared_future<void> release)
        : entered_(std::move(entered)), release_(std::move(release)) {}
    std::expected<void, std::string> write(std::string_view) override {
        if (!held_) {
            held_ = true;
            entered_->set_value();
            release_.wait();
        }
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }

private:
    std::shared_ptr<std::promise<void>> entered_;
    std::shared_future<void> release_;
    bool held_ = false;
};

TEST_F(Logging, FullChannelWithABusyLogThreadWaitsForRoomThenGivesUp) {
    auto entered = std::make_shared<std::promise<void>>();
    auto in_write = entered->get_future();
    std::promise<void> release;
    testing::replace_next_output(std::make_unique<HeldOutput>(entered, release.get_future().share()));
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Info}}).has_value());
    send_to_log_thread("held\n");
    test_support::wait_get(in_write);
    for (std::size_t i = 0; i < kLogChannelCapacity; ++i) send_to_log_thread(fmt::format("line {}\n", i));
    EXPECT_EQ(testing::full_queue_waits(), 0u);

    StderrCapture capture;
    send_to_log_thread("overflow\n");
    EXPECT_EQ(testing::full_queue_waits(), 1u);
    EXPECT_EQ(capture.text(), "VelmoraLogger is full. Unable to log: overflow\n");
    release.set_value();
    stop_logging();
}

TEST_F(Logging, StopWritesEverythingQueuedBeforeIt) {
    const auto clock = [] { return utc(2025, 1, 31, 13, 5, 0); };
    ASSERT_TRUE(configure_logging(config::LogDetails{config::FileLogDetails{(dir_ / "k.log").string(), LogLevel::Info,
                                                                            LogInterval::Never}},
                                  clock)
                    .has_value());
    // Fewer lines than the queue holds: a full queue sends lines to stderr after 10 ms by
    // design, which a loaded machine could hit and which is not what this test is about.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    static_assert(kThreads * kPerThread < static_cast<int>(kLogChannelCapacity));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) platform::log(spdlog::level::info, "velmora_test", "t{} n{}", t, i);
        });
    }
    for (auto& th : threads) th.join();
    stop_logging();
    EXPECT_EQ(lines_of(read_file(dir_ / "k.log")).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(Logging, NoLoggingSectionWritesErrorsOnlyToStandardError) {
    StderrCapture capture;
    ASSERT_TRUE(configure_logging(std::nullopt).has_value());
    EXPECT_TRUE(log_thread_running());
    EXPECT_EQ(current_log_level(), LogLevel::Error);
    platform::log(spdlog::level::warn, "velmora_test", "below error, dropped");
    platform::log(spdlog::level::err, "velmora_test", "an error");
    stop_logging();
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" ERROR ["));
    EXPECT_THAT(lines[0], HasSubstr("[velmora_test][][] an error"));
}

// Fails every write as a full disk does.
class FullDiskOutput final : public LogOutput {
public:
    std::expected<void, std::string> write(std::string_view) override {
        return std::unexpected(std::string("No space left on device (os error 28)"));
    }
    std::expected<void, std::string> flush() override { return {}; }
};

// Writing each line fails: every failure is reported and the thread goes on.
TEST_F(Logging, FailedWritesAreReportedAndLoggingGoesOn) {
    testing::replace_next_output(std::make_unique<FullDiskOutput>());
    StderrCapture capture;
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Info}}).has_value());
    platform::log(spdlog::level::info, "velmora_test", "first");
    platform::log(spdlog::level::info, "velmora_test", "second");
    stop_logging();
    const std::string lost = "Error occurred while writing log message to appender: No space left on device (os error 28)";
    EXPECT_EQ(lines_of(capture.text()), (std::vector<std::string>{lost, lost}));
}

// Throws instead of writing a line that holds "lost", keeps the others; its flush throws.
class ThrowingOutput final : public LogOutput {
public:
    explicit ThrowingOutput(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    std::expected<void, std::string> write(std::string_view line) override {
        if (line.find("lost") != std::string_view::npos) throw std::runtime_error("appender went away");
        lines_->emplace_back(line);
        return {};
    }
    std::expected<void, std::string> flush() override { throw std::runtime_error("flush went away"); }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// An output that throws ends neither the log thread nor the host: the failure is reported
// as a failed write is, and the next line is written.
TEST_F(Logging, AnOutputThatThrowsIsReportedAndLoggingGoesOn) {
    auto kept = std::make_shared<std::vector<std::string>>();
    testing::replace_next_output(std::make_unique<ThrowingOutput>(kept));
    StderrCapture capture;
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Info}}).has_value());
    platform::log(spdlog::level::info, "velmora_test", "lost first");
    platform::log(spdlog::level::info, "velmora_test", "kept second");
    stop_logging();
    EXPECT_EQ(lines_of(capture.text()),
              (std::vector<std::string>{"Error occurred while writing log message to appender: appender went away",
                                        "Error flushing file appender: flush went away"}));
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_THAT(kept->front(), HasSubstr("[velmora_test][][] kept second\n"));
}

// A FIFO (with or without a reader) or a device as the log file is not opened for
// writing: the provider's start neither waits for a reader nor writes into a device;
// lines go to standard error behind a record that names the cause.
TEST_F(Logging, ALogFileThatIsNotARegularFileFallsBackToStandardError) {
    fs::create_directories(dir_);
    const fs::path lonely = dir_ / "lonely.log";
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    const fs::path watched = dir_ / "watched.log";
    ASSERT_EQ(::mkfifo(watched.c_str(), 0600), 0);
    const int reader = ::open(watched.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const fs::path& path : {fs::path("/dev/full"), watched, lonely}) {
        SCOPED_TRACE(path);
        testing::reset_logger();
        StderrCapture capture;
        ASSERT_TRUE(configure_logging(config::LogDetails{config::FileLogDetails{path.string(), LogLevel::Info, LogInterval::Never}})
                        .has_value());
        platform::log(spdlog::level::warn, "velmora_test", "to the terminal");
        stop_logging();
        const std::string err = capture.text();
        EXPECT_THAT(err, StartsWith("Error writing to log file. Falling back to standard error.\n"));
        EXPECT_THAT(err, HasSubstr("ERROR [" + std::to_string(::getpid()) + "]"));
        EXPECT_THAT(err, HasSubstr("[velmora_sdk_common::logging][][] Log file " + path.string() +
                                   " is not used: failed to create initial log file: the log file is not a regular file\n"));
        EXPECT_THAT(err, HasSubstr("[velmora_test][][] to the terminal\n"));
    }
    char buf[1];
    EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing reached the FIFO
    ::close(reader);
}

// Keeps the lines it is given; flushing fails.
class UnflushableOutput final : public LogOutput {
public:
    explicit UnflushableOutput(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    std::expected<void, std::string> write(std::string_view line) override {
        lines_->emplace_back(line);
        return {};
    }
    std::expected<void, std::string> flush() override { return std::unexpected(std::string("device went away")); }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// A link planted where the log file goes, to a file or to nothing yet, is not followed:
// lines go to standard error behind a record that names the cause, and nothing is
// written or created where the link points.
TEST_F(Logging, ALinkAtTheLogFilePathIsRefused) {
    fs::create_directories(dir_ / "logs");
    const fs::path target = dir_ / "elsewhere";
    std::ofstream(target) << "precious\n";
    const auto clock = [] { return utc(2025, 1, 31, 13, 5, 0); };
    const struct {
        const char* name;
        LogInterval interval;
        fs::path link;  // where the link is planted
        fs::path points_to;
    } cases[] = {
        {"one file", LogInterval::Never, dir_ / "logs/ksp.log", target},
        {"daily file", LogInterval::Daily, dir_ / "logs/ksp.log.2025-01-31", target},
        {"dangling", LogInterval::Never, dir_ / "logs/ksp.log", dir_ / "created-by-the-log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_logger();
        fs::remove(c.link);
        fs::create_symlink(c.points_to, c.link);
        const std::string err = falling_back((dir_ / "logs/ksp.log").string(), c.interval, clock);
        EXPECT_THAT(err, HasSubstr("is not used: failed to create initial log file: the log file is a symbolic link\n"));
        EXPECT_TRUE(fs::is_symlink(c.link));
        fs::remove(c.link);
    }
    EXPECT_EQ(read_file(target), "precious\n");
    EXPECT_FALSE(fs::exists(dir_ / "created-by-the-log"));
}

// The system reads a path only up to its first NUL, so a log file setting that holds
// one (written as \u0000 in the configuration) names another file: it is refused like
// any file that cannot be opened, and nothing is written or created at the cut path.
TEST_F(Logging, ALogFilePathHoldingANulIsRefused) {
    fs::create_directories(dir_);
    const fs::path victim = dir_ / "victim";
    const auto clock = [] { return utc(2025, 1, 31, 13, 5, 0); };
    const struct {
        const char* name;
        std::string log_file;
        LogInterval interval;
        fs::path cut;  // what the path names up to the NUL
    } cases[] = {
        {"in the file name", (dir_ / "ksp.log").string() + std::string("\0tail", 5), LogInterval::Daily, dir_ / "ksp.log"},
        {"in the directory", (dir_ / "victim").string() + std::string("\0/../ksp.log", 12), LogInterval::Never, victim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_logger();
        std::ofstream(victim) << "precious\n";
        const std::string err = falling_back(c.log_file, c.interval, clock);
        EXPECT_THAT(err, HasSubstr("is not used: failed to create initial log file: the log file path holds a NUL byte\n"));
        EXPECT_EQ(read_file(victim), "precious\n");
        if (c.cut != victim) {
            EXPECT_FALSE(fs::exists(c.cut));
        }
    }
}

// Standard error is a pipe whose reader is gone (a host started from a pipeline that
// ended): neither the log thread's terminal writes nor a line the full queue sends
// from the emitting thread raise SIGPIPE, so the host lives on.
TEST_F(Logging, AClosedStandardErrorNeverKillsTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            int ends[2];
            if (::pipe(ends) != 0) std::_Exit(2);
            ::close(ends[0]);
            ::dup2(ends[1], STDERR_FILENO);
            ::close(ends[1]);
            install_log_sink();
            testing::reset_logger();
            for (std::size_t i = 0; i <= kLogChannelCapacity; ++i) platform::log(spdlog::level::err, "velmora_test", "queued");
            if (testing::queued_lines() != kLogChannelCapacity) std::_Exit(3);
            if (!configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Error}})) std::_Exit(4);
            platform::log(spdlog::level::err, "velmora_test", "nobody reads this");
            stop_logging();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Logging, FailedFlushAtTheEndIsReported) {
    auto written = std::make_shared<std::vector<std::string>>();
    testing::replace_next_output(std::make_unique<UnflushableOutput>(written));
    StderrCapture capture;
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Info}}).has_value());
    platform::log(spdlog::level::info, "velmora_test", "kept");
    stop_logging();
    EXPECT_EQ(capture.text(), "Error flushing file appender: device went away\n");
    ASSERT_EQ(written->size(), 1u);
    EXPECT_THAT(written->front(), HasSubstr("[velmora_test][][] kept\n"));
}

TEST_F(Logging, ThreadThatCannotStartFailsTheCallAndKeepsTheLevel) {
    platform::log(spdlog::level::warn, "velmora_test", "waits for a thread");
    testing::refuse_next_thread_start();
    auto r = configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Debug}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "failed to spawn thread");
    EXPECT_FALSE(log_thread_running());
    EXPECT_EQ(current_log_level(), LogLevel::Debug);  // set before the thread was asked for
    EXPECT_EQ(testing::queued_lines(), 1u);

    // The next configuration starts the thread, which writes what waited.
    StderrCapture capture;
    ASSERT_TRUE(configure_logging(config::LogDetails{config::TermLogDetails{LogLevel::Debug}}).has_value());
    EXPECT_TRUE(log_thread_running());
    stop_logging();
    const auto lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[velmora_test][][] waits for a thread"));
}

TEST(RollingFile, NamesByPeriod) {
    const auto t = utc(2025, 1, 31, 13, 5, 0);
    EXPECT_EQ(rolling_file_name("ksp.log", LogInterval::Never, t), "ksp.log");
    EXPECT_EQ(rolling_file_name("ksp.log", LogInterval::Daily, t), "ksp.log.2025-01-31");
    EXPECT_EQ(rolling_file_name("ksp.log", LogInterval::Hourly, t), "ksp.log.2025-01-31-13");
    EXPECT_EQ(rolling_file_name("ksp.log", LogInterval::Hourly, utc(2025, 2, 1, 0, 0, 0)), "ksp.log.2025-02-01-00");
}

class RollingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-roll-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    std::shared_ptr<system_clock::time_point> now_ = std::make_shared<system_clock::time_point>();
    LogClock clock() {
        auto now = now_;
        return [now] { return *now; };
    }
};

TEST_F(RollingFileTest, FirstWriteOfANewHourGoesToANewFile) {
    *now_ = utc(2025, 1, 31, 13, 59, 59, milliseconds(999));
    auto w = RollingFileWriter::create(dir_, "ksp.log", LogInterval::Hourly, clock());
    ASSERT_TRUE(w.has_value()) << w.error();
    ASSERT_TRUE(w->write("a\n").has_value());
    *now_ = utc(2025, 1, 31, 14, 0, 0);
    ASSERT_TRUE(w->write("b\n").has_value());
    ASSERT_TRUE(w->write("c\n").has_value());
    EXPECT_EQ(read_file(dir_ / "ksp.log.2025-01-31-13"), "a\n");
    EXPECT_EQ(read_file(dir_ / "ksp.log.2025-01-31-14"), "b\nc\n");

    // Appends to what is there; never rolls when rotation is off.
    auto again = RollingFileWriter::create(dir_, "ksp.log", LogInterval::Hourly, clock());
    ASSERT_TRUE(again->write("d\n").has_value());
    EXPECT_EQ(read_file(dir_ / "ksp.log.2025-01-31-14"), "b\nc\nd\n");
    auto never = RollingFileWriter::create(dir_, "plain.log", LogInterval::Never, clock());
    *now_ = utc(2030, 1, 1, 0, 0, 0);
    ASSERT_TRUE(never->write("x\n").has_value());
    EXPECT_EQ(read_file(dir_ / "plain.log"), "x\n");
}

TEST_F(RollingFileTest, UnopenableNewPeriodKeepsTheOldFileUntilTheFollowingPeriod) {
    *now_ = utc(2025, 1, 31, 13, 30, 0);
    auto w = RollingFileWriter::create(dir_, "ksp.log", LogInterval::Hourly, clock());
    ASSERT_TRUE(w.has_value());
    fs::create_directory(dir_ / "ksp.log.2025-01-31-14");  // blocks the next file
    StderrCapture capture;
    *now_ = utc(2025, 1, 31, 14, 0, 0);
    ASSERT_TRUE(w->write("kept\n").has_value());
    *now_ = utc(2025, 1, 31, 14, 30, 0);
    ASSERT_TRUE(w->write("still kept\n").has_value());
    *now_ = utc(2025, 1, 31, 15, 0, 0);
    ASSERT_TRUE(w->write("new\n").has_value());
    const std::string err = capture.text();
    EXPECT_EQ(lines_of(err).size(), 1u);
    EXPECT_THAT(err, StartsWith("Couldn't create writer for logs: "));
    EXPECT_EQ(read_file(dir_ / "ksp.log.2025-01-31-13"), "kept\nstill kept\n");
    EXPECT_EQ(read_file(dir_ / "ksp.log.2025-01-31-15"), "new\n");
}

// The log directory and its missing parents are no wider than the log file (0640) lets
// them be, whatever the umask; a directory that exists keeps its mode.
TEST_F(RollingFileTest, CreatedDirectoriesAreNoWiderThanTheLogFile) {
    const test_support::UmaskScope open_umask(0);
    struct Case {
        const char* name;
        bool parent_exists;
    };
    const Case cases[] = {{"no level exists", false}, {"the parent exists with a mode of its own", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        if (c.parent_exists) {
            fs::create_directories(dir_);
            ::chmod(dir_.c_str(), 01777);
        }
        *now_ = utc(2025, 1, 31, 13, 30, 0);
        auto w = RollingFileWriter::create(dir_ / "a" / "logs", "ksp.log", LogInterval::Never, clock());
        ASSERT_TRUE(w.has_value()) << w.error();
        EXPECT_EQ(test_support::mode_of(dir_.c_str()), c.parent_exists ? 01777 : 0750);
        EXPECT_EQ(test_support::mode_of((dir_ / "a").c_str()), 0750);
        EXPECT_EQ(test_support::mode_of((dir_ / "a" / "logs").c_str()), 0750);
        EXPECT_EQ(test_support::mode_of((dir_ / "a" / "logs" / "ksp.log").c_str()), 0640);
    }
}

}  // namespace logging_test
}  // namespace velmora::common
