#include "cluster/weighting.hpp"

#include "platform/log.hpp"
#include "utils/format.hpp"

namespace velmora::cluster {

namespace {

using platform::LogLevel;
__extension__ typedef unsigned __int128 Wide;

// part * max / whole with a wide intermediate: part <= whole keeps the result within
// max, where a wrapping product would make a huge count look like an idle connection.
std::uint64_t scaled(std::uint64_t part, std::uint64_t max, std::uint64_t whole) {
    return static_cast<std::uint64_t>(static_cast<Wide>(part) * max / whole);
}

std::uint64_t pending_factor(std::uint64_t total, std::uint64_t pending, std::uint64_t max) {
    if (total == 0) return max;
    // The counts are read at different moments, so pending may exceed the total.
    return scaled(total > pending ? total - pending : 0, max, total);
}

std::uint64_t success_factor(std::uint64_t successes, std::uint64_t errors, std::uint64_t max) {
    if (successes == 0 && errors == 0) return max;
    const auto all = static_cast<Wide>(successes) + errors;
    return static_cast<std::uint64_t>(static_cast<Wide>(successes) * max / all);
}

}  // namespace

std::string DefaultWeightProvider::debug() const {
    return utils::DebugStruct("DefaultWeightProvider")
        .field("max_weight_factor", max_weight_factor_)
        .field("min_weight_factor", min_weight_factor_)
        .finish();
}

namespace {

void log_counts(std::uint64_t total_pending_requests, std::uint64_t pending_requests) {
    platform::log(LogLevel::trace, kWeightingLogTarget, "total_pending_requests:pending_requests {}:{}",
                  total_pending_requests, pending_requests);
}

}  // namespace

std::uint64_t DefaultWeightProvider::get_weight(const connection::HsmConnection& connection,
                                               const e2e::HsmConnectionMetrics* usable_metrics,
                                               std::uint64_t total_pending_requests,
                                               std::uint64_t pending_requests) const {
    // Every choice weighs each candidate: the lines cost one check of the level.
    const bool traced = platform::log_enabled(LogLevel::trace);
    if (traced) log_counts(total_pending_requests, pending_requests);
    if (usable_metrics == nullptr) return min_weight_factor_;
    const e2e::HsmConnectionMetrics& metrics = *usable_metrics;
    if (traced) platform::log(LogLevel::trace, kWeightingLogTarget, "Weighting connection: {}", connection.display());

    const auto pending = pending_factor(total_pending_requests, pending_requests, max_weight_factor_);
    if (traced) platform::log(LogLevel::trace, kWeightingLogTarget, "Pending requests weight-factor: {}", pending);

    const std::uint64_t successes = metrics.success_count();
    if (traced) platform::log(LogLevel::trace, kWeightingLogTarget, "success_count {}", successes);
    const std::uint64_t errors = metrics.error_count();
    if (traced) platform::log(LogLevel::trace, kWeightingLogTarget, "error_count {}", errors);

    const auto success = success_factor(successes, errors, max_weight_factor_);
    if (traced) platform::log(LogLevel::trace, kWeightingLogTarget, "Success ratio weight-factor: {}", success);
    return pending + success;
}

}  // namespace velmora::cluster
