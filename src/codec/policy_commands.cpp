/*
 * Builds the requests and reads the answers for partition policies and mutual-TLS trust anchors. A
 * builder gathers its arguments and passes mgmt::build_wrapped a lambda that calls the matching
 * marshaling function, along with the log target and the error kind for a failed build. A parser
 * maps the header status first and returns a failure before it touches the payload, which it then
 * walks with a big-endian cursor. Policy numbers are translated in both directions here, so
 * setting and listing share one mapping.
 */
#include "codec/policy_commands.hpp"

#include <array>

#include "codec/mgmt_support.hpp"
#include "marshaling/requests/policy_requests.hpp"

namespace velmora::codec {

using mgmt::LogLevel;
using platform::log;

namespace {

constexpr std::uint16_t kListPolicyCountSlot = 512;
constexpr std::size_t kListPolicyHead = 8;
// Two big-endian 32-bit words, the certificate length and the version, come before the certificate
// bytes.
constexpr std::size_t kTrustAnchorHead = 8;

namespace register_anchor {
using Kind = RegisterTrustAnchorRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create register trust anchor request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidSlotId, "Invalid slot id: {}. Minimum slot id is 1 and Maximum slot id is {}.", No, No),
};
// Evaluated at compile time, so a row moved out of order stops the build.
static_assert(core::rows_in_order(kRows));
}  // namespace register_anchor

namespace deregister_anchor {
using Kind = DeregisterTrustAnchorRequestErrorKind;
constexpr core::Row kRows[] = {
    VELMORA_ROW(InternalError, "Failed to create deregister trust anchor request. Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidSlotId, "Invalid slot id: {}. Minimum slot id is 1 and Maximum slot id is {}.", No, No),
};
static_assert(core::rows_in_order(kRows));
}  // namespace deregister_anchor

// Serves both error classes, since each has an InvalidSlotId kind whose message takes the same two
// numbers. The order matters: the rejected slot comes first, then the maximum, so slot 3 reads
// "Invalid slot id: 3. Minimum slot id is 1 and Maximum slot id is 2."
template <class E>
E invalid_slot(std::uint32_t slot) {
    return E(E::Kind::InvalidSlotId, {core::Field::number(slot), core::Field::number(kMaxTrustAnchorSlot)});
}

// Accepts 1 and 2; 0 and 3 are refused.
bool slot_ok(std::uint32_t slot) noexcept { return slot >= 1 && slot <= kMaxTrustAnchorSlot; }

// The tests run from the outside in, and && stops at the first mismatch, so certificate_error() is
// asked for only once the kind is Certificate. Other trust anchor states do not match and stay
// errors for the caller.
bool is_empty_slot(const core::FirmwareError& e) noexcept {
    return e.kind() == core::FirmwareErrorKind::Certificate &&
           e.certificate_error().kind() == core::FirmwareCertificateError::Kind::HsmTrustAnchor &&
           e.certificate_error().state() == core::TrustAnchorState::PartitionTaNotInstalled;
}

}  // namespace

// The rows are namespace-scope constants, so the returned span stays valid for the whole run.
std::span<const core::Row> RegisterTrustAnchorRequestError::table() noexcept { return register_anchor::kRows; }
std::span<const core::Row> DeregisterTrustAnchorRequestError::table() noexcept { return deregister_anchor::kRows; }

// Gives no number for Undefined, which is how create_set_policy_request refuses it. The switch has
// no default, so a compiler that warns about unhandled enumerators can point out a newly added
// policy.
std::optional<std::uint32_t> policy_number(core::PolicyType type) noexcept {
    switch (type) {
        case core::PolicyType::EnforceMtls: return kPolicyEnforceMtls;
        case core::PolicyType::MgmtLogging: return kPolicyMgmtLogging;
        case core::PolicyType::CryptoLogging: return kPolicyCryptoLogging;
        case core::PolicyType::Undefined: return std::nullopt;
    }
    // Reached only when type holds a value outside the listed enumerators, for example after a
    // cast from an integer.
    return std::nullopt;
}

// The reverse of policy_number for the three known numbers: 513 becomes MgmtLogging and maps back
// to 513. Any other number, such as 515, becomes Undefined and its value is lost, so it cannot be
// turned back into a request.
core::PolicyType policy_type_of(std::uint32_t number) noexcept {
    switch (number) {
        case kPolicyEnforceMtls: return core::PolicyType::EnforceMtls;
        case kPolicyMgmtLogging: return core::PolicyType::MgmtLogging;
        case kPolicyCryptoLogging: return core::PolicyType::CryptoLogging;
        default: return core::PolicyType::Undefined;
    }
}

// ---------------------------------------------------------------- requests

std::expected<marshaling::HsmRequest, ListPolicyRequestError> create_list_policy_request(std::uint32_t session_handle) {
    log(LogLevel::trace, kPolicyLogTarget, "Creating list policy request packet");
    // args holds a span into this zeroed local buffer, so neither may be used after the function
    // returns. Buffer and buffer_size take their length from the same constant and must stay
    // equal.
    std::vector<std::uint8_t> area(kListPolicyReceiveSize, 0);
    const marshaling::ListPolicyArgs args{.session_handle = session_handle,
                                          .unread = kListPolicyCountSlot,
                                          .buffer_size = kListPolicyReceiveSize,
                                          .area = std::span<std::uint8_t>(area)};
    return mgmt::build_wrapped<ListPolicyRequestError>(
        kPolicyLogTarget, ListPolicyRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) { return marshaling::build_list_policy_request(args, out); });
}

std::expected<marshaling::HsmRequest, codec::SetPolicyRequestError> create_set_policy_request(
    std::uint32_t session_handle, HsmPolicy policy) {
    using Kind = codec::SetPolicyRequestErrorKind;
    const auto number = policy_number(policy.type);
    // Undefined ends here, before anything is logged or built.
    if (!number) return std::unexpected(codec::SetPolicyRequestError(Kind::InvalidPolicyError));
    // The value travels as a single byte, 1 for on and 0 for off. Turning management logging on
    // therefore sends policy 513 with the data byte 1, the same encoding
    // process_list_policy_response accepts.
    const std::array<std::uint8_t, 1> value{static_cast<std::uint8_t>(policy.value ? 1 : 0)};
    const marshaling::SetPolicyArgs args{.session_handle = session_handle,
                                         .block = marshaling::PolicyBlock{.policy = *number, .data = value}};
    log(LogLevel::trace, kPolicyLogTarget, "Creating request for SetPolicy");
    return mgmt::build_wrapped<codec::SetPolicyRequestError>(
        kPolicyLogTarget, Kind::Internal,
        [&](marshaling::AssembledRequest& out) { return marshaling::build_set_policy_request(args, out); });
}

// slot_id goes into the request as given; slot_ok is applied by the register and deregister
// builders. An empty slot shows up later, in the answer's status.
std::expected<marshaling::HsmRequest, codec::CreateGetTrustAnchorRequestError> create_get_trust_anchor_request(
    std::uint32_t session_handle, std::uint32_t slot_id) {
    log(LogLevel::trace, kMtlsLogTarget, "Creating get client authentication trust anchor request packet for slot_id: {}",
        slot_id);
    std::vector<std::uint8_t> area(kTrustAnchorReceiveSize, 0);
    std::uint32_t slot_out = 0;
    return mgmt::build_wrapped<codec::CreateGetTrustAnchorRequestError>(
        kMtlsLogTarget, codec::CreateGetTrustAnchorRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_get_trust_anchor_request({.session_handle = session_handle,
                                                               .anchor_type = kTrustAnchorCertificateType,
                                                               .certificate_area = std::span<std::uint8_t>(area),
                                                               .area_len = kTrustAnchorReceiveSize,
                                                               .slot = slot_id,
                                                               .slot_out = &slot_out,
                                                               .flags = 0},
                                                              out);
        });
}

std::expected<marshaling::HsmRequest, RegisterTrustAnchorRequestError> create_register_trust_anchor_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> certificate, std::uint32_t slot_id, std::uint32_t version) {
    // The range check comes before logging and building, so a bad slot yields InvalidSlotId and no
    // request. The certificate is not parsed here: its length is logged and its bytes are handed
    // on.
    if (!slot_ok(slot_id)) return std::unexpected(invalid_slot<RegisterTrustAnchorRequestError>(slot_id));
    log(LogLevel::trace, kMtlsLogTarget,
        "Creating store trust anchor request packet with trust anchor length: {} in slot: {} and version: {}",
        certificate.size(), slot_id, version);
    return mgmt::build_wrapped<RegisterTrustAnchorRequestError>(
        kMtlsLogTarget, RegisterTrustAnchorRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_store_trust_anchor_request({.session_handle = session_handle,
                                                                 .anchor_type = kTrustAnchorCertificateType,
                                                                 .certificate = certificate,
                                                                 .slot = slot_id,
                                                                 .version = version},
                                                                out);
        });
}

std::expected<marshaling::HsmRequest, DeregisterTrustAnchorRequestError> create_deregister_trust_anchor_request(
    std::uint32_t session_handle, std::uint32_t slot_id) {
    if (!slot_ok(slot_id)) return std::unexpected(invalid_slot<DeregisterTrustAnchorRequestError>(slot_id));
    log(LogLevel::trace, kMtlsLogTarget, "Creating request to delete trust anchor in slot id: {}", slot_id);
    return mgmt::build_wrapped<DeregisterTrustAnchorRequestError>(
        kMtlsLogTarget, DeregisterTrustAnchorRequestErrorKind::InternalError,
        [&](marshaling::AssembledRequest& out) {
            return marshaling::build_delete_trust_anchor_request(
                {.session_handle = session_handle, .anchor_type = kTrustAnchorCertificateType, .slot = slot_id}, out);
        });
}

// This and the next two functions take the same path and differ only in the result type: the box
// is moved into an internal ProviderError, which to_operation_error then converts to the
// operation's own error.
codec::ListError map_list_trust_anchors_error(core::InnerErrorBox error) {
    return core::to_operation_error<codec::ListError>(core::ProviderError::internal(std::move(error)));
}
codec::RegisterTrustAnchorError map_register_trust_anchor_error(core::InnerErrorBox error) {
    return core::to_operation_error<codec::RegisterTrustAnchorError>(core::ProviderError::internal(std::move(error)));
}
codec::DeregisterTrustAnchorError map_deregister_trust_anchor_error(core::InnerErrorBox error) {
    return core::to_operation_error<codec::DeregisterTrustAnchorError>(core::ProviderError::internal(std::move(error)));
}

// ---------------------------------------------------------------- answers

std::expected<std::vector<HsmPolicy>, core::FirmwareError> process_list_policy_response(
    marshaling::HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status) return std::unexpected(status.error());
    utils::ByteCursor cursor(response.payload);
    // The head is eight bytes: a 16-bit entry count, a 16-bit byte length and four skipped bytes.
    // Each entry then takes nine: a 32-bit policy number, four skipped bytes and the value byte.
    // Two policies thus need 8 + 18 = 26 bytes.
    const auto count = cursor.read_u16_be();
    if (!count) return std::unexpected(mgmt::decoding_failure(count.error()));
    const auto entry_bytes = cursor.read_u16_be();
    if (!entry_bytes) return std::unexpected(mgmt::decoding_failure(entry_bytes.error()));
    if (auto skipped = cursor.read_bytes(4); !skipped) return std::unexpected(mgmt::decoding_failure(skipped.error()));
    // Compares the announced length with what is left after the head, so a cut-off answer fails
    // before any entry is read. The loop below is driven by the count, not by this length.
    if (cursor.remaining() < *entry_bytes) {
        log(LogLevel::err, kPolicyLogTarget, "Failed to process response. The remaining size is too small");
        return std::unexpected(mgmt::decoding_failure(utils::ConversionError::undersized_slice()));
    }
    std::vector<HsmPolicy> policies;
    // The count is 16 bits wide, so this reserves room for at most 65535 entries.
    policies.reserve(*count);
    // Each read is checked, so a count larger than the payload holds ends in a decoding failure
    // and the entries gathered so far are dropped. A count of 0 gives an empty list, which is a
    // success.
    for (std::uint16_t i = 0; i < *count; ++i) {
        const auto number = cursor.read_u32_be();
        if (!number) return std::unexpected(mgmt::decoding_failure(number.error()));
        if (auto len = cursor.read_bytes(4); !len) return std::unexpected(mgmt::decoding_failure(len.error()));
        const auto value = cursor.read_u8();
        if (!value) return std::unexpected(mgmt::decoding_failure(value.error()));
        // Only 0 and 1 are valid; a value byte of 2 fails the whole answer instead of being read
        // as true.
        if (*value > 1) return std::unexpected(mgmt::decoding_failure(utils::ConversionError::int_conversion_error()));
        // An unknown policy number is kept as Undefined rather than skipped, so the list has as
        // many entries as the count says.
        policies.push_back(HsmPolicy{policy_type_of(*number), *value == 1});
    }
    return policies;
}

// The status alone decides the result; the payload is not read.
std::expected<void, core::FirmwareError> process_set_policy_response(marshaling::HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status) return std::unexpected(status.error());
    log(LogLevel::trace, kPolicyLogTarget, "Verified response for SetPolicy");
    return {};
}

std::expected<std::optional<TrustAnchor>, core::FirmwareError> process_get_trust_anchor_response(
    marshaling::HsmResponse response) {
    if (auto status = core::map_firmware_error(response.header.status); !status) {
        // Must come before the general error return, or an empty slot would be reported as a
        // failure.
        if (is_empty_slot(status.error())) return std::optional<TrustAnchor>{};
        return std::unexpected(status.error());
    }
    utils::ByteCursor cursor(response.payload);
    // With eight bytes present, both four-byte reads below succeed, which is what allows value()
    // without a check of its own.
    if (cursor.remaining() < kTrustAnchorHead) {
        return std::unexpected(mgmt::decoding_failure(utils::ConversionError::undersized_slice()));
    }
    const std::uint32_t length = cursor.read_u32_be().value();
    const std::uint32_t version = cursor.read_u32_be().value();
    // The length comes from the answer, so this read is checked. A length of 5 and a version of 1
    // followed by five bytes give a five-byte certificate; bytes after it are ignored.
    const auto bytes = cursor.read_bytes(length);
    if (!bytes) return std::unexpected(mgmt::decoding_failure(bytes.error()));
    // The certificate is returned as text, so bytes that are not valid UTF-8 fail the answer.
    auto text = utils::utf8_from_bytes(*bytes);
    if (!text) {
        log(LogLevel::err, kMtlsLogTarget, "Failed to convert Hsm response to utf-8 string. Error: {}",
            text.error().display());
        return std::unexpected(mgmt::decoding_failure(text.error()));
    }
    return std::optional<TrustAnchor>(TrustAnchor{std::move(*text), version});
}

}  // namespace velmora::codec
