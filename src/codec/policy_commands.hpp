#pragma once
// Partition policies (mTLS enforcement, management and cryptographic logging) and the
// client-authentication trust anchors of mutual TLS: list and set a policy; read, store
// and remove the trust anchor of slot 1 or 2. Store and remove answers are checked with
// process_status_response.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/management_errors.hpp"
#include "codec/policy_errors.hpp"
#include "codec/request_creation_error.hpp"
#include "core/policy_type.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kPolicyLogTarget = "velmora_codec::policy";
inline constexpr std::string_view kMtlsLogTarget = "velmora_codec::mtls";

inline constexpr std::uint32_t kPolicyMgmtLogging = 513;
inline constexpr std::uint32_t kPolicyCryptoLogging = 514;
inline constexpr std::uint32_t kPolicyEnforceMtls = 522;
inline constexpr std::uint32_t kTrustAnchorCertificateType = 128;
inline constexpr std::uint32_t kMaxTrustAnchorSlot = 2;
inline constexpr std::uint16_t kListPolicyReceiveSize = 4096;
inline constexpr std::uint32_t kTrustAnchorReceiveSize = 6980;

// One policy and its value; Undefined stands for any other number (read, never set).
struct HsmPolicy {
    core::PolicyType type = core::PolicyType::Undefined;
    bool value = false;
    friend bool operator==(const HsmPolicy&, const HsmPolicy&) = default;
};
[[nodiscard]] std::optional<std::uint32_t> policy_number(core::PolicyType type) noexcept;
[[nodiscard]] core::PolicyType policy_type_of(std::uint32_t number) noexcept;

struct TrustAnchor {
    std::string certificate;
    std::uint32_t version = 0;
    friend bool operator==(const TrustAnchor&, const TrustAnchor&) = default;
};

using ListPolicyRequestError = RequestCreationError<"Failed to create list policy request. Error: {}">;
using ListPolicyRequestErrorKind = RequestCreationErrorKind;
VELMORA_CATALOG_ERROR(RegisterTrustAnchorRequestError, InternalError /* inner */, InvalidSlotId /* slot, maximum */);
VELMORA_CATALOG_ERROR(DeregisterTrustAnchorRequestError, InternalError /* inner */, InvalidSlotId /* slot, maximum */);

[[nodiscard]] std::expected<marshaling::HsmRequest, ListPolicyRequestError> create_list_policy_request(
    std::uint32_t session_handle);
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::SetPolicyRequestError> create_set_policy_request(
    std::uint32_t session_handle, HsmPolicy policy);
[[nodiscard]] std::expected<marshaling::HsmRequest, codec::CreateGetTrustAnchorRequestError>
create_get_trust_anchor_request(std::uint32_t session_handle, std::uint32_t slot_id);
[[nodiscard]] std::expected<marshaling::HsmRequest, RegisterTrustAnchorRequestError>
create_register_trust_anchor_request(std::uint32_t session_handle, std::vector<std::uint8_t> certificate,
                                     std::uint32_t slot_id, std::uint32_t version);
[[nodiscard]] std::expected<marshaling::HsmRequest, DeregisterTrustAnchorRequestError>
create_deregister_trust_anchor_request(std::uint32_t session_handle, std::uint32_t slot_id);

// A builder's or parser's error boxed into the mTLS operation's internal-error variant.
[[nodiscard]] codec::ListError map_list_trust_anchors_error(core::InnerErrorBox error);
[[nodiscard]] codec::RegisterTrustAnchorError map_register_trust_anchor_error(core::InnerErrorBox error);
[[nodiscard]] codec::DeregisterTrustAnchorError map_deregister_trust_anchor_error(core::InnerErrorBox error);

// The policies in wire order.
[[nodiscard]] std::expected<std::vector<HsmPolicy>, core::FirmwareError> process_list_policy_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<void, core::FirmwareError> process_set_policy_response(marshaling::HsmResponse response);
// No trust anchor (not an error) for an empty slot.
[[nodiscard]] std::expected<std::optional<TrustAnchor>, core::FirmwareError> process_get_trust_anchor_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
