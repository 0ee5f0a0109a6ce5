#include "connection/retry_action.hpp"

#include <string>

#include "codec/json_extension.hpp"

namespace velmora::connection {

namespace {

using FirmwareKind = core::FirmwareErrorKind;
using Facts = config::FirmwareErrorFacts;

Facts facts_of(const core::FirmwareError& e) {
    switch (e.kind()) {
        case FirmwareKind::Throttled: return Facts{Facts::Kind::Throttled, e.code()};
        case FirmwareKind::InternalError: return Facts{Facts::Kind::InternalError, e.code()};
        case FirmwareKind::InvalidSession: return Facts{Facts::Kind::InvalidSession, e.code()};
        default: return Facts{Facts::Kind::Other, e.code()};
    }
}

}  // namespace

std::optional<core::FirmwareError> firmware_error_of(const marshaling::HsmResponse& response) {
    if (auto mapped = core::map_firmware_error(response.header.status); !mapped) return mapped.error();
    if (response.header.msg_type == codec::kJsonExtensionMsgType && response.header.opcode == codec::kJsonExtensionOpcode) {
        return codec::json_extension_reply_error(response.payload);
    }
    return std::nullopt;
}

std::optional<config::RetryAction> get_retry_action(const marshaling::HsmResponse& response) {
    const auto firmware = firmware_error_of(response);
    if (!firmware) return config::retry_action_for_answer(std::nullopt, nullptr);
    return config::retry_action_for_answer(facts_of(*firmware), &*firmware);
}

std::optional<config::RetryAction> get_retry_action(const marshaling::SecretHsmResponse& response) {
    const auto mapped = core::map_firmware_error(response.header.status);
    if (mapped) return config::retry_action_for_answer(std::nullopt, nullptr);
    return config::retry_action_for_answer(facts_of(mapped.error()), &mapped.error());
}

std::optional<config::RetryAction> get_retry_action(
    const std::expected<marshaling::SecretHsmResponse, core::HsmConnectionError>& result) {
    return result ? get_retry_action(*result) : get_retry_action(result.error());
}

std::optional<config::RetryAction> get_retry_action(const core::HsmConnectionError& error) {
    using K = core::HsmConnectionErrorKind;
    using F = config::ConnectionFailureKind;
    F kind = F::Other;
    std::optional<Facts> facts;
    switch (error.kind()) {
        case K::E2eResponseProcessingError: kind = F::E2eResponseProcessingError; break;
        case K::Disconnected: kind = F::Disconnected; break;
        case K::ServerResponseError:
            kind = F::ServerResponseError;
            if (const auto* firmware = error.firmware_error()) facts = facts_of(*firmware);
            break;
        default: break;
    }
    return config::retry_action_for_connection_failure(kind, facts, error);
}

std::optional<config::RetryAction> get_retry_action(const SendResult& result) {
    return result ? get_retry_action(*result) : get_retry_action(result.error());
}

}  // namespace velmora::connection
