/*
 * Sets up an AES key unwrap in two steps: a builder is made for a permitted key type and object
 * class, then given to unwrap_aes_key with the wrapping key and the wrapped bytes. The padding
 * chosen in the first step travels inside the builder and decides the IV, the request encoder and
 * the name used in errors in the second. unwrap_aes_key settles the IV first, packs everything
 * that depends on the padding into a plan of callbacks, and hands that plan to unwrap_to_new_key.
 */
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"

#include <utility>

#include <fmt/format.h>

#include "codec/key_commands.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/unwrap_flow.hpp"
#include "session/mechanisms/wrap_derive/unwrap_request_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_mechanisms.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

// A value other than the two named ones reads as PKCS5, the same fallback the request switch in
// aes_unwrap_plan takes, so the name and the request agree. Keep the two switches in step when a
// padding is added.
std::string_view padding_text(codec::WrapMechanism padding) {
    switch (padding) {
        case codec::WrapMechanism::AesNoPad: return "AES No Padding";
        case codec::WrapMechanism::AesZeroPad: return "AES Zero Padding";
        default: break;
    }
    return "AES PKCS5 Padding";
}

// An accepted type goes with exactly one object class: Aes with SecretKey gives UnwrapAesKey,
// while Aes with PrivateKey gives nullopt. The caller turns nullopt into its error.
std::optional<core::OperationMode> unwrap_mode_of(core::KeyType key_type, core::ObjectClass object_class) {
    using K = core::KeyType;
    using C = core::ObjectClass;
    using M = core::OperationMode;
    switch (key_type) {
        case K::Aes: return object_class == C::SecretKey ? std::optional(M::UnwrapAesKey) : std::nullopt;
        case K::Des3: return object_class == C::SecretKey ? std::optional(M::UnwrapTripleDesKey) : std::nullopt;
        case K::GenericSecret: return object_class == C::SecretKey ? std::optional(M::UnwrapGenericSecretKey) : std::nullopt;
        case K::Ec: return object_class == C::PrivateKey ? std::optional(M::UnwrapEcPrivateKey) : std::nullopt;
        case K::Rsa: return object_class == C::PrivateKey ? std::optional(M::UnwrapRsaPrivateKey) : std::nullopt;
        // Has no unwrap mode, whichever object class comes with it.
        case K::MlDsa: break;
    }
    return std::nullopt;
}

// Takes the wrapped bytes by value so they can move into the build callback, which runs after this
// function has returned.
UnwrapMechanismPlan aes_unwrap_plan(codec::WrapMechanism padding, codec::KeyWrapIv iv, Bytes wrapped_key) {
    UnwrapMechanismPlan plan;
    plan.target = kAesUnwrapTarget;
    plan.name = padding_text(padding);
    // The capture reads plan.name, so the name must be set before this line. The wrapped bytes are
    // passed on without being moved out of the callback, while the attributes, sub-templates and
    // share users of `in` are consumed by the call.
    plan.build = [padding, iv, name = plan.name, wrapped = std::move(wrapped_key)](UnwrapCommandInput in)
        -> std::expected<marshaling::SecretHsmRequest, UnwrapError> {
        // This error only gives the variable a starting value; each branch of the switch, the
        // default included, assigns over it before it is read.
        std::expected<marshaling::SecretHsmRequest, codec::UnwrapKeyRequestError> request = std::unexpected(
            codec::UnwrapKeyRequestError(codec::UnwrapKeyRequestErrorKind::Internal, core::payload(std::string("unused"))));
        switch (padding) {
            case codec::WrapMechanism::AesNoPad:
                request = codec::create_aes_no_pad_unwrap_request(in.session_handle, wrapped, in.unwrapping_key, iv,
                                                                  std::move(in.attributes), std::move(in.sub_templates),
                                                                  std::move(in.share_users));
                break;
            case codec::WrapMechanism::AesZeroPad:
                request = codec::create_aes_zero_pad_unwrap_request(in.session_handle, wrapped, in.unwrapping_key, iv,
                                                                    std::move(in.attributes),
                                                                    std::move(in.sub_templates), std::move(in.share_users));
                break;
            default:
                request = codec::create_aes_pkcs_pad_unwrap_request(in.session_handle, wrapped, in.unwrapping_key, iv,
                                                                    std::move(in.attributes),
                                                                    std::move(in.sub_templates), std::move(in.share_users));
                break;
        }
        // A request the codec refuses never reaches the HSM; its error is reported under the
        // padding's name.
        if (!request) return std::unexpected(session::unwrap_error_from(std::move(request.error()), name));
        return std::move(*request);
    };
    // Answers from the firmware take this path, apart from the codec errors handled in build.
    plan.refused = [](core::FirmwareError e) { return session::aes_unwrap_error_from_firmware_error(std::move(e)); };
    return plan;
}

// The member's IV rule.
std::expected<codec::KeyWrapIv, UnwrapError> aes_unwrap_iv(codec::WrapMechanism padding,
                                                           std::optional<codec::KeyWrapIv> iv) {
    switch (padding) {
        case codec::WrapMechanism::AesNoPad:
            // An explicit IV equal to the default is accepted and has the same effect as passing
            // none; one differing byte is enough for InvalidIV.
            if (iv && *iv != kKeyWrapDefaultIv) {
                return std::unexpected(UnwrapError(
                    UnwrapError::Kind::InvalidIV,
                    core::payload(fmt::format("IV should only be NULL or [{}] for AES No Padding",
                                              fmt::join(kKeyWrapDefaultIv, ", ")))));
            }
            return kKeyWrapDefaultIv;
        case codec::WrapMechanism::AesZeroPad: return kZeroWrapIv;
        default: break;
    }
    // PKCS padding is what remains here, and it takes the caller's IV unchanged. Only when none
    // was given does the default apply, with a trace line to show it.
    if (iv) return *iv;
    platform::log(LogLevel::trace, kUnwrapBuilderTarget, "No IV is provided, using default IV [{}]",
                  fmt::join(kKeyWrapDefaultIv, ", "));
    return kKeyWrapDefaultIv;
}

}  // namespace

std::expected<ProviderKeyBuilder, session::UnwrapTargetError> new_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    core::UnwrapMechanism mechanism, std::optional<std::vector<std::string>> share_users) {
    const auto mode = unwrap_mode_of(key_type, object_class);
    // The pair is checked before the session is passed on, so an unsupported pair fails without
    // the weak pointer being looked at. The mechanism serves only to complete this error.
    if (!mode) {
        return std::unexpected(session::UnwrapTargetError(session::UnwrapTargetErrorKind::KeyTypeObjectClassNotSupported,
                                                           core::payload(key_type, object_class, mechanism)));
    }
    return new_attribute_template_builder(std::move(session), *mode, std::move(share_users));
}

std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> new_aes_unwrap_key_builder(
    std::weak_ptr<SessionState> session, codec::WrapMechanism padding, core::KeyType key_type,
    core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    // The mechanism for a possible error is looked up from the padding, so the caller doesn't have
    // to supply it.
    auto key = new_unwrap_key_builder(std::move(session), key_type, object_class, wrap_mechanism_row(padding).type,
                                      std::move(share_users));
    if (!key) return std::unexpected(std::move(key.error()));
    // The padding is stored beside the key builder, so the later unwrap can't be run with a
    // different one.
    return AesUnwrapKeyBuilder{std::move(*key), padding};
}

// The arguments taken by value live in the coroutine frame, but `io` is a reference and must
// outlive the awaited call.
asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_aes_key(AesUnwrapKeyBuilder builder,
                                                                   HsmKey wrapping_key,
                                                                   std::vector<std::uint8_t> wrapped_key,
                                                                   std::optional<codec::KeyWrapIv> iv,
                                                                   std::optional<core::QuorumApproval> approval,
                                                                   std::optional<QuorumSteps> quorum,
                                                                   const DriverIo& io) {
    // Settled before the approval, the quorum steps or the wrapping key are used, so a refused IV
    // ends the call with nothing sent.
    auto chosen_iv = aes_unwrap_iv(builder.padding, iv);
    if (!chosen_iv) co_return std::unexpected(std::move(chosen_iv.error()));
    auto plan = aes_unwrap_plan(builder.padding, *chosen_iv, std::move(wrapped_key));
    // Awaited here rather than returned as an awaitable, which keeps the builder alive in this
    // frame while the flow runs.
    co_return co_await unwrap_to_new_key(builder.key, std::move(wrapping_key), std::move(plan), std::move(approval),
                                         std::move(quorum), io);
}

}  // namespace velmora::session
