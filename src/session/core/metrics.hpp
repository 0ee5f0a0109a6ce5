#pragma once
// One failed request recorded against the connection that carried it, when the failure
// says something about that HSM's health. Successes are the end-to-end send's to record.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"

namespace velmora::session {

inline constexpr std::string_view kSessionUtilsLogTarget = "velmora_provider::ark1::session::utils";

namespace metrics_detail {
boost::asio::awaitable<void> record_failure(std::string debug, bool counts, connection::HsmConnection& connection);
}

// TRACE "update metrics error: {}" (the error's debug form); an error that counts adds one
// error timestamp, or, when the connection is not connected, WARN "UX000: Failed to
// retrieve metrics: {}". Never fails; the error is left as it is.
template <class Err>
boost::asio::awaitable<void> update_metrics(const Err& error, connection::HsmConnection& connection) {
    return metrics_detail::record_failure(error.debug(), error.should_track_error_metric(), connection);
}

}  // namespace velmora::session
