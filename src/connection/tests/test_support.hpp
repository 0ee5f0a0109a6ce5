#pragma once
// Shared by the connection layer's tests: one coroutine run to its end, counts and log
// records a test can wait for, a pool that sends no cluster messages, and a retry
// strategy given by a function.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "async/notifier.hpp"
#include "connection/out_of_band.hpp"
#include "dispatcher/standard_retry.hpp"
#include "support/wait.hpp"

namespace velmora::connection::testing {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a private single-threaded io_context.
using test_support::run_sync;

// A count of events that a test waits on: add() from any thread; reached(n) completes
// once n events have happened.
class EventCount {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        // Wakes every waiter, and keeps a wake-up for one that is about to wait.
        changed_.notify_waiters();
        changed_.notify_one();
    }
    [[nodiscard]] int value() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    [[nodiscard]] boost::asio::awaitable<void> reached(int n) {
        while (value() < n) co_await changed_.notified();
    }
    // Completes once `holds` answers true; asked again after every event.
    [[nodiscard]] boost::asio::awaitable<void> until(std::function<bool()> holds) {
        for (;;) {
            const int seen = value();
            if (holds()) co_return;
            co_await reached(seen + 1);
        }
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    async::Notifier changed_;
};

// Counts the log records written from now on (a logger with the current default
// logger's sinks, e.g. a LogCapture's, plus its own): a test whose only sign of a step
// is its log line waits for the next records until the line is there. The sinks of a
// logger in use are never changed: other threads may be logging through it.
class LogEvents {
public:
    LogEvents() : previous_(spdlog::default_logger()) {
        auto sinks = previous_->sinks();
        sinks.push_back(sink_);
        auto logger = std::make_shared<spdlog::logger>("events", sinks.begin(), sinks.end());
        logger->set_level(previous_->level());
        logger->flush_on(previous_->flush_level());
        spdlog::set_default_logger(std::move(logger));
    }
    ~LogEvents() { spdlog::set_default_logger(previous_); }
    LogEvents(const LogEvents&) = delete;
    LogEvents& operator=(const LogEvents&) = delete;

    // Completes once `holds` answers true; asked again after every record.
    [[nodiscard]] boost::asio::awaitable<void> until(std::function<bool()> holds) {
        return sink_->records.until(std::move(holds));
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        EventCount records;

    protected:
        void sink_it_(const spdlog::details::log_msg&) override { records.add(); }
        void flush_() override {}
    };
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

class NoClusterMessages final : public ClusterMessageHandler {
public:
    std::string debug() const override { return "ClusterMessageHandler { cluster_info_filepath: None }"; }
    boost::asio::awaitable<bool> apply_cluster_info(ClusterInfoMessage) override { co_return true; }
    boost::asio::awaitable<std::optional<std::weak_ptr<PersistentKeyMitigationTracker>>> mitigation_trackers()
        override {
        co_return std::nullopt;
    }
};

class NoClusterSetup final : public OutOfBandSetup {
public:
    std::unique_ptr<ClusterMessageHandler> make_handler() const override { return std::make_unique<NoClusterMessages>(); }
};

// The wait before each retry attempt is whatever `wait` says.
class ScriptedRetry final : public dispatcher::RetryStrategy {
public:
    explicit ScriptedRetry(std::function<std::optional<std::chrono::nanoseconds>(std::uint8_t)> wait)
        : wait_(std::move(wait)) {}
    std::string debug() const override { return "ScriptedRetry"; }
    std::optional<std::chrono::nanoseconds> retry_wait_for_attempt(std::uint8_t attempt) const override {
        return wait_(attempt);
    }
    std::unique_ptr<dispatcher::RetryStrategy> clone_box() const override { return std::make_unique<ScriptedRetry>(*this); }

private:
    std::function<std::optional<std::chrono::nanoseconds>(std::uint8_t)> wait_;
};

}  // namespace velmora::connection::testing
