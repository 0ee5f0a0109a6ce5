/*
 * Creates the RSA wrap contexts and unwrap builders and runs the three RSA unwraps: PKCS#1 v1.5,
 * OAEP and RSA-AES. A caller first obtains a builder for the mechanism, which may refuse the key
 * type or object class, and then passes it to the matching unwrap function. That function
 * validates its parameters, packs the mechanism's differences into an UnwrapMechanismPlan and
 * leaves the rest to unwrap_to_new_key. The plan supplies two callbacks, one that builds the
 * request and one that reads the firmware's refusal. Wrapping checks the same hash and AES size
 * rules when the context is created.
 */
#include "session/mechanisms/wrap_derive/rsa_wrap_unwrap.hpp"

#include <utility>

#include "codec/wrap_commands.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap_conversions.hpp"
#include "session/mechanisms/wrap_derive/unwrap_flow.hpp"
#include "session/mechanisms/wrap_derive/unwrap_request_conversions.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key.hpp"
#include "session/mechanisms/wrap_derive/wrap_mechanisms.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

// The payload names the whole refused combination, so the message can tell which key type and
// class were asked of which mechanism.
UnwrapTargetError rsa_unwrap_refused(core::KeyType key_type, core::ObjectClass object_class,
                                     core::UnwrapMechanism mechanism) {
    return UnwrapTargetError(session::UnwrapTargetErrorKind::KeyTypeObjectClassNotSupported,
                             core::payload(key_type, object_class, mechanism));
}

// Carries the mechanism twice: as the value given to new_unwrap_key_builder, and as the template
// argument of the returned type. A builder made for one mechanism then does not fit the unwrap
// function of another, and the compiler rejects the mix-up.
template <core::UnwrapMechanism M>
std::expected<MechanismUnwrapKeyBuilder<M>, UnwrapTargetError> rsa_builder_of(std::weak_ptr<SessionState> session,
                                                                              core::KeyType key_type,
                                                                              core::ObjectClass object_class,
                                                                              ShareUserNames share_users) {
    auto key = new_unwrap_key_builder(std::move(session), key_type, object_class, M, std::move(share_users));
    if (!key) return std::unexpected(std::move(key.error()));
    return MechanismUnwrapKeyBuilder<M>{std::move(*key)};
}

// The mask generation hash must equal the digest. Later steps receive only the digest, so a
// different MGF hash let through here would be dropped without notice. SHA-1 for the MGF with
// SHA-256 as digest is refused, and the payload lists the MGF hash first, as the message expects.
std::optional<WrapKeyContextError> rsa_oaep_mgf_refusal(core::HashAlgorithm hash, core::HashAlgorithm mgf) {
    if (mgf == hash) return std::nullopt;
    return WrapKeyContextError(session::WrapKeyContextErrorKind::UnsupportedMaskGenerationFunctionForDigest,
                               core::payload(mgf, hash));
}

// The unwrap side's counterpart of the refusal above, with the same payload order but another
// error type. It does not compare anything: the caller has already found the mismatch.
UnwrapError rsa_unwrap_mgf_mismatch(core::HashAlgorithm mgf, core::HashAlgorithm hash) {
    return UnwrapError(session::UnwrapErrorKind::UnsupportedMaskGenerationFunctionForDigest, core::payload(mgf, hash));
}

using RequestResult = std::expected<marshaling::SecretHsmRequest, codec::UnwrapKeyRequestError>;

// Collects what is particular to PKCS#1 v1.5. No hash is taken, unlike in the two plans below,
// because this padding has no digest parameter.
UnwrapMechanismPlan rsa_pkcs_unwrap_plan(Bytes wrapped_key) {
    UnwrapMechanismPlan plan;
    plan.target = kRsaPkcsUnwrapTarget;
    plan.name = "RSA PKCS";
    plan.key_called_unwrapping = true;
    // The closure owns the wrapped key, since the plan outlives this function. The lambda is not
    // mutable, so building a request reads those bytes without using them up; the attributes,
    // sub-templates and share users are moved out of the input, which serves one build only.
    plan.build = [wrapped = std::move(wrapped_key)](UnwrapCommandInput in)
        -> std::expected<marshaling::SecretHsmRequest, UnwrapError> {
        RequestResult request = codec::create_rsa_pkcs_unwrap_request(in.session_handle, wrapped, in.unwrapping_key,
                                                                      std::move(in.attributes),
                                                                      std::move(in.sub_templates), std::move(in.share_users));
        // A request that could not be encoded never reaches the HSM; its error is converted here
        // with the mechanism's name, apart from the firmware refusals handled by plan.refused.
        if (!request) return std::unexpected(session::unwrap_error_from(std::move(request.error()), "RSA PKCS"));
        return std::move(*request);
    };
    // Must stay the PKCS#1 v1.5 reading: it gives refusals the blob may have caused a single
    // answer, which the readings used by the other two plans do not promise.
    plan.refused = [](core::FirmwareError e) { return session::rsa_pkcs_unwrap_error_from_firmware_error(e); };
    return plan;
}

UnwrapMechanismPlan rsa_aes_unwrap_plan(Bytes wrapped_key, core::HashAlgorithm hash) {
    UnwrapMechanismPlan plan;
    plan.target = kRsaAesUnwrapTarget;
    plan.name = "RSA AES";
    // The hash is converted to the codec's digest once, when the plan is made, and the closure
    // keeps the result beside the wrapped key.
    plan.build = [wrapped = std::move(wrapped_key), digest = digest_of(hash)](UnwrapCommandInput in)
        -> std::expected<marshaling::SecretHsmRequest, UnwrapError> {
        RequestResult request = codec::create_rsa_aes_unwrap_request(in.session_handle, wrapped, in.unwrapping_key, digest,
                                                                     std::move(in.attributes), std::move(in.sub_templates),
                                                                     std::move(in.share_users));
        if (!request) return std::unexpected(session::unwrap_error_from(std::move(request.error()), "RSA AES"));
        return std::move(*request);
    };
    // RSA-AES refusals are read by the AES unwrap's conversion, not by either of the RSA ones.
    plan.refused = [](core::FirmwareError e) { return session::aes_unwrap_error_from_firmware_error(std::move(e)); };
    return plan;
}

UnwrapMechanismPlan rsa_oaep_unwrap_plan(Bytes wrapped_key, core::HashAlgorithm hash) {
    UnwrapMechanismPlan plan;
    plan.target = kRsaOaepUnwrapTarget;
    plan.name = "RSA PKCS OAEP";
    // Only one digest goes into the request, which is why unwrap_rsa_oaep_key must have checked
    // that the MGF hash equals it before making this plan.
    plan.build = [wrapped = std::move(wrapped_key), digest = digest_of(hash)](UnwrapCommandInput in)
        -> std::expected<marshaling::SecretHsmRequest, UnwrapError> {
        RequestResult request = codec::create_rsa_oaep_unwrap_request(in.session_handle, wrapped, in.unwrapping_key,
                                                                      digest, std::move(in.attributes),
                                                                      std::move(in.sub_templates), std::move(in.share_users));
        if (!request) return std::unexpected(session::unwrap_error_from(std::move(request.error()), "RSA PKCS OAEP"));
        return std::move(*request);
    };
    // The error is moved through, as the OAEP reading takes it by value and may keep it inside its
    // result.
    plan.refused = [](core::FirmwareError e) { return session::rsa_oaep_unwrap_error_from_firmware_error(std::move(e)); };
    return plan;
}

}  // namespace

// Returns the context itself and not a result type: there are no parameters to refuse. The nullopt
// stands in the place where the other two contexts pass their hash.
std::unique_ptr<WrapKeyContext> create_rsa_pkcs_wrap_key_context(std::weak_ptr<SessionState> session) {
    return make_rsa_wrap_context(std::move(session), codec::WrapMechanism::RsaPkcs, std::nullopt);
}

WrapContextResult create_rsa_oaep_wrap_key_context(std::weak_ptr<SessionState> session, core::HashAlgorithm hash,
                                                   core::HashAlgorithm mgf) {
    if (auto refused = rsa_oaep_mgf_refusal(hash, mgf)) return std::unexpected(std::move(*refused));
    // Only the hash travels on. The test above has shown the MGF hash to be the same, so nothing
    // is lost.
    return make_rsa_wrap_context(std::move(session), codec::WrapMechanism::RsaOaep, hash);
}

WrapContextResult create_rsa_aes_wrap_key_context(std::weak_ptr<SessionState> session, core::HashAlgorithm hash,
                                                  core::HashAlgorithm mgf, std::uint64_t aes_key_bits) {
    // One AES key size is accepted, the same constant the unwrap side tests, so a context cannot
    // be created for a size that unwrap_rsa_aes_key would turn away. The payload gives the
    // expected size first and the given one second, in the order of the message.
    if (aes_key_bits != kRsaAesUnwrapKeyBits) {
        return std::unexpected(WrapKeyContextError(session::WrapKeyContextErrorKind::InvalidAesKeySize,
                                                   core::payload(kRsaAesUnwrapKeyBits, aes_key_bits)));
    }
    // Comes after the size test, so when both parameters are wrong the caller hears about the AES
    // key size.
    if (auto refused = rsa_oaep_mgf_refusal(hash, mgf)) return std::unexpected(std::move(*refused));
    return make_rsa_wrap_context(std::move(session), codec::WrapMechanism::RsaAes, hash);
}

std::expected<RsaPkcsUnwrapKeyBuilder, UnwrapTargetError> new_rsa_pkcs_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users) {
    // The HSM's PKCS#1 v1.5 unwrap makes secret keys only.
    if (object_class != core::ObjectClass::SecretKey) {
        // Refused before the session is touched, so this answer does not depend on the session
        // still being alive.
        return std::unexpected(rsa_unwrap_refused(key_type, object_class, core::UnwrapMechanism::RsaPkcs));
    }
    return rsa_builder_of<core::UnwrapMechanism::RsaPkcs>(std::move(session), key_type, object_class,
                                                          std::move(share_users));
}

std::expected<RsaAesUnwrapKeyBuilder, UnwrapTargetError> new_rsa_aes_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users) {
    // No restriction is added for this mechanism; whatever new_unwrap_key_builder accepts for the
    // key type and class is accepted here.
    return rsa_builder_of<core::UnwrapMechanism::RsaAes>(std::move(session), key_type, object_class,
                                                         std::move(share_users));
}

std::expected<RsaOaepUnwrapKeyBuilder, UnwrapTargetError> new_rsa_oaep_unwrap_key_builder(
    std::weak_ptr<SessionState> session, core::KeyType key_type, core::ObjectClass object_class,
    ShareUserNames share_users) {
    // An RSA private key does not fit in one OAEP block.
    if (key_type == core::KeyType::Rsa) {
        // The key type alone decides, whatever the object class. RSA keys can be asked for through
        // the RSA-AES builder, which has no such test.
        return std::unexpected(rsa_unwrap_refused(key_type, object_class, core::UnwrapMechanism::RsaOaep));
    }
    return rsa_builder_of<core::UnwrapMechanism::RsaOaep>(std::move(session), key_type, object_class,
                                                          std::move(share_users));
}

// The builder is taken by value and so stays in the coroutine frame while unwrap_to_new_key works
// on builder.key. The io argument is a reference that is not copied into the frame: the caller
// must keep it alive until the awaited result arrives.
asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_rsa_pkcs_key(RsaPkcsUnwrapKeyBuilder builder,
                                                                        HsmKey unwrapping_key,
                                                                        std::vector<std::uint8_t> wrapped_key,
                                                                        std::optional<core::QuorumApproval> approval,
                                                                        std::optional<QuorumSteps> quorum,
                                                                        const DriverIo& io) {
    // There is nothing to validate for this mechanism, so the plan is made at once. It takes over
    // the wrapped bytes, and wrapped_key must not be read afterwards.
    auto plan = rsa_pkcs_unwrap_plan(std::move(wrapped_key));
    co_return co_await unwrap_to_new_key(builder.key, std::move(unwrapping_key), std::move(plan), std::move(approval),
                                         std::move(quorum), io);
}

// Both parameter tests run before the plan is made, so a bad size or hash pair is refused without
// any request being built or sent. The size is tested first and wins when both are wrong.
asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_rsa_aes_key(RsaAesUnwrapKeyBuilder builder,
                                                                       HsmKey unwrapping_key,
                                                                       std::vector<std::uint8_t> wrapped_key,
                                                                       RsaAesParameters parameters,
                                                                       std::optional<core::QuorumApproval> approval,
                                                                       std::optional<QuorumSteps> quorum,
                                                                       const DriverIo& io) {
    if (parameters.aes_key_size_bits != kRsaAesUnwrapKeyBits) {
        co_return std::unexpected(UnwrapError(session::UnwrapErrorKind::InvalidAesKeySize,
                                              core::payload(parameters.aes_key_size_bits, kRsaAesUnwrapKeyBits)));
    }
    platform::log(LogLevel::trace, kRsaAesUnwrapTarget, "AES key size in bits is {}", parameters.aes_key_size_bits);
    // After this line the two hashes are equal, and the plan below can be given parameters.hash
    // alone.
    if (parameters.mgf != parameters.hash) co_return std::unexpected(rsa_unwrap_mgf_mismatch(parameters.mgf, parameters.hash));
    platform::log(LogLevel::trace, kRsaAesUnwrapTarget, "Successfully validated RSA PKCS OAEP parameters");
    auto plan = rsa_aes_unwrap_plan(std::move(wrapped_key), parameters.hash);
    co_return co_await unwrap_to_new_key(builder.key, std::move(unwrapping_key), std::move(plan), std::move(approval),
                                         std::move(quorum), io);
}

asio::awaitable<std::expected<HsmKey, UnwrapError>> unwrap_rsa_oaep_key(RsaOaepUnwrapKeyBuilder builder,
                                                                        HsmKey unwrapping_key,
                                                                        std::vector<std::uint8_t> wrapped_key,
                                                                        core::HashAlgorithm hash,
                                                                        core::HashAlgorithm mgf,
                                                                        std::optional<core::QuorumApproval> approval,
                                                                        std::optional<QuorumSteps> quorum,
                                                                        const DriverIo& io) {
    // Tested before the wrapped key is moved into the plan and before any exchange with the HSM;
    // on a mismatch the approval and quorum steps are left unused too.
    if (mgf != hash) co_return std::unexpected(rsa_unwrap_mgf_mismatch(mgf, hash));
    platform::log(LogLevel::trace, kRsaOaepUnwrapTarget, "Successfully validated RSA PKCS OAEP parameters");
    auto plan = rsa_oaep_unwrap_plan(std::move(wrapped_key), hash);
    // Approval and quorum pass through unread, as in the other two unwraps: this code neither
    // tests their presence nor how they fit together.
    co_return co_await unwrap_to_new_key(builder.key, std::move(unwrapping_key), std::move(plan), std::move(approval),
                                         std::move(quorum), io);
}

}  // namespace velmora::session
