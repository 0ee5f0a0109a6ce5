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

}  // namespace

std::shared_ptr<const BalancerClock> system_balancer_clock() {
    static const auto clock = std::make_shared<const SystemBalancerClock>();
    return clock;
}

bool DrawnShuffle::drawn_for(const std::vector<std::shared_ptr<connection::HsmConnection>>& list) const noexcept {
    if (list.size() != candidates.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].get() != candidates[i]) return false;
    }
    return true;
}

bool DrawnShuffle::drawn_for(const ReadCandidates& list) const noexcept {
    if (list.size() != candidates.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].connection.get() != candidates[i]) return false;
    }
    return true;
}

std::size_t DrawnShuffle::tie_winner() const noexcept {
    // The first draw fills the last place, and no later swap reaches it.
    return draws.empty() ? 0 : draws.front();
}

DrawnShuffle draw_shuffle(CandidateAddresses candidates, const RandomIndex& random) {
    DrawnShuffle drawn;
    if (candidates.size() > DrawnShuffle::kCapacity) return drawn;
    drawn.candidates.assign(candidates.begin(), candidates.end());
    for (std::size_t i = candidates.size(); i > 1; --i) drawn.draws.push_back(static_cast<std::uint32_t>(random(i)));
    return drawn;
}

namespace {
boost::container::small_vector<const connection::HsmConnection*, kInlineCandidates> addresses_of(
    const std::vector<std::shared_ptr<connection::HsmConnection>>& candidates) {
    boost::container::small_vector<const connection::HsmConnection*, kInlineCandidates> out;
    for (const auto& c : candidates) out.push_back(c.get());
    return out;
}
}  // namespace

DrawnShuffle draw_shuffle(const std::vector<std::shared_ptr<connection::HsmConnection>>& candidates,
                          const RandomIndex& random) {
    const auto addresses = addresses_of(candidates);
    return draw_shuffle(CandidateAddresses(addresses.data(), addresses.size()), random);
}

std::optional<DrawnShuffle> LoadBalancer::draw_ahead(
    const std::vector<std::shared_ptr<connection::HsmConnection>>& candidates) const {
    const auto addresses = addresses_of(candidates);
    return draw_ahead(CandidateAddresses(addresses.data(), addresses.size()));
}

std::shared_ptr<connection::HsmConnection> LoadBalancer::choose(
    std::vector<std::shared_ptr<connection::HsmConnection>> candidates, const DrawnShuffle* drawn) {
    ReadCandidates unread;
    unread.reserve(candidates.size());
    for (auto& c : candidates) unread.push_back(ReadCandidate{std::move(c), nullptr});
    return choose(unread, drawn);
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
                              utils::instant_text(*cutoff));
            }
            (*metrics)->expire_before(*cutoff);
        }
    }
    return (*metrics)->pending_request_count().load();
}

// Every request makes a choice: the reachable candidates are kept at the front of the list
// it was handed, each with the metrics it was weighed from and whether it was found usable,
// and their counts, then weights, in buffers of the choice's own (clusters hold a handful
// of HSMs).
std::shared_ptr<connection::HsmConnection> DefaultLoadBalancer::choose(ReadCandidates& candidates,
                                                                      const DrawnShuffle* drawn) {
    if (candidates.empty()) {
        platform::log(LogLevel::debug, kLoadBalancerLogTarget, "No connections to choose from during balancing");
        return nullptr;
    }
    const TimePoint now = clock_->now();
    const auto uptime_seconds = clock_->milliseconds_since_boot() / 1000;
    const bool expiry_possible = uptime_seconds > static_cast<std::uint64_t>(data_freshness_window_.count());

    boost::container::small_vector<std::uint64_t, kInlineCandidates> weights;
    boost::container::small_vector<bool, kInlineCandidates> usable;
    std::size_t reachable = 0;
    // One after the other: no step waits on the network, and parallel groups would cost
    // more than the steps they run.
    for (std::size_t next = 0; next < candidates.size(); ++next) {
        auto& c = candidates[next];
        MetricsResult metrics;
        bool healthy = true;
        if (c.metrics) {
            // Found usable in the same look that read them.
            metrics = std::move(c.metrics);
        } else {
            auto read = c.connection->metrics_and_health();
            metrics = std::move(read.metrics);
            healthy = read.healthy;
        }
        const auto pending = prepare(metrics, now, expiry_possible);
        if (!pending) continue;
        auto& kept = candidates[reachable];
        if (reachable != next) kept.connection = std::move(c.connection);
        kept.metrics = std::move(*metrics);
        ++reachable;
        weights.push_back(*pending);
        usable.push_back(healthy);
    }
    candidates.resize(reachable);
    // A count that ran away must not wrap the total back to a small number.
    std::uint64_t total_pending_requests = 0;
    for (const auto pending : weights) {
        const auto room = std::numeric_limits<std::uint64_t>::max() - total_pending_requests;
        total_pending_requests += pending < room ? pending : room;
    }
    // One look at the trace level for the weights' lines: nothing here waits.
    const bool tracing = platform::log_enabled(LogLevel::trace);
    if (tracing) {
        platform::log(LogLevel::trace, kLoadBalancerLogTarget, "Total pending requests: {}", total_pending_requests);
    }

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = *candidates[i].connection;
        weights[i] = weight_provider_->get_weight(c, usable[i] ? candidates[i].metrics.get() : nullptr,
                                                  total_pending_requests, weights[i]);
        // The debug form is built only when it is shown.
        if (tracing) {
            platform::log(LogLevel::trace, kLoadBalancerLogTarget, "Connection {} has weight {}", c.debug(), weights[i]);
        }
    }

    // Fisher-Yates, then the last of the heaviest in shuffled order: every tied
    // connection is equally likely.
    const DrawnShuffle* given = drawn != nullptr && drawn->drawn_for(candidates) ? drawn : nullptr;
    for (std::size_t i = candidates.size(), k = 0; i > 1; --i, ++k) {
        const std::size_t j = given != nullptr ? given->draws[k] : random_(i);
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
        return nullptr;
    }
    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kLoadBalancerLogTarget, "Best connection: {}",
                      candidates[*best].connection->display());
    }
    return std::move(candidates[*best].connection);
}

std::optional<DrawnShuffle> DefaultLoadBalancer::draw_ahead(CandidateAddresses candidates) const {
    if (candidates.size() > DrawnShuffle::kCapacity) return std::nullopt;
    return draw_shuffle(candidates, random_);
}

}  // namespace velmora::cluster
