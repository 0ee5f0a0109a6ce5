#pragma once
// How much the load balancer favours one HSM connection: a share for having few
// requests in flight compared with the other candidates, and a share for recent
// successes over recent errors.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/hsm_connection.hpp"
#include "e2e/connection_metrics.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kWeightingLogTarget = "velmora_provider::ark1::connection::weighting";

class WeightProvider {
public:
    virtual ~WeightProvider() = default;

    [[nodiscard]] virtual std::string debug() const = 0;
    // Never fails. `usable_metrics`: the metrics of a connection that one look at its state
    // found usable (HsmConnection::usable_read), null for one it found unusable, which gets a
    // fixed weight; a choice weighs each candidate as it found it. The connection must
    // outlive the call.
    [[nodiscard]] virtual std::uint64_t get_weight(const connection::HsmConnection& connection,
                                                   const e2e::HsmConnectionMetrics* usable_metrics,
                                                   std::uint64_t total_pending_requests,
                                                   std::uint64_t pending_requests) const = 0;
};

// Weight = pending factor + success factor, each between 0 and max_weight_factor:
//   pending factor  (total - pending, at least 0) * max / total   (max when total is 0)
//   success factor  successes * max / (successes + errors)         (max without any)
// A connection that is not ready and healthy weighs min_weight_factor.
class DefaultWeightProvider final : public WeightProvider {
public:
    static constexpr std::uint64_t kMaxWeightFactor = 100;
    static constexpr std::uint64_t kMinWeightFactor = 0;

    DefaultWeightProvider() = default;

    // DefaultWeightProvider { max_weight_factor: 100, min_weight_factor: 0 }
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] std::uint64_t get_weight(const connection::HsmConnection& connection,
                                           const e2e::HsmConnectionMetrics* usable_metrics,
                                           std::uint64_t total_pending_requests,
                                           std::uint64_t pending_requests) const override;

    [[nodiscard]] std::uint64_t max_weight_factor() const noexcept { return max_weight_factor_; }
    [[nodiscard]] std::uint64_t min_weight_factor() const noexcept { return min_weight_factor_; }

private:
    std::uint64_t max_weight_factor_ = kMaxWeightFactor;
    std::uint64_t min_weight_factor_ = kMinWeightFactor;
};

}  // namespace velmora::cluster
