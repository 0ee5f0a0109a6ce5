#include "e2e/connection_metrics.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "e2e/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

namespace {

// The firmware return values known to the HSM, as closed ranges.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 14> kKnownFailures{{
    {128, 182}, {184, 186}, {188, 251}, {255, 255}, {257, 273}, {280, 297}, {300, 311}, {320, 326}, {512, 539},
    {541, 561}, {600, 633}, {1000, 1012}, {1500, 1510}, {1514, 1515},
}};

constexpr bool is_success(std::uint32_t s) { return s == 0 || s == 183 || s == 187; }

// Message types of key and cryptographic commands, whose failures count.
constexpr bool counts_for(std::uint8_t msg_type) { return msg_type == 0x56 || msg_type == 0x57 || msg_type == 0x58; }

}  // namespace

bool should_track_error_response(const marshaling::MessageHeader& header) {
    const std::uint32_t s = header.status;
    if (is_success(s)) return false;
    const bool known = std::any_of(kKnownFailures.begin(), kKnownFailures.end(),
                                   [s](const auto& r) { return s >= r.first && s <= r.second; });
    if (!known) {
        platform::log(LogLevel::warn, kHsmConnectionInternalLogTarget,
                      "Failed to match {} to an HSMReturnValue. Failing open.", s);
        return false;
    }
    return counts_for(header.msg_type);
}

void HsmConnectionMetrics::record_error() {
    platform::log(LogLevel::trace, kHsmConnectionMetricsLogTarget, "Adding error metric...");
    std::unique_lock guard(error_lock_);
    errors_.push_back(std::chrono::steady_clock::now());
    error_size_.store(errors_.size());
}

void HsmConnectionMetrics::record_success() {
    platform::log(LogLevel::trace, kHsmConnectionMetricsLogTarget, "Adding success metric...");
    std::unique_lock guard(success_lock_);
    successes_.push_back(std::chrono::steady_clock::now());
    success_size_.store(successes_.size());
}

boost::asio::awaitable<void> HsmConnectionMetrics::add_error_metric() {
    record_error();
    co_return;
}

boost::asio::awaitable<void> HsmConnectionMetrics::add_success_metric() {
    record_success();
    co_return;
}

boost::asio::awaitable<std::vector<HsmConnectionMetrics::TimePoint>> HsmConnectionMetrics::error_timestamps() {
    std::shared_lock guard(error_lock_);
    co_return std::vector<TimePoint>(errors_.begin(), errors_.end());
}

boost::asio::awaitable<std::vector<HsmConnectionMetrics::TimePoint>> HsmConnectionMetrics::success_timestamps() {
    std::shared_lock guard(success_lock_);
    co_return std::vector<TimePoint>(successes_.begin(), successes_.end());
}

boost::asio::awaitable<std::size_t> HsmConnectionMetrics::error_count() { co_return current_error_count(); }

boost::asio::awaitable<std::size_t> HsmConnectionMetrics::success_count() { co_return current_success_count(); }

boost::asio::awaitable<void> HsmConnectionMetrics::expire_before(TimePoint start) {
    expire_entries_before(start);
    co_return;
}

void HsmConnectionMetrics::expire_entries_before(TimePoint start) {
    // Every choice of a connection expires; most find nothing old enough, and a look under
    // the read lock then keeps the writers of new entries from queueing behind it.
    bool stale = false;
    {
        std::shared_lock guard(error_lock_);
        stale = !errors_.empty() && errors_.front() < start;
    }
    if (stale) {
        std::unique_lock guard(error_lock_);
        while (!errors_.empty() && errors_.front() < start) errors_.pop_front();
        error_size_.store(errors_.size());
    }
    {
        std::shared_lock guard(success_lock_);
        stale = !successes_.empty() && successes_.front() < start;
    }
    if (stale) {
        std::unique_lock guard(success_lock_);
        while (!successes_.empty() && successes_.front() < start) successes_.pop_front();
        success_size_.store(successes_.size());
    }
}

void count_response(HsmConnectionMetrics& metrics, const marshaling::MessageHeader& header) {
    if (should_track_error_response(header)) {
        metrics.record_error();
    } else {
        metrics.record_success();
    }
}

boost::asio::awaitable<void> record_response_metric(HsmConnectionMetrics& metrics,
                                                    const marshaling::MessageHeader& header) {
    count_response(metrics, header);
    co_return;
}

}  // namespace velmora::e2e
