#include "cluster/load_balancer.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "platform/log.hpp"
#include "platform/uptime.hpp"
#include "utils/format.hpp"
#include "utils/random.hpp"

namespace velmora::cluster {

namespace {

using platform::LogLevel;
using TimePoint = BalancerClock::TimePoint;

// Clusters hold a handful of HSMs: their weights need no heap block.
constexpr std::size_t kInlineCandidates = 8;

class SystemBalancerClock final : public BalancerClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::uint64_t milliseconds_since_boot() const override { return platform::milliseconds_since_boot(); }
};

std::string duration_text(std::chrono::seconds d) { return fmt::format("{}s", d.count()); }

// now - window, unless that lies before the earliest instant the clock can hold.
std::optional<TimePoint> checked_sub(TimePoint now, std::chrono::seconds window) {
    const auto span = std::chrono::duration_cast<TimePoint::duration>(window);
    // min + span cannot overflow for a window of a few minutes; now - min could.
    if (now.time_since_epoch() < TimePoint::min().time_since_epoch() + span) return std::nullopt;
    return now - span;
}

std::string instant_text(TimePoint t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // Truncated toward zero, so even the earliest instant converts back without overflow.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = since - secs;
    return fmt::format("{}{}.{:09}s", since.count() < 0 ? "-" : "", secs.count() < 0 ? -secs.count() : secs.count(),
                       nanos.count() < 0 ? -nanos.count() : nanos.count());
}

}  // namespace

std::shared_ptr<const BalancerClock> system_balancer_clock() {
    static const auto clock = std::make_shared<const SystemBalancerClock>();
    return clock;
}

RandomIndex thread_local_random_index() {
    return [](std::size_t bound) -> std::size_t { return static_cast<std::size_t>(utils::random_below(bound)); };
}

DefaultLoadBalancer::DefaultLoadBalancer()
    : DefaultLoadBalancer(system_balancer_clock(), thread_local_random_index()) {}

DefaultLoadBalancer::DefaultLoadBalancer(std::shared_ptr<const BalancerClock> clock, RandomIndex random)
    : weight_provider_(std::make_unique<DefaultWeightProvider>()),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

std::string DefaultLoadBalancer::debug() const {
    return utils::DebugStruct("DefaultLoadBalancer")
        .field_raw("data_freshness_window", duration_text(data_freshness_window_))
        .field_raw("weight_provider", weight_provider_->debug())
        .finish();
}

std::optional<std::uint64_t> DefaultLoadBalancer::prepare(const MetricsResult& metrics, TimePoint now,
                                                          bool expiry_possible) const {
    if (!metrics) return std::nullopt;  // connecting or disconnected: not a candidate

    if (expiry_possible) {
        auto cutoff = checked_sub(now, data_freshness_window_);
        if (!cutoff) {
            platform::log(LogLevel::warn, kLoadBalancerLogTarget,
                          "The data freshness window was set to before the min time, falling back to default value {}",
                          duration_text(kDefaultDataFreshnessWindow));
            cutoff = checked_sub(now, kDefaultDataFreshnessWindow);
        }
        if (cutoff) {
            if (platform::log_enabled(LogLevel::trace)) {
                platform::log(LogLevel::trace, kLoadBalancerLogTarget, "Expiring operation metrics before time: {}",
                              instant_text(*cutoff));
            }
            (*metrics)->expire_entries_before(*cutoff);
        }
    }
    return (*metrics)->pending_request_count().load();
}

boost::asio::awaitable<std::shared_ptr<connection::HsmConnection>> DefaultLoadBalancer::choose(
    std::vector<std::shared_ptr<connection::HsmConnection>> candidates) {
    if (candidates.empty()) {
        platform::log(LogLevel::debug, kLoadBalancerLogTarget, "No connections to choose from during balancing");
        co_return nullptr;
    }

    const TimePoint now = clock_->now();
    const auto uptime_seconds = clock_->milliseconds_since_boot() / 1000;
    const bool expiry_possible = uptime_seconds > static_cast<std::uint64_t>(data_freshness_window_.count());

    // Every request makes a choice: the reachable candidates are kept at the front of the
    // list it was handed, and their counts, then weights, in a buffer on the frame.
    //
    // One after the other: no step waits on the network, and parallel groups would cost
    // more than the steps they run. Metrics readable at once are read without the waiting
    // coroutine's frame.
    boost::container::small_vector<std::uint64_t, kInlineCandidates> weights;
    std::size_t reachable = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto& c = candidates[i];
        std::optional<MetricsResult> metrics = c->try_connection_metrics();
        if (!metrics) metrics.emplace(co_await c->get_connection_metrics());
        const auto pending = prepare(*metrics, now, expiry_possible);
        if (!pending) continue;
        if (reachable != i) candidates[reachable] = std::move(c);
        ++reachable;
        weights.push_back(*pending);
    }
    candidates.resize(reachable);

    // A count that ran away must not wrap the total back to a small number.
    std::uint64_t total_pending_requests = 0;
    for (const auto pending : weights) {
        const auto room = std::numeric_limits<std::uint64_t>::max() - total_pending_requests;
        total_pending_requests += pending < room ? pending : room;
    }
    platform::log(LogLevel::trace, kLoadBalancerLogTarget, "Total pending requests: {}", total_pending_requests);

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        // Weighed without a coroutine frame when the connection answers at once.
        auto weight = weight_provider_->try_get_weight(*c, total_pending_requests, weights[i]);
        if (!weight) weight.emplace(co_await weight_provider_->get_weight(*c, total_pending_requests, weights[i]));
        weights[i] = *weight;
        // The debug form is built only when it is shown.
        if (platform::log_enabled(LogLevel::trace)) {
            platform::log(LogLevel::trace, kLoadBalancerLogTarget, "Connection {} has weight {}", c->debug(), weights[i]);
        }
    }

    // Fisher-Yates, then the last of the heaviest in shuffled order: every tied
    // connection is equally likely.
    for (std::size_t i = candidates.size(); i > 1; --i) {
        const std::size_t j = random_(i);
        if (j != i - 1) {
            std::swap(candidates[i - 1], candidates[j]);
            std::swap(weights[i - 1], weights[j]);
        }
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!best || weights[i] >= weights[*best]) best = i;
    }

    if (!best) {
        platform::log(LogLevel::debug, kLoadBalancerLogTarget, "Best connection: none selected");
        co_return nullptr;
    }
    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kLoadBalancerLogTarget, "Best connection: {}", candidates[*best]->display());
    }
    co_return std::move(candidates[*best]);
}

}  // namespace velmora::cluster
