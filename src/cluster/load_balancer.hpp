#pragma once
// The choice of one HSM connection among the candidates of a request. Each choice first
// drops the success and error timestamps that left the data freshness window from every
// candidate it can reach, then weighs the candidates and takes the heaviest; ties are
// broken at random, so every tied connection is equally likely.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "cluster/weighting.hpp"
#include "connection/hsm_connection.hpp"
#include "e2e/connection_metrics.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kLoadBalancerLogTarget = "velmora_provider::ark1::connection::load_balancer";

// A candidate with the metrics that the look which found it usable read at the same time;
// null: not read, the choice reads them itself.
struct ReadCandidate {
    std::shared_ptr<connection::HsmConnection> connection;
    std::shared_ptr<e2e::HsmConnectionMetrics> metrics;
};
// Clusters hold a handful of HSMs: a choice's list needs no heap block.
using ReadCandidates = boost::container::small_vector<ReadCandidate, 8>;

// A uniformly random index below `bound` (bound >= 1). Called from any thread at once.
using RandomIndex = std::function<std::size_t(std::size_t bound)>;

// Up to N plain values held in place. Trivially copyable: a drawn shuffle is moved along
// with the request that takes it several times, and so moves as plain bytes. Filling it
// past N is the caller's fault.
template <class T, std::size_t N>
class InlineList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;
    static constexpr std::size_t kCapacity = N;

    InlineList() = default;
    InlineList(std::initializer_list<T> items) noexcept { assign(items.begin(), items.end()); }
    InlineList& operator=(std::initializer_list<T> items) noexcept {
        assign(items.begin(), items.end());
        return *this;
    }
    template <class It>
    void assign(It first, It last) noexcept {
        size_ = 0;
        for (; first != last; ++first) push_back(*first);
    }
    void push_back(T value) noexcept { items_[size_++] = value; }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    [[nodiscard]] const T& front() const noexcept { return items_[0]; }
    [[nodiscard]] const T* begin() const noexcept { return items_.data(); }
    [[nodiscard]] const T* end() const noexcept { return items_.data() + size_; }

private:
    std::array<T, N> items_{};
    std::uint8_t size_ = 0;
};

// The tie-break shuffle of a choice drawn ahead of it, for the candidates it was drawn for
// (the reachable ones, in order): the choice takes it only for that very list, so what it
// decides is still uniform and independent of every other draw. Connections are compared
// by address only; they are not kept alive by it. Drawn for at most kCapacity candidates.
struct DrawnShuffle {
    static constexpr std::size_t kCapacity = 8;
    InlineList<const connection::HsmConnection*, kCapacity> candidates;
    // The Fisher-Yates draws, for bounds n, n - 1, ..., 2.
    InlineList<std::uint32_t, kCapacity> draws;

    [[nodiscard]] bool drawn_for(const std::vector<std::shared_ptr<connection::HsmConnection>>& list) const noexcept;
    [[nodiscard]] bool drawn_for(const ReadCandidates& list) const noexcept;
    // The candidate that wins when every weight ties: the last of the shuffled list.
    [[nodiscard]] std::size_t tie_winner() const noexcept;
};
static_assert(std::is_trivially_copyable_v<DrawnShuffle>, "moved along with its request as plain bytes");

// The candidates by address, as a caller that holds them otherwise lists them.
using CandidateAddresses = std::span<const connection::HsmConnection* const>;

// More than DrawnShuffle::kCapacity candidates: a shuffle that no list matches, no draw made.
[[nodiscard]] DrawnShuffle draw_shuffle(CandidateAddresses candidates, const RandomIndex& random);
[[nodiscard]] DrawnShuffle draw_shuffle(const std::vector<std::shared_ptr<connection::HsmConnection>>& candidates,
                                        const RandomIndex& random);

class LoadBalancer {
public:
    virtual ~LoadBalancer() = default;

    // Null when no candidate could be chosen. Never fails, never waits: every candidate's
    // state and metrics are published. Ties are broken with `drawn` when it was drawn for
    // the reachable candidates.
    [[nodiscard]] std::shared_ptr<connection::HsmConnection> choose(
        std::vector<std::shared_ptr<connection::HsmConnection>> candidates, const DrawnShuffle* drawn = nullptr);
    // The same among candidates found usable together with their metrics: a candidate that
    // carries them is taken as usable and weighed from them, without a look of its own at
    // its state. The list is consumed.
    [[nodiscard]] virtual std::shared_ptr<connection::HsmConnection> choose(ReadCandidates& candidates,
                                                                           const DrawnShuffle* drawn) = 0;
    // The shuffle a later choice among `candidates` may take, drawn now from the generator
    // the choices use; absent where the balancer draws none, or for more candidates than a
    // shuffle holds.
    [[nodiscard]] virtual std::optional<DrawnShuffle> draw_ahead(CandidateAddresses candidates) const {
        (void)candidates;
        return std::nullopt;
    }
    [[nodiscard]] std::optional<DrawnShuffle> draw_ahead(
        const std::vector<std::shared_ptr<connection::HsmConnection>>& candidates) const;
    [[nodiscard]] virtual std::string debug() const = 0;
};

// The time a choice reads: the monotonic clock of the connection metrics, and the
// system's uptime, which decides whether expiry may run at all.
class BalancerClock {
public:
    using TimePoint = e2e::HsmConnectionMetrics::TimePoint;
    virtual ~BalancerClock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
    [[nodiscard]] virtual std::uint64_t milliseconds_since_boot() const = 0;
};

// steady_clock and the platform's boot counter.
[[nodiscard]] std::shared_ptr<const BalancerClock> system_balancer_clock();

// Draws from the library's generator (utils/random.hpp): needs no lock.
[[nodiscard]] RandomIndex thread_local_random_index();

class DefaultLoadBalancer final : public LoadBalancer {
public:
    static constexpr std::chrono::seconds kDefaultDataFreshnessWindow{120};

    DefaultLoadBalancer();
    // Tests drive the clock and the shuffle.
    DefaultLoadBalancer(std::shared_ptr<const BalancerClock> clock, RandomIndex random);

    using LoadBalancer::choose;
    [[nodiscard]] std::shared_ptr<connection::HsmConnection> choose(ReadCandidates& candidates,
                                                                   const DrawnShuffle* drawn) override;
    using LoadBalancer::draw_ahead;
    [[nodiscard]] std::optional<DrawnShuffle> draw_ahead(CandidateAddresses candidates) const override;
    // DefaultLoadBalancer { data_freshness_window: 120s, weight_provider: DefaultWeightProvider { ... } }
    [[nodiscard]] std::string debug() const override;

    [[nodiscard]] std::chrono::seconds data_freshness_window() const noexcept { return data_freshness_window_; }
    [[nodiscard]] const WeightProvider& weight_provider() const noexcept { return *weight_provider_; }

private:
    using MetricsResult = std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>;
    // Expires the candidate's old timestamps and gives its pending request count; absent
    // when its metrics cannot be read.
    std::optional<std::uint64_t> prepare(const MetricsResult& metrics, BalancerClock::TimePoint now,
                                         bool expiry_possible) const;

    std::chrono::seconds data_freshness_window_ = kDefaultDataFreshnessWindow;
    std::unique_ptr<WeightProvider> weight_provider_;
    std::shared_ptr<const BalancerClock> clock_;
    RandomIndex random_;
};

}  // namespace velmora::cluster
