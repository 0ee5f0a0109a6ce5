/*
 * Formats spdlog records into text lines on the thread that logs and passes them through a bounded
 * queue to one detached thread that owns the output. VelmoraSink filters and formats a record,
 * send_to_log_thread queues it, and run_log_thread pops and writes it. All of this shares the
 * single VelmoraLogger, whose mutexes separate queue access, the life of the log thread, and the
 * configure and stop steps. configure_logging picks level and output before it starts the thread;
 * stop_logging queues a stop message behind the waiting lines and then waits for the thread to
 * finish. When the queue can't take a line, the line goes to standard error instead.
 */
#include "common/logging.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/log_context.hpp"
#include "config/log_safe.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::common {

namespace {

using config::LogLevel;
using std::chrono::system_clock;

constexpr std::string_view kLoggingTarget = "velmora_sdk_common::logging";

sigset_t sigpipe_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// The return after the switch covers an integer cast to LogLevel that matches no enumerator; such
// a value counts as info.
spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return spdlog::level::trace;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// LogLevel has nothing above Error, so critical records are folded into it. Values that are no
// record severity, such as off, give nullopt, and line_for then drops the record.
std::optional<LogLevel> from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return LogLevel::Trace;
        case spdlog::level::debug: return LogLevel::Debug;
        case spdlog::level::info: return LogLevel::Info;
        case spdlog::level::warn: return LogLevel::Warn;
        case spdlog::level::err:
        case spdlog::level::critical: return LogLevel::Error;
        default: return std::nullopt;
    }
}

struct LogMessage {
    std::string line;
    // The stop request travels in the same queue as the lines, so the log thread reaches it only
    // after every line queued before it.
    bool stop = false;
};

// The process's one logger state. Never destroyed: a detached log thread and late
// records at exit may still use it.
struct VelmoraLogger {
    // Guards queue and full_queue_waits; both condition variables are waited on with this mutex.
    std::mutex queue_mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<LogMessage> queue;
    std::uint64_t full_queue_waits = 0;   // sends that waited for room (a test seam)

    // An int rather than a LogLevel so that -1 fits beside the real levels; configure_logging
    // swaps it from -1 in one atomic step, so only one caller can set it.
    std::atomic<int> level{-1};           // -1: not set yet
    // Follows `running`, but is atomic so that senders can read it without taking running_mutex.
    std::atomic<bool> consuming{false};   // a log thread takes lines
    // A child forked while a log thread ran: the thread stayed in the parent and holds the
    // receiver for good, so the child writes its lines to standard error itself.
    std::atomic<bool> forked_without_thread{false};

    // Locking this is how stop_logging waits for the detached thread, which can't be joined.
    std::mutex receiver_mutex;            // held by the log thread for its whole life
    // Taken before the other two mutexes wherever they are held together. The log thread locks
    // receiver_mutex and then queue_mutex, so keep the order running, receiver, queue to avoid a
    // deadlock.
    std::mutex running_mutex;             // serialises configure and stop
    bool running = false;
    // Test seams, guarded by running_mutex.
    std::unique_ptr<LogOutput> next_output;
    bool refuse_thread_start = false;

    static VelmoraLogger& get() {
        static VelmoraLogger* logger = new VelmoraLogger();
        return *logger;
    }
};

// "<prefix><error>\n" to standard error; without memory for the line, in pieces.
void report_output_failure(std::string_view prefix, std::string_view error) noexcept {
    // Building the line may throw for lack of memory, and an exception leaving this noexcept
    // function would end the process.
    try {
        write_to_stderr(fmt::format("{}{}\n", prefix, error));
    } catch (...) {
        write_to_stderr(prefix);
        write_to_stderr(error);
        write_to_stderr("\n");
    }
}

// Runs one write or flush of the output; a failure, returned or thrown, is reported
// behind `prefix` and the thread goes on.
template <class Step>
void output_step(std::string_view prefix, Step&& step) noexcept {
    try {
        if (auto r = step(); !r) report_output_failure(prefix, r.error());
    } catch (const std::exception& e) {
        report_output_failure(prefix, e.what());
    } catch (...) {
        report_output_failure(prefix, "unknown exception");
    }
}

void run_log_thread(std::unique_ptr<LogOutput> output, std::promise<void> started) {
    // A write to a pipe nobody reads (standard error of a host started from a pipeline
    // that ended) fails with EPIPE here instead of killing the host. The signal a write
    // raises is meant for this thread alone and ends with it.
    const sigset_t sigpipe = sigpipe_set();
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    VelmoraLogger& logger = VelmoraLogger::get();
    // Locked before the promise is set. If it were the other way round, stop_logging could get the
    // mutex first and return while lines were still unwritten.
    std::unique_lock receiver(logger.receiver_mutex);
    started.set_value();
    while (true) {
        LogMessage message;
        {
            std::unique_lock lock(logger.queue_mutex);
            // The predicate covers spurious wakeups and lines queued before this wait began, whose
            // notification nobody received.
            logger.not_empty.wait(lock, [&] { return !logger.queue.empty(); });
            // The message is moved out under the lock but written after it is released, so a slow
            // disk or terminal doesn't hold up the threads that log.
            message = std::move(logger.queue.front());
            logger.queue.pop_front();
        }
        logger.not_full.notify_all();
        // Lines queued behind the stop message stay in the queue for the next log thread.
        if (message.stop) break;
        output_step("Error occurred while writing log message to appender: ", [&] { return output->write(message.line); });
    }
    output_step("Error flushing file appender: ", [&] { return output->flush(); });
    // A parameter is destroyed after the function's locals, so without this reset the receiver
    // lock would be released first and stop_logging could return while the output was still open.
    output.reset();
}

// Queues one message; `wait` is how long to wait for room (nullopt: as long as needed).
bool enqueue(LogMessage message, std::optional<std::chrono::milliseconds> wait) {
    VelmoraLogger& logger = VelmoraLogger::get();
    {
        std::unique_lock lock(logger.queue_mutex);
        // With a capacity of 1000, a queue of 999 accepts one more message and a queue of 1000
        // makes the sender wait or give up.
        auto has_room = [&] { return logger.queue.size() < kLogChannelCapacity; };
        if (!has_room()) {
            // A zero wait leaves before the counter, so full_queue_waits counts only sends that
            // really waited.
            if (wait && wait->count() == 0) return false;
            ++logger.full_queue_waits;
            if (!wait) {
                // Waiting releases queue_mutex, which lets the log thread pop a message and make
                // the room waited for.
                logger.not_full.wait(lock, has_room);
            } else if (!logger.not_full.wait_for(lock, *wait, has_room)) {
                return false;
            }
        }
        logger.queue.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken thread doesn't run straight into a held
    // mutex. Waking one is enough, since receiver_mutex admits one consumer at a time.
    logger.not_empty.notify_one();
    return true;
}

// Parent and last component of a path, as the log file setting is split into the
// directory and the file name prefix. "/" has no parent; "/a/.." has no file name.
struct SplitPath {
    std::optional<std::string> parent;
    std::optional<std::string> file_name;
};

// Works on the text alone and never touches the file system. "/var//log/./app.log" gives the parts
// var, log and app.log, hence parent "/var/log" and file name "app.log".
SplitPath split_path(std::string_view path) {
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The `<=` allows one last round at the end of the text, where substr still yields an empty
    // part. Without a further slash, start becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        // Skipping empty and "." parts removes doubled and trailing slashes, so "logs/app/" has
        // the file name "app".
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    SplitPath out;
    // The paths "", "." and "/" end here with neither parent nor file name.
    if (parts.empty()) return out;
    std::string parent = rooted ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // No separator goes before the first part, because a rooted parent already ends in "/".
        if (i != 0) parent += '/';
        parent += parts[i];
    }
    // For a bare "app.log" the parent is present but empty, which differs from having no parent;
    // configure_logging reads it as the current directory.
    out.parent = std::move(parent);
    if (parts.back() != "..") out.file_name = std::string(parts.back());
    return out;
}

}  // namespace

void write_to_stderr(std::string_view text) noexcept {
    // Blocked around the write; a SIGPIPE the write raised is taken back before the
    // caller's mask returns, so it is never delivered.
    const sigset_t sigpipe = sigpipe_set();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &sigpipe, &saved);
    sigset_t pending;
    // A SIGPIPE pending before the write isn't ours to remove. Standard signals don't queue up, so
    // in that case the pending one is left in place.
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        // A signal interrupted the write before any byte went out, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Other failures, and a write of zero bytes, drop the rest of the text: there is no
        // further place to report them.
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (broken && !was_pending) {
        // A zero timeout makes sigtimedwait a poll that takes the pending signal or returns at
        // once; the loop repeats only when another signal interrupts it.
        const timespec now{};
        while (sigtimedwait(&sigpipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // Must come after the signal has been taken back, since restoring a mask that admits SIGPIPE
    // would deliver it right here.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// ---- line format -------------------------------------------------------------------------------

std::string log_timestamp(system_clock::time_point t) {
    using namespace std::chrono;
    // Integer division truncates toward zero, so negative times are negated, rounded and negated
    // back. 1'499'999 ns becomes 1 ms, 1'500'000 ns becomes 2 ms and -1'500'000 ns becomes -2 ms.
    const std::int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Half a millisecond rounds away from zero, on both sides of the epoch.
    const std::int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
    std::int64_t secs = ms / 1000;
    std::int64_t frac = ms % 1000;
    // Before the epoch the remainder is negative, so one second is borrowed. For -250 ms, secs 0
    // and frac -250 become -1 and 750, which prints as 1969-12-31T23:59:59.75Z.
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    const sys_seconds s{seconds{secs}};
    // floor, unlike a plain cast, goes to the earlier day before the epoch too, so the time of day
    // s - day is never negative.
    const auto day = floor<days>(s);
    const year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    if (!ymd.ok() || year < 0 || year > 9999) return {};
    const hh_mm_ss hms{s - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                  hms.seconds().count());
    // Whole seconds get no fraction. Otherwise 120 gives ".12" and 5 gives ".005"; frac isn't
    // zero, so the loop that strips zeros stops at a digit.
    if (frac != 0) {
        std::string digits = fmt::format("{:03}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

// The level name is padded to five columns and never cut. An empty id and cluster name still print
// their brackets, as in "[target][][] message".
std::string format_log_line(const LogLineFields& f) {
    return fmt::format("{} {:<5} [{}] ThreadId({}) [{}][{}][{}] {}\n", f.timestamp, config::log_level_name(f.level), f.process_id,
                       f.thread_number, f.target, f.id, f.cluster_name, f.message);
}

// Threads are numbered from 1 in the order in which they first ask, and each keeps its number in
// thread-local storage. The number isn't the operating system's thread id and isn't given out
// again when a thread ends.
std::uint64_t current_thread_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1);
    return number;
}

// ---- sink ---------------------------------------------------------------------------------------

VelmoraSink::VelmoraSink()
    : identity_{[] { return static_cast<std::uint32_t>(::getpid()); }, [] { return current_thread_number(); }} {}

// Must run on the thread that emits the record: both the thread number and the task's log context
// are looked up for the calling thread.
std::optional<std::string> VelmoraSink::line_for(const spdlog::details::log_msg& msg) const {
    const auto level = from_spdlog(msg.level);
    // Checked before any formatting, so a filtered record costs little. The comparison needs
    // LogLevel's enumerators to rise with severity: with Warn in force, an Info record is dropped.
    if (!level || *level < current_log_level()) return std::nullopt;
    LogLineFields f;
    f.timestamp = log_timestamp(msg.time);
    f.level = *level;
    f.process_id = identity_.process_id();
    f.thread_number = identity_.thread_number();
    // target and message only point into msg; that is enough because format_log_line copies them
    // into the line before this method returns.
    f.target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    if (const async::TaskLogContext* context = async::current_log_context(); context != nullptr && context->record) {
        f.id = fmt::format("{}", context->record->id);
        f.cluster_name = utils::debug_str(context->record->cluster_name);
    }
    f.message = std::string_view(msg.payload.data(), msg.payload.size());
    return format_log_line(f);
}

void VelmoraSink::log(const spdlog::details::log_msg& msg) {
    if (auto line = line_for(msg)) send_to_log_thread(std::move(*line));
}

// ---- life cycle --------------------------------------------------------------------------------

void install_log_sink() {
    // configure_logging comes through here on every call, but a fork handler can't be
    // unregistered, so repeated registration would pile handlers up.
    static std::once_flag once;
    std::call_once(once, [] {
        (void)VelmoraLogger::get();
        (void)::pthread_atfork(nullptr, nullptr, [] {
            // Runs in the child after a fork. The exchange sets the second flag only if a log
            // thread was running, so a child forked without one keeps queueing lines.
            VelmoraLogger& forked = VelmoraLogger::get();
            if (forked.consuming.exchange(false, std::memory_order_relaxed)) {
                forked.forked_without_thread.store(true, std::memory_order_relaxed);
            }
        });
        auto logger = std::make_shared<spdlog::logger>("", std::make_shared<VelmoraSink>());
        logger->set_level(to_spdlog(current_log_level()));
        // The level check reads the default logger unowned: one replaced while a runtime
        // thread logs (a program that starts the runtime before its logging) is kept.
        static const auto replaced = spdlog::default_logger();
        spdlog::set_default_logger(std::move(logger));
    });
}

config::LogLevel current_log_level() noexcept {
    // Relaxed order suffices because no other data is published through the level.
    const int level = VelmoraLogger::get().level.load(std::memory_order_relaxed);
    return level < 0 ? LogLevel::Info : static_cast<LogLevel>(level);
}

bool log_thread_running() {
    VelmoraLogger& logger = VelmoraLogger::get();
    // Waits for a configure or stop in progress, so the answer is never taken from the middle of
    // one.
    std::lock_guard lock(logger.running_mutex);
    return logger.running;
}

void send_to_log_thread(std::string line) {
    VelmoraLogger& logger = VelmoraLogger::get();
    // Tested before any lock is touched: a mutex that another thread held at the moment of the
    // fork stays locked in the child.
    if (logger.forked_without_thread.load(std::memory_order_relaxed)) {
        write_to_stderr(line);
        return;
    }
    const bool consuming = logger.consuming.load();
    // With no log thread nobody makes room, so waiting would only stall the caller.
    const auto wait = consuming ? kLogQueueWait : std::chrono::milliseconds(0);
    // The line is copied into the message, not moved, because the failure path still needs its
    // text.
    if (!enqueue(LogMessage{line, false}, wait)) write_to_stderr("VelmoraLogger is full. Unable to log: " + line);
}

std::expected<void, ConfigFileError> configure_logging(const std::optional<config::LogDetails>& logging) {
    return configure_logging(logging, nullptr);
}

std::expected<void, ConfigFileError> configure_logging(const std::optional<config::LogDetails>& logging, LogClock clock) {
    install_log_sink();
    VelmoraLogger& logger = VelmoraLogger::get();
    std::lock_guard running(logger.running_mutex);
    // With a thread already running, the new settings are ignored and the call counts as a
    // success.
    if (logger.running) return {};

    // In force when there is no logging section; the output is then standard error.
    LogLevel level = LogLevel::Error;
    std::unique_ptr<LogOutput> output;
    if (logging && std::holds_alternative<config::FileLogDetails>(*logging)) {
        const auto& file = std::get<config::FileLogDetails>(*logging);
        level = file.log_level;
        const SplitPath split = split_path(file.log_file);
        // An unusable path ends the call with an error, before level or thread are touched. A path
        // that splits well but can't be opened only leads to the fallback below.
        if (!split.parent) return std::unexpected(ConfigFileError::parent_file_path(file.log_file));
        if (!split.file_name) return std::unexpected(ConfigFileError::filename(file.log_file));
        const std::filesystem::path dir = split.parent->empty() ? std::filesystem::path(".") : std::filesystem::path(*split.parent);
        auto writer = RollingFileWriter::create(dir, *split.file_name, file.log_interval, std::move(clock));
        if (writer) {
            output = std::make_unique<RollingFileWriter>(std::move(*writer));
        } else {
            // Written directly, so the notice appears at once and doesn't depend on the log
            // thread, which hasn't started yet.
            write_to_stderr("Error writing to log file. Falling back to standard error.\n");
            platform::log(spdlog::level::err, kLoggingTarget, "Log file {} is not used: {}", config::log_safe(file.log_file),
                          writer.error());
        }
    } else if (logging) {
        level = std::get<config::TermLogDetails>(*logging).log_level;
    }
    if (!output) output = std::make_unique<StderrOutput>();
    // The moved-from pointer is null, so a replacement serves one start only.
    if (logger.next_output) output = std::move(logger.next_output);

    int expected = -1;
    // Succeeds only while the level is -1. On failure `expected` receives the level already in
    // force, which the branch below compares and reports; asking for the same level again gives no
    // warning.
    if (logger.level.compare_exchange_strong(expected, static_cast<int>(level))) {
        spdlog::set_level(to_spdlog(level));
        spdlog::default_logger_raw()->set_level(to_spdlog(level));
    } else if (expected != static_cast<int>(level)) {
        platform::log(spdlog::level::warn, kLoggingTarget, "Failed to set log level to {}, as log level was already initialized to {}",
                      config::log_level_name(level), config::log_level_name(static_cast<LogLevel>(expected)));
    }

    std::promise<void> started;
    // The future has to be taken before the promise is moved into the thread.
    auto is_started = started.get_future();
    try {
        // Resets the request as it reads it, so one start fails, and by the same exception path as
        // a real failure to create a thread.
        if (std::exchange(logger.refuse_thread_start, false)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(run_log_thread, std::move(output), std::move(started)).detach();
    } catch (const std::system_error&) {
        // `running` is still false here, so a later call may try again.
        return std::unexpected(ConfigFileError::log_thread_spawn());
    }
    // The thread holds the receiver lock before anyone may stop it.
    is_started.wait();
    // Set once the thread is ready to take lines; until then a sender facing a full queue doesn't
    // wait.
    logger.consuming = true;
    logger.running = true;
    return {};
}

void stop_logging() {
    VelmoraLogger& logger = VelmoraLogger::get();
    std::lock_guard running(logger.running_mutex);
    // Without this check, a stop message sent with no thread running would stay in the queue and
    // end the next log thread early. Past it, waiting for room without a limit is fine, because
    // the thread is still emptying the queue.
    if (!logger.running) return;
    (void)enqueue(LogMessage{{}, true}, std::nullopt);
    { std::lock_guard wait_for_thread(logger.receiver_mutex); }
    // Cleared only after the thread has let go of receiver_mutex, that is, after its last write
    // and flush.
    logger.consuming = false;
    logger.running = false;
}

namespace testing {

void reset_logger() {
    // Called before any lock is taken here, since it locks the non-recursive running_mutex itself.
    // With the thread gone, nothing else takes lines while the queue is cleared.
    stop_logging();
    VelmoraLogger& logger = VelmoraLogger::get();
    {
        std::lock_guard lock(logger.queue_mutex);
        logger.queue.clear();
        logger.full_queue_waits = 0;
    }
    // Senders still waiting for room can go on now that the queue is empty.
    logger.not_full.notify_all();
    {
        std::lock_guard running(logger.running_mutex);
        logger.next_output.reset();
        logger.refuse_thread_start = false;
    }
    // Back to unset, so the next configure_logging can fix a level again.
    logger.level = -1;
    spdlog::set_level(spdlog::level::info);
}

// Counts a waiting stop message too, but not the line the log thread is writing at the moment.
std::size_t queued_lines() {
    VelmoraLogger& logger = VelmoraLogger::get();
    std::lock_guard lock(logger.queue_mutex);
    return logger.queue.size();
}

std::uint64_t full_queue_waits() {
    VelmoraLogger& logger = VelmoraLogger::get();
    std::lock_guard lock(logger.queue_mutex);
    return logger.full_queue_waits;
}

// Kept until a configure_logging call gets as far as choosing its output; a call that returns
// early because a thread is running leaves it in place.
void replace_next_output(std::unique_ptr<LogOutput> output) {
    VelmoraLogger& logger = VelmoraLogger::get();
    std::lock_guard running(logger.running_mutex);
    logger.next_output = std::move(output);
}

void refuse_next_thread_start() {
    VelmoraLogger& logger = VelmoraLogger::get();
    std::lock_guard running(logger.running_mutex);
    logger.refuse_thread_start = true;
}

}  // namespace testing

}  // namespace velmora::common
