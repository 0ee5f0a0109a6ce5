#pragma once
// Log targets of the end-to-end layer: each record names the module it belongs to.

#include <string_view>

namespace velmora::e2e {

// Inner TLS context, certificate checks and client credential.
inline constexpr std::string_view kOpensslConnectorLogTarget =
    "velmora_provider_common::e2e_encryption::openssl_connector";
// The inner handshake driven step by step.
inline constexpr std::string_view kNegotiateLogTarget =
    "velmora_provider_common::e2e_encryption::openssl_connector::negotiate_future";
// Sequence numbers and their window.
inline constexpr std::string_view kE2eConnectorLogTarget =
    "velmora_provider_common::e2e_encryption::openssl_connector::e2e_connector";
// Sealing and opening records, reading handshake flights, the record type check.
inline constexpr std::string_view kE2eRecordLogTarget = "velmora_provider_common::e2e_encryption::e2e_encryption";
// Conversions of the channel's own errors.
inline constexpr std::string_view kE2eErrorLogTarget = "velmora_provider_common::e2e_encryption::error";
// Set-up of a session with the HSM and the two halves of a round trip.
inline constexpr std::string_view kE2eChannelLogTarget = "velmora_provider::ark1::hsm_connection::e2e_encryption";
// Conversion of an answer that cannot be unframed.
inline constexpr std::string_view kE2eChannelErrorLogTarget =
    "velmora_provider::ark1::hsm_connection::e2e_encryption::error";
// Sends over a connection's channel and their metric step.
inline constexpr std::string_view kHsmConnectionInternalLogTarget =
    "velmora_provider::ark1::hsm_connection::hsm_connection_internal";
// Recording of success and error metrics.
inline constexpr std::string_view kHsmConnectionMetricsLogTarget =
    "velmora_provider::ark1::hsm_connection::hsm_connection_metrics";
// Length checks of streamed operations.
inline constexpr std::string_view kLengthValidationLogTarget = "velmora_provider_common::validation::valid_u64";

}  // namespace velmora::e2e
