#pragma once
// How the end-to-end channel reports its failures: conversions of the failures of its
// parts (TLS context, sequence window, answer unframing, dispatcher) into E2eError and
// into the connection error its callers receive.

#include <cstdint>
#include <expected>

#include "codec/e2e_commands.hpp"
#include "core/device_errors.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "e2e/channel_errors.hpp"
#include "e2e/inner_tls_client.hpp"
#include "e2e/sequence_window.hpp"

namespace velmora::e2e {

using core::HsmConnectionError;
using core::HsmConnectionErrorKind;

// Answer statuses by which the HSM reports it ran out of memory.
inline constexpr std::uint32_t kHsmMemoryIssue = 0x44400084;
inline constexpr std::uint32_t kHsmMemoryIssueAlt = 0x44400085;

[[nodiscard]] E2eError e2e_error_from_connector_error(const OpensslConnectorError& error);
// AlreadyProcessed: Disconnected; the other refusals log their text and give DecryptFailed.
[[nodiscard]] E2eError sequence_error_to_e2e_error(const SequenceWindowError& error);
// Logs "Failed to prepare E2E response. Error: {}" and maps the unframing failure.
[[nodiscard]] E2eError e2e_error_from_response_error(const codec::E2eResponseError& error);
// Only application data may pass; anything else logs and gives Disconnected.
[[nodiscard]] std::expected<void, E2eError> ensure_application_data_record(std::uint8_t record_type);

[[nodiscard]] HsmConnectionError hsm_connection_error_from_dispatcher_error(const dispatcher::DispatcherError& error);
[[nodiscard]] inline HsmConnectionError hsm_connection_error_from_e2e_error(const E2eError& error) {
    return e2e::hsm_connection_error_from(error);
}

}  // namespace velmora::e2e
