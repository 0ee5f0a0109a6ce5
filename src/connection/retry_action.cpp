#include "connection/retry_action.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "codec/json_extension.hpp"

namespace velmora::connection {

namespace {

using FirmwareKind = core::FirmwareErrorKind;
using Facts = config::FirmwareErrorFacts;

constexpr std::string_view kThroughputLimitExceeded = "ThroughputLimitExceeded";

class UnreadableReply final : public core::Error {
public:
    [[nodiscard]] std::string display() const override { return "The answer is not a JSON-extension response."; }
    [[nodiscard]] std::string debug() const override { return "UnreadableReply"; }
};

Facts facts_of(const core::FirmwareError& e) {
    switch (e.kind()) {
        case FirmwareKind::Throttled: return Facts{Facts::Kind::Throttled, e.code()};
        case FirmwareKind::InternalError: return Facts{Facts::Kind::InternalError, e.code()};
        case FirmwareKind::InvalidSession: return Facts{Facts::Kind::InvalidSession, e.code()};
        default: return Facts{Facts::Kind::Other, e.code()};
    }
}

// The kind's name: a string, or the single key of an object.
std::optional<std::string> error_kind_name(const nlohmann::json& kind) {
    if (kind.is_string()) return kind.get<std::string>();
    if (kind.is_object() && kind.size() == 1) return kind.begin().key();
    return std::nullopt;
}

// Nothing when the reply reports no error; the firmware error otherwise.
std::optional<core::FirmwareError> json_extension_error(const marshaling::Bytes& payload) {
    const auto doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    const auto unreadable = [] { return core::firmware_error_from_decoding(UnreadableReply{}); };
    if (doc.is_discarded() || !doc.is_object()) return unreadable();
    const auto id = doc.find("request_id");
    const auto body = doc.find("body");
    if (id == doc.end() || !id->is_string() || body == doc.end() || !body->is_object()) return unreadable();
    const auto operation = body->find("operation");
    if (operation == body->end() || !operation->is_string()) return unreadable();
    if (operation->get<std::string>() != "Error") return std::nullopt;
    const auto result = body->find("result");
    if (result == body->end() || !result->is_object() || !result->contains("kind")) return unreadable();
    const auto name = error_kind_name(result->at("kind"));
    if (!name) return unreadable();
    if (*name == kThroughputLimitExceeded) return core::FirmwareError(FirmwareKind::Throttled);
    return std::nullopt;
}

}  // namespace

std::optional<core::FirmwareError> firmware_error_of(const marshaling::HsmResponse& response) {
    if (auto mapped = core::map_firmware_error(response.header.status); !mapped) return mapped.error();
    if (response.header.msg_type == codec::kJsonExtensionMsgType && response.header.opcode == codec::kJsonExtensionOpcode) {
        return json_extension_error(response.payload);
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
