#pragma once
// How much the load balancer favours one HSM connection: a share for having few
// requests in flight compared with the other candidates, and a share for recent
// successes over recent errors.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "e2e/connection_metrics.hpp"

namespace velmora::cluster {

inline constexpr std::string_view kWeightingLogTarget = "velmora_provider::ark1::connection::weighting";

class WeightProvider {
public:
    virtual ~WeightProvider() = default;

    [[nodiscard]] virtual std::string debug() const = 0;
    // Never fails: a connection that cannot be weighed gets a fixed weight. The
    // connection must outlive the call.
    [[nodiscard]] virtual boost::asio::awaitable<std::uint64_t> get_weight(
        const connection::HsmConnection& connection, std::uint64_t total_pending_requests,
        std::uint64_t pending_requests) const = 0;
    // The same without waiting when the connection's state and metrics can be read at
    // once; nothing otherwise, and then nothing is logged.
    [[nodiscard]] virtual std::optional<std::uint64_t> try_get_weight(const connection::HsmConnection& connection,
                                                                      std::uint64_t total_pending_requests,
                                                                      std::uint64_t pending_requests) const {
        (void)connection;
        (void)total_pending_requests;
        (void)pending_requests;
        return std::nullopt;
    }
    // The same from the connection's health and metrics as the caller read them together
    // earlier in the same choice (HsmConnection::metrics_and_health), with the lines of
    // get_weight; nothing, and nothing logged, where it would have to read for itself.
    [[nodiscard]] virtual std::optional<std::uint64_t> try_weigh_read(const connection::HsmConnection& connection,
                                                                      bool healthy,
                                                                      const e2e::HsmConnectionMetrics& metrics,
                                                                      std::uint64_t total_pending_requests,
                                                                      std::uint64_t pending_requests) const {
        (void)healthy;
        (void)metrics;
        return try_get_weight(connection, total_pending_requests, pending_requests);
    }
};

// Weight = pending factor + success factor, each between 0 and max_weight_factor:
//   pending factor  (total - pending, at least 0) * max / total   (max when total is 0)
//   success factor  successes * max / (successes + errors)         (max without any)
// A connection that is not ready and healthy, or whose metrics cannot be read, weighs
// min_weight_factor.
class DefaultWeightProvider final : public WeightProvider {
public:
    static constexpr std::uint64_t kMaxWeightFactor = 100;
    static constexpr std::uint64_t kMinWeightFactor = 0;

    DefaultWeightProvider() = default;

    // DefaultWeightProvider { max_weight_factor: 100, min_weight_factor: 0 }
    [[nodiscard]] std::string debug() const override;
    [[nodiscard]] boost::asio::awaitable<std::uint64_t> get_weight(const connection::HsmConnection& connection,
                                                                   std::uint64_t total_pending_requests,
                                                                   std::uint64_t pending_requests) const override;
    [[nodiscard]] std::optional<std::uint64_t> try_get_weight(const connection::HsmConnection& connection,
                                                              std::uint64_t total_pending_requests,
                                                              std::uint64_t pending_requests) const override;
    [[nodiscard]] std::optional<std::uint64_t> try_weigh_read(const connection::HsmConnection& connection, bool healthy,
                                                              const e2e::HsmConnectionMetrics& metrics,
                                                              std::uint64_t total_pending_requests,
                                                              std::uint64_t pending_requests) const override;

    [[nodiscard]] std::uint64_t max_weight_factor() const noexcept { return max_weight_factor_; }
    [[nodiscard]] std::uint64_t min_weight_factor() const noexcept { return min_weight_factor_; }

private:
    using MetricsResult = std::expected<std::shared_ptr<e2e::HsmConnectionMetrics>, core::HsmConnectionError>;
    // The weight of a healthy connection from its metrics, with the log lines that follow the health check.
    [[nodiscard]] std::uint64_t weigh_healthy(const connection::HsmConnection& connection, const MetricsResult& metrics,
                                              std::uint64_t total_pending_requests, std::uint64_t pending_requests) const;
    // The same once the metrics were read.
    [[nodiscard]] std::uint64_t weigh_metrics(const connection::HsmConnection& connection,
                                              const e2e::HsmConnectionMetrics& metrics,
                                              std::uint64_t total_pending_requests, std::uint64_t pending_requests) const;

    std::uint64_t max_weight_factor_ = kMaxWeightFactor;
    std::uint64_t min_weight_factor_ = kMinWeightFactor;
};

}  // namespace velmora::cluster
