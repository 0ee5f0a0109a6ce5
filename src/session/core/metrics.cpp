/*
 * Logs a failed request and, if it counts, adds an error to the connection's metrics.
 */
#include "session/core/metrics.hpp"

#include <utility>

#include "platform/log.hpp"

namespace velmora::session::metrics_detail {

using platform::LogLevel;

// The text is owned by the coroutine, but the connection is a reference and must outlive the
// await.
boost::asio::awaitable<void> record_failure(std::string debug, bool counts, connection::HsmConnection& connection) {
    platform::log(LogLevel::trace, kSessionUtilsLogTarget, "update metrics error: {}", debug);
    // Failures that do not count are still traced above.
    if (!counts) co_return;
    auto metrics = connection.get_connection_metrics();
    if (!metrics) {
        platform::log(LogLevel::warn, kSessionUtilsLogTarget, "UX000: Failed to retrieve metrics: {}",
                      metrics.error().display());
        co_return;
    }
    (*metrics)->add_error_metric();
}

}  // namespace velmora::session::metrics_detail
