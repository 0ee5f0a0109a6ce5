/*
 * Translates failures by their kind, one stateless function per source, into E2eError or
 * HsmConnectionError. The kind chosen tells the caller how far the damage goes: a repeated answer
 * number, an HSM short of memory or a record of the wrong type gives Disconnected, while other
 * refusals give errors such as DecryptFailed. Several paths log the cause and return an error that
 * carries less, so the log holds the detail.
 */
#include "e2e/e2e_errors.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/firmware_error.hpp"
#include "e2e/log_targets.hpp"
#include "platform/log.hpp"

namespace velmora::e2e {

using platform::LogLevel;

namespace {

using core::Field;

// TLS record content types. A byte outside 20 to 23 gives UNKNOWN, so the function takes any
// value.
std::string_view record_type_name(std::uint8_t type) {
    switch (type) {
        case 20:
            return "CHANGE_CIPHER_SPEC";
        case 21:
            return "ALERT";
        case 22:
            return "HANDSHAKE";
        case 23:
            return "APPLICATION_DATA";
        default:
            return "UNKNOWN";
    }
}

E2eError with_text(E2eErrorKind kind, std::string text) { return E2eError(kind, {Field::text(std::move(text))}); }

}  // namespace

// A CertFile error must carry the path as its first field, as build_e2e_connector fills it,
// because at(0) relies on it being there.
E2eError e2e_error_from_connector_error(const OpensslConnectorError& error) {
    switch (error.kind()) {
        case OpensslConnectorErrorKind::CertFile:
            return with_text(E2eErrorKind::InvalidCACertPath, error.fields().at(0).display());
        case OpensslConnectorErrorKind::MinTlsVersion:
        case OpensslConnectorErrorKind::MaxTlsVersion:
            return E2eError(E2eErrorKind::InvalidTlsVersion, {Field::value(error)});
        case OpensslConnectorErrorKind::Internal:
            return with_text(E2eErrorKind::NegotiateFailed,
                             error.fields().empty() ? std::string() : error.fields()[0].display());
        case OpensslConnectorErrorKind::InvalidFutureState:
            // Shares the return below the switch. With no default label, a compiler can warn when
            // a new kind is left out.
            break;
    }
    return with_text(E2eErrorKind::NegotiateFailed, "Invalid future state found when negotiating E2E");
}

E2eError sequence_error_to_e2e_error(const SequenceWindowError& error) {
    if (error.kind() == SequenceWindowError::Kind::AlreadyProcessed) {
        return with_text(E2eErrorKind::Disconnected,
                         fmt::format("Unordered sequence number handling failed. Error: {}", error.display()));
    }
    // DecryptFailed carries no text, so the refusal's reason is logged here before it is dropped.
    platform::log(LogLevel::err, kE2eErrorLogTarget, "{}", error.display());
    return E2eError(E2eErrorKind::DecryptFailed);
}

E2eError e2e_error_from_response_error(const codec::E2eResponseError& error) {
    using RK = codec::E2eResponseError::Kind;
    platform::log(LogLevel::err, kE2eChannelErrorLogTarget, "Failed to prepare E2E response. Error: {}",
                  error.display());
    switch (error.kind()) {
        case RK::InvalidResponseSize:
            return E2eError(E2eErrorKind::E2eResponseLengthExceeded);
        case RK::ErrorResponseCode: {
            const auto status = static_cast<std::uint32_t>(error.value());
            if (status == kHsmMemoryIssue || status == kHsmMemoryIssueAlt) {
                return with_text(E2eErrorKind::Disconnected, "Server reported memory issues. Disconnecting.");
            }
            // The lookup's sense is inverted: a status that has a mapping comes back on the error
            // side, so !mapped is the found case and a value means the status is unknown.
            auto mapped = core::map_firmware_error(status);
            if (!mapped) return E2eError::server_response_error(mapped.error());
            platform::log(LogLevel::err, kE2eChannelErrorLogTarget, "{}", core::firmware_mapping_failure_text(status));
            return E2eError(E2eErrorKind::E2eResponseHeaderFailed);
        }
        case RK::InvalidResponseBuffer:
        case RK::SliceCreationFailed:
        case RK::SequenceNumberReadFailed:
        case RK::FailureResponse:
            break;
    }
    return E2eError(E2eErrorKind::E2eResponseHeaderFailed);
}

std::expected<void, E2eError> ensure_application_data_record(std::uint8_t record_type) {
    if (record_type == kRecordTypeApplicationData) return {};
    platform::log(LogLevel::err, kE2eRecordLogTarget, "Found non application record during encryption.");
    // The expected type is given by name and the found one by number: an alert reads "Expected
    // application data record: APPLICATION_DATA, Instead found record of type: 21."
    return std::unexpected(with_text(
        E2eErrorKind::Disconnected, fmt::format("Expected application data record: {}, Instead found record of type: {}.",
                                                record_type_name(kRecordTypeApplicationData), record_type)));
}

HsmConnectionError hsm_connection_error_from_dispatcher_error(const dispatcher::DispatcherError& error) {
    using DK = dispatcher::DispatcherError::Kind;
    switch (error.kind()) {
        // Both directions become FailedToSend and differ in their text alone, so this kind does
        // not prove that the command never left.
        case DK::SendFailure:
        case DK::ReceiveFailure:
            return HsmConnectionError::with_text(HsmConnectionErrorKind::FailedToSend, error.display());
        case DK::RequestTimeout:
            return HsmConnectionError::boxing(HsmConnectionErrorKind::Timeout, error);
        case DK::Disconnected:
            break;
    }
    return HsmConnectionError::disconnected_with_server(error.text());
}

}  // namespace velmora::e2e
