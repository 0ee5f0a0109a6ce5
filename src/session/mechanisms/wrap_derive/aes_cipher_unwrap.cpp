/*
 * Turns a key blob wrapped by AES-CBC or AES-GCM into a new key on the HSM. A caller first makes a
 * key builder for the mechanism, then passes it to the matching unwrap coroutine. That coroutine
 * packs what is special to the mechanism (log target, name, request builder, reading of a refusal)
 * into a plan. The shared unwrap_to_new_key runs the plan, so nothing here talks to an HSM
 * directly. The GCM entry with a prepended IV only splits its input and goes on through the plain
 * GCM entry, whose checks therefore hold for both.
 */
#include "session/mechanisms/wrap_derive/aes_cipher_unwrap.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "codec/gcm_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/mechanisms/cipher/aes_gcm.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/unwrap_flow.hpp"
#include "session/mechanisms/wrap_derive/unwrap_request_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;

namespace {

UnwrapError cipher_unwrap_refused(core::FirmwareError e) {
    return session::aes_unwrap_error_from_firmware_error(std::move(e));
}

// GCM refusals go through a mapping of their own, so a plan must be paired with the function of
// its mechanism: both have the same signature and a mix-up would still compile.
UnwrapError gcm_unwrap_refused(core::FirmwareError e) {
    return session::aes_gcm_unwrap_error_from_firmware_error(std::move(e));
}

UnwrapMechanismPlan aes_cbc_unwrap_plan(Bytes wrapped_key, codec::AesCbcIv iv) {
    UnwrapMechanismPlan plan;
    plan.target = kAesCbcUnwrapTarget;
    plan.name = "AES CBC";
    // The lambda owns the wrapped bytes and the IV, so the plan stays valid after this function
    // returns. It is not mutable: a call only reads the captures, and a further call with another
    // session handle builds from the same data.
    plan.build = [wrapped = std::move(wrapped_key), iv](UnwrapCommandInput in)
        -> std::expected<marshaling::SecretHsmRequest, UnwrapError> {
        // Only the attributes and templates of this call's input are moved out. Share users are
        // not passed on, which is why the CBC key builder has to refuse them earlier.
        auto request = codec::create_aes_cbc_unwrap_request(in.session_handle, wrapped, in.unwrapping_key, iv,
                                                            std::move(in.attributes), std::move(in.sub_templates));
        if (!request) return std::unexpected(session::unwrap_error_from(std::move(request.error()), "AES CBC"));
        return std::move(*request);
    };
    plan.refused = cipher_unwrap_refused;
    return plan;
}

UnwrapMechanismPlan aes_gcm_unwrap_plan(Bytes wrapped_key, codec::GcmIvArea iv, std::size_t tag_bytes,
                                        std::optional<Bytes> aad) {
    UnwrapMechanismPlan plan;
    plan.target = kAesGcmUnwrapTarget;
    plan.name = "AES GCM";
    plan.build = [wrapped = std::move(wrapped_key), iv, tag_bytes, aad = std::move(aad)](UnwrapCommandInput in)
        -> std::expected<marshaling::SecretHsmRequest, UnwrapError> {
        // The additional data goes on as an optional, so absent and empty are still distinct when
        // they reach the codec. Unlike CBC, this command takes the share users.
        auto request = codec::create_aes_gcm_unwrap_request(in.session_handle, wrapped, in.unwrapping_key, iv, aad,
                                                            tag_bytes, std::move(in.attributes),
                                                            std::move(in.sub_templates), std::move(in.share_users));
        if (!request) return std::unexpected(session::unwrap_error_from(std::move(request.error())));
        return std::move(*request);
    };
    plan.refused = gcm_unwrap_refused;
    return plan;
}

// Applies the tag rule of the GCM streams and restates its errors as unwrap errors: 96 bits give
// 12 bytes, a missing length gives TagLengthRequired, and every other refusal becomes
// TagLengthInvalid with the original text.
std::expected<std::size_t, UnwrapError> unwrap_tag_bytes(std::optional<std::uint64_t> bits) {
    auto checked = aes_gcm_tag_length_in_bytes(bits);
    if (checked) return *checked;
    if (checked.error().kind() == AesGcmSetupError::Kind::TagLengthRequired) {
        return std::unexpected(UnwrapError(UnwrapError::Kind::TagLengthRequired));
    }
    return std::unexpected(UnwrapError(UnwrapError::Kind::TagLengthInvalid, core::payload(checked.error().display())));
}

// A 16-byte IV, for example, reads "Invalid IV length 16, expect 12 bytes".
UnwrapError gcm_iv_length_refused(std::size_t length) {
    return UnwrapError(UnwrapError::Kind::InvalidIV,
                       core::payload(fmt::format("Invalid IV length {}, expect {} bytes", length, kAesGcmUnwrapIvLength)));
}

}  // namespace

std::expected<AesCbcUnwrapKeyBuilder, UnwrapTargetError> new_aes_cbc_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users) {
    // Refused before the session is used at all, so this answer does not depend on whether the
    // session still exists.
    if (share_users) {
        return std::unexpected(core::to_operation_error<UnwrapTargetError>(
            core::ProviderError(core::ProviderErrorKind::OperationNotImplemented)));
    }
    auto key = new_unwrap_key_builder(std::move(session), key_type, object_class, core::UnwrapMechanism::AesCbc,
                                      std::nullopt);
    if (!key) return std::unexpected(std::move(key.error()));
    return AesCbcUnwrapKeyBuilder{std::move(*key)};
}

std::expected<AesGcmUnwrapKeyBuilder, UnwrapTargetError> new_aes_gcm_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users) {
    auto key = new_unwrap_key_builder(std::move(session), key_type, object_class, core::UnwrapMechanism::AesGcm,
                                      std::move(share_users));
    if (!key) return std::unexpected(std::move(key.error()));
    return AesGcmUnwrapKeyBuilder{std::move(*key)};
}

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_aes_cbc_key(AesCbcUnwrapKeyBuilder builder,
                                                                       HsmKey unwrapping_key,
                                                                       std::vector<std::uint8_t> wrapped_key,
                                                                       codec::AesCbcIv iv, const DriverIo& io) {
    auto plan = aes_cbc_unwrap_plan(std::move(wrapped_key), iv);
    // The builder is a by-value parameter and lives in the coroutine frame, so its key stays valid
    // while this waits. The two empty arguments are the approval and the quorum steps.
    co_return co_await unwrap_to_new_key(builder.key, std::move(unwrapping_key), std::move(plan), std::nullopt,
                                         std::nullopt, io);
}

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_aes_gcm_key(
    AesGcmUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> wrapped_key,
    std::vector<std::uint8_t> iv, std::optional<std::uint64_t> tag_length_bits,
    std::optional<std::vector<std::uint8_t>> aad, std::optional<core::QuorumApproval> approval,
    std::optional<QuorumSteps> quorum, const DriverIo& io) {
    // The tag is checked ahead of the IV, so a call wrong in both reports the tag.
    auto tag_bytes = unwrap_tag_bytes(tag_length_bits);
    if (!tag_bytes) co_return std::unexpected(std::move(tag_bytes.error()));
    // This check also bounds the copy below, which writes as many bytes as the IV holds into a
    // fixed block.
    if (iv.size() != kAesGcmUnwrapIvLength) co_return std::unexpected(gcm_iv_length_refused(iv.size()));
    // The command carries the IV in a 16-byte block, zero after the 12 bytes.
    codec::GcmIvArea area{};
    std::copy(iv.begin(), iv.end(), area.begin());
    auto plan = aes_gcm_unwrap_plan(std::move(wrapped_key), area, *tag_bytes, std::move(aad));
    co_return co_await unwrap_to_new_key(builder.key, std::move(unwrapping_key), std::move(plan), std::move(approval),
                                         std::move(quorum), io);
}

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_aes_gcm_key_prepended_iv(
    AesGcmUnwrapKeyBuilder builder, HsmKey unwrapping_key, std::vector<std::uint8_t> iv_and_wrapped_key,
    std::optional<std::uint64_t> tag_length_bits, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<core::QuorumApproval> approval, std::optional<QuorumSteps> quorum, const DriverIo& io) {
    // Must come before the split, since an iterator 12 bytes into a shorter vector would be
    // invalid. It also precedes the tag check, so short data without a tag length reads as
    // DataInvalid.
    if (iv_and_wrapped_key.size() < kAesGcmUnwrapIvLength) {
        platform::log(platform::LogLevel::err, kAesGcmUnwrapTarget,
                      "Expect length of wrapped key data to be at least {} bytes", kAesGcmUnwrapIvLength);
        co_return std::unexpected(core::to_operation_error<UnwrapError>(core::DataError(core::DataErrorKind::DataInvalid)));
    }
    // With 60 bytes of input, bytes 0 to 11 become the IV and the other 48 the wrapped key with
    // its tag. With exactly 12, the wrapped part is empty and is still passed on.
    const auto split = iv_and_wrapped_key.begin() + static_cast<std::ptrdiff_t>(kAesGcmUnwrapIvLength);
    std::vector<std::uint8_t> iv(iv_and_wrapped_key.begin(), split);
    std::vector<std::uint8_t> wrapped(split, iv_and_wrapped_key.end());
    co_return co_await unwrap_aes_gcm_key(std::move(builder), std::move(unwrapping_key), std::move(wrapped),
                                          std::move(iv), tag_length_bits, std::move(aad), std::move(approval),
                                          std::move(quorum), io);
}

}  // namespace velmora::session
