#include "codec/json_extension.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "codec/cert_store_records.hpp"
#include "platform/log.hpp"

namespace velmora::codec {

using platform::LogLevel;

namespace {

constexpr std::string_view kThroughputLimitExceeded = "ThroughputLimitExceeded";

class UnreadableReply final : public core::Error {
public:
    [[nodiscard]] std::string display() const override { return "The answer is not a JSON-extension response."; }
    [[nodiscard]] std::string debug() const override { return "UnreadableReply"; }
};

// The kind's name: a string, or the single key of an object.
std::optional<std::string> error_kind_name(const nlohmann::json& kind) {
    if (kind.is_string()) return kind.get<std::string>();
    if (kind.is_object() && kind.size() == 1) return kind.begin().key();
    return std::nullopt;
}

}  // namespace

std::expected<marshaling::HsmRequest, marshaling::MarshalingError> create_tarsel_ext_request(marshaling::Bytes json) {
    marshaling::Bytes payload = cert_store::frame_extension_payload(std::move(json));
    marshaling::MessageHeader header{};
    header.opcode = kJsonExtensionOpcode;
    header.msg_type = kJsonExtensionMsgType;
    return marshaling::new_hsm_request(header, {}, std::move(payload));
}

std::expected<marshaling::Bytes, core::FirmwareError> process_tarsel_ext_response(marshaling::HsmResponse response,
                                                                                  std::string_view name) {
    if (auto mapped = core::map_firmware_error(response.header.status); !mapped) {
        return std::unexpected(mapped.error());
    }
    platform::log(LogLevel::trace, kTarselExtLogTarget, "HSM returned RET_OK response code for {}.", name);
    return std::move(response.payload);
}

std::optional<core::FirmwareError> json_extension_reply_error(const marshaling::Bytes& payload) {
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
    if (*name == kThroughputLimitExceeded) return core::FirmwareError(core::FirmwareErrorKind::Throttled);
    return std::nullopt;
}

}  // namespace velmora::codec
