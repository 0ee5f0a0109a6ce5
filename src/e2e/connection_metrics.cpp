#include "e2e/connection_metrics.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "e2e/log_targets.hpp"
#include "platform/log.hpp"
#include "utils/format.hpp"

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

void HsmConnectionMetrics::Queue::append() {
    const std::lock_guard guard(lock);
    entries.push_back(std::chrono::steady_clock::now());
    if (entries.size() == 1) oldest.store(entries.front().time_since_epoch().count(), std::memory_order_relaxed);
    size.store(entries.size(), std::memory_order_relaxed);
}

void HsmConnectionMetrics::Queue::prune(TimePoint start) {
    const std::lock_guard guard(lock);
    const bool trace = platform::log_enabled(LogLevel::trace);
    while (!entries.empty()) {
        if (trace) {
            platform::log(LogLevel::trace, kHsmConnectionMetricsLogTarget, "Datapoint time: {}",
                          utils::instant_text(entries.front()));
        }
        if (!(entries.front() < start)) break;
        if (trace) platform::log(LogLevel::trace, kHsmConnectionMetricsLogTarget, "Datapoint expired");
        entries.pop_front();
    }
    oldest.store(entries.empty() ? kNoEntry : entries.front().time_since_epoch().count(), std::memory_order_relaxed);
    size.store(entries.size(), std::memory_order_relaxed);
}

std::vector<HsmConnectionMetrics::TimePoint> HsmConnectionMetrics::Queue::snapshot() const {
    const std::lock_guard guard(lock);
    return std::vector<TimePoint>(entries.begin(), entries.end());
}

void HsmConnectionMetrics::add_error_metric() {
    platform::log(LogLevel::trace, kHsmConnectionMetricsLogTarget, "Adding error metric...");
    errors_.append();
}

void HsmConnectionMetrics::add_success_metric() {
    platform::log(LogLevel::trace, kHsmConnectionMetricsLogTarget, "Adding success metric...");
    successes_.append();
}

std::vector<HsmConnectionMetrics::TimePoint> HsmConnectionMetrics::error_timestamps() const { return errors_.snapshot(); }

std::vector<HsmConnectionMetrics::TimePoint> HsmConnectionMetrics::success_timestamps() const {
    return successes_.snapshot();
}

void HsmConnectionMetrics::expire_before(TimePoint start) {
    // Every choice of a connection expires; most find nothing old enough, and the look at
    // the oldest entries then takes neither queue's lock. A trace log shows each queue's
    // front, so it looks at every queue that holds entries.
    const TimePoint::rep cut = start.time_since_epoch().count();
    const bool trace = platform::log_enabled(LogLevel::trace);
    if (trace || errors_.oldest.load(std::memory_order_relaxed) < cut) errors_.prune(start);
    if (trace || successes_.oldest.load(std::memory_order_relaxed) < cut) successes_.prune(start);
}

void record_response_metric(HsmConnectionMetrics& metrics, const marshaling::MessageHeader& header) {
    if (should_track_error_response(header)) {
        metrics.add_error_metric();
    } else {
        metrics.add_success_metric();
    }
}

}  // namespace velmora::e2e
