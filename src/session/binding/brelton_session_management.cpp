// The session's management, import and certificate families: each hands itself and its
// arguments to the operation that exists for it.

#include "session/admin/admin_errors.hpp"
#include "session/admin/certificate_operations.hpp"
#include "session/admin/cluster_activation.hpp"
#include "session/admin/key_sharing.hpp"
#include "session/admin/masked_users.hpp"
#include "session/admin/mtls_trust_anchors.hpp"
#include "session/admin/policy_operations.hpp"
#include "session/admin/quorum_key_registration.hpp"
#include "session/admin/user_management.hpp"
#include "session/admin/user_modify.hpp"
#include "session/binding/brelton_session.hpp"
#include "session/binding/kept_session.hpp"
#include "session/mechanisms/wrap_derive/masked_object_extraction.hpp"
#include "session/mechanisms/wrap_derive/masked_object_insertion.hpp"
#include "session/quorum/quorum_approve.hpp"
#include "session/quorum/quorum_cluster.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/quorum/quorum_token_listing.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

using binding_detail::on_kept_session;
using core::OperationMode;
using core::QuorumApproval;

namespace {

// Made on the kept session, as the operations below.
SessionOperation<std::vector<ListedUser>, codec::ListError> list_users_on(BreltonSession& session) {
    auto listing = co_await list_users_on_connections(session.internal());
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    co_return std::move(listing->users);
}

}  // namespace

AesSetup<std::vector<std::uint8_t>, session::WrapKeyError> BreltonSession::wrap_key_aes_gcm_iv_prefixed(
    HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
    std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<QuorumApproval> first_approval, std::optional<QuorumApproval> second_approval) {
    return AesGcmOperations::wrap_key_aes_gcm_iv_prefixed(std::move(wrapping_key), std::move(key_to_wrap),
                                                          tag_length_bits, std::move(iv), std::move(aad),
                                                          std::move(first_approval), std::move(second_approval));
}

// ---------------------------------------------------------------- 6 audit log
SessionOperation<void, SetPolicyError> BreltonSession::set_audit_log_level(AuditLogLevel level,
                                                                           std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::set_audit_log_level, level, std::move(approval));
}
SessionOperation<std::optional<AuditLogLevel>, ListPoliciesError> BreltonSession::get_audit_log_level() {
    return on_kept_session(shared_from_this(), &session::get_audit_log_level);
}

// ---------------------------------------------------------------- 9 certificates
CertificateResult<CertificateHandle> BreltonSession::create_certificate(std::vector<core::Attribute> object_template) {
    return on_kept_session(shared_from_this(), &session::create_certificate, std::move(object_template));
}
CertificateResult<std::vector<CertificateHandle>> BreltonSession::find_certificates(
    std::vector<core::Attribute> object_template) {
    return on_kept_session(shared_from_this(), &session::find_certificates, std::move(object_template));
}
CertificateResult<void> BreltonSession::destroy_certificate(std::unique_ptr<core::ObjectHandle> handle) {
    return on_kept_session(shared_from_this(), &session::destroy_certificate, std::move(handle));
}
CertificateResult<std::vector<CertificateAttributeResult>> BreltonSession::get_certificate_attribute_values(
    std::shared_ptr<const core::ObjectHandle> handle, std::vector<core::AttributeKind> kinds) {
    return on_kept_session(shared_from_this(), &session::get_certificate_attribute_values, std::move(handle),
                           std::move(kinds));
}
CertificateResult<std::vector<codec::cert_store::AttributeValueEntry>>
BreltonSession::get_all_certificate_attribute_values(std::shared_ptr<const core::ObjectHandle> handle) {
    return on_kept_session(shared_from_this(), &session::get_all_certificate_attribute_values, std::move(handle));
}
CertificateResult<void> BreltonSession::set_certificate_attributes(std::shared_ptr<const core::ObjectHandle> handle,
                                                                   std::vector<core::Attribute> attributes) {
    return on_kept_session(shared_from_this(), &session::set_certificate_attributes, std::move(handle),
                           std::move(attributes));
}

// ---------------------------------------------------------------- 10 key objects
std::optional<SessionKeyHolder> BreltonSession::hold_key(const ProviderKey& key) {
    const auto* hsm_key = key_cast<HsmKey>(key);
    if (hsm_key == nullptr) return std::nullopt;
    return SessionKeyHolder{shared_from_this(), *hsm_key};
}

// ---------------------------------------------------------------- 21, 22, 30, 31 masked objects
SessionOperation<std::vector<std::uint8_t>, session::ExtractMaskedObjectError> BreltonSession::extract_masked_object(
    HsmKey key, bool skip_check) {
    return on_kept_session(shared_from_this(), &session::session_extract_masked_object, std::move(key), skip_check);
}
SessionOperation<MaskedUser, session::ExtractMaskedUserError> BreltonSession::extract_masked_user(std::string username,
                                                                                                  core::UserRole role) {
    return on_kept_session(shared_from_this(), &session::extract_masked_user, std::move(username), std::move(role));
}
SessionOperation<void, session::InsertMaskedKeyError> BreltonSession::insert_masked_object(
    std::vector<std::uint8_t> key_handle, std::vector<std::uint8_t> masked_object) {
    return on_kept_session(shared_from_this(), &session::session_insert_masked_object, std::move(key_handle),
                           std::move(masked_object));
}
SessionOperation<void, session::InsertMaskedUserError> BreltonSession::insert_masked_user(MaskedUser user) {
    return on_kept_session(shared_from_this(), &session::insert_masked_user, std::move(user));
}

// ---------------------------------------------------------------- 32 and 55 key templates
// Neither an import nor a derivation shares the new key with anybody.
#define VELMORA_SESSION_KEY_BUILDER(name, mode)                                                     \
    ProviderKeyBuilder BreltonSession::name() {                                                     \
        return new_attribute_template_builder(weak_from_this(), OperationMode::mode, std::nullopt); \
    }
VELMORA_SESSION_KEY_BUILDER(import_aes_key_builder, ImportAesKey)
VELMORA_SESSION_KEY_BUILDER(import_triple_des_key_builder, ImportTripleDesKey)
VELMORA_SESSION_KEY_BUILDER(import_generic_secret_key_builder, ImportGenericSecretKey)
VELMORA_SESSION_KEY_BUILDER(import_rsa_private_key_builder, ImportRsaPrivateKey)
VELMORA_SESSION_KEY_BUILDER(import_rsa_public_key_builder, ImportRsaPublicKey)
VELMORA_SESSION_KEY_BUILDER(import_ec_private_key_builder, ImportEcPrivateKey)
VELMORA_SESSION_KEY_BUILDER(import_ec_public_key_builder, ImportEcPublicKey)
VELMORA_SESSION_KEY_BUILDER(sp800_108_derive_aes_key_builder, DeriveAesKey)
VELMORA_SESSION_KEY_BUILDER(sp800_108_derive_generic_secret_key_builder, DeriveGenericSecretKey)
VELMORA_SESSION_KEY_BUILDER(sp800_108_derive_des3_key_builder, DeriveDes3Key)
#undef VELMORA_SESSION_KEY_BUILDER

// ---------------------------------------------------------------- 37 mTLS
SessionOperation<MtlsTrustAnchor, RegisterTrustAnchorError> BreltonSession::register_mtls_trust_anchor(
    std::string certificate, std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::register_mtls_trust_anchor, std::move(certificate),
                           std::move(approval));
}
SessionOperation<void, DeregisterTrustAnchorError> BreltonSession::deregister_mtls_trust_anchor(
    TrustAnchorInputData input, std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::deregister_mtls_trust_anchor, std::move(input),
                           std::move(approval));
}
SessionOperation<std::vector<MtlsTrustAnchor>, ListTrustAnchorsError> BreltonSession::list_mtls_trust_anchors() {
    return on_kept_session(shared_from_this(), &session::list_mtls_trust_anchors);
}
SessionOperation<PolicyState, ListPoliciesError> BreltonSession::get_mtls_enforcement(HsmPolicy policy) {
    return on_kept_session(shared_from_this(), &session::get_mtls_enforcement, policy);
}
SessionOperation<void, SetPolicyError> BreltonSession::set_mtls_enforcement(HsmPolicy policy,
                                                                            std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::set_mtls_enforcement, policy, std::move(approval));
}

// ---------------------------------------------------------------- 39 key sharing
SessionOperation<void, session::KeyShareError> BreltonSession::share_key(HsmKey key, std::string user_name,
                                                                          core::UserRole user_role,
                                                                          ShareOperation operation,
                                                                          std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::share_key, std::move(key), std::move(user_name), std::move(user_role), operation,
                        std::move(approval));
}

// ---------------------------------------------------------------- 40 quorum
SessionOperation<void, session::ModifyUserError> BreltonSession::register_quorum_public_key(
    std::string public_key_pem, QuorumKeyRegistration registration) {
    return on_kept_session(shared_from_this(), &session::register_public_key, std::move(public_key_pem), std::move(registration));
}
SessionOperation<std::vector<ClusterQuorumToken>, session::ListTokensError> BreltonSession::list_quorum_tokens() {
    return on_kept_session(shared_from_this(), &session::list_tokens);
}
SessionOperation<std::uint8_t, session::ListQuorumValuesError> BreltonSession::list_quorum_values(
    std::uint32_t service) {
    return on_kept_session(shared_from_this(), &session::list_quorum_values, service);
}
SessionOperation<void, session::SetQuorumValueError> BreltonSession::set_quorum_value(
    QuorumService service, std::uint8_t value, std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::set_quorum_value, service, value, std::move(approval));
}
SessionOperation<void, session::ApproveTokenError> BreltonSession::approve_quorum_token(QuorumApproval approval) {
    return on_kept_session(shared_from_this(), &session::approve_quorum_token, std::move(approval));
}
SessionOperation<secret_alloc::SecretVec, session::GenerateTokenError> BreltonSession::generate_quorum_token(
    QuorumService service, std::optional<HsmKey> key) {
    return on_kept_session(shared_from_this(), &session::generate_quorum_token, service, std::move(key));
}
SessionOperation<void, session::DeleteTokenError> BreltonSession::delete_quorum_token(
    std::optional<secret_alloc::SecretVec> token_data) {
    return on_kept_session(shared_from_this(), &session::delete_session_quorum_tokens, std::move(token_data));
}
SessionOperation<void, session::SetTokenTimeoutError> BreltonSession::set_quorum_token_timeout(
    std::chrono::nanoseconds timeout, bool for_first_timeout) {
    return on_kept_session(shared_from_this(), &session::set_timeout_quorum_token, timeout, for_first_timeout);
}
SessionOperation<codec::TokenTimeouts, session::ListTokenTimeoutsError> BreltonSession::list_quorum_token_timeouts() {
    return on_kept_session(shared_from_this(), &session::list_timeouts_quorum_token);
}

// ---------------------------------------------------------------- 54 policies
SessionOperation<void, SetPolicyError> BreltonSession::set_policy(HsmPolicy policy,
                                                                  std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::set_policy, policy, std::move(approval));
}
SessionOperation<PolicyState, ListPoliciesError> BreltonSession::get_policy(HsmPolicy policy) {
    return on_kept_session(shared_from_this(), &session::get_policy, policy);
}

// ---------------------------------------------------------------- 56 users
SessionOperation<void, session::CreateUserError> BreltonSession::create_user(std::string username,
                                                                              secret_alloc::SecretVec password,
                                                                              core::UserRole role,
                                                                              std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::create_user, std::move(username), std::move(password), std::move(role),
                                std::move(approval));
}
SessionOperation<void, session::ModifyUserError> BreltonSession::change_user_password(
    std::string username, secret_alloc::SecretVec new_password, core::UserRole role,
    std::optional<QuorumApproval> approval, std::optional<std::shared_ptr<MfaStrategy>> mfa,
    bool confirm_quorum_change) {
    return on_kept_session(shared_from_this(), &session::modify_user, std::move(username), std::move(new_password), std::move(role),
                                std::move(approval), std::move(mfa), confirm_quorum_change);
}
SessionOperation<void, session::DeleteUserError> BreltonSession::delete_user(std::string username,
                                                                              core::UserRole role,
                                                                              std::optional<QuorumApproval> approval) {
    return on_kept_session(shared_from_this(), &session::delete_user, std::move(username), std::move(role), std::move(approval));
}
SessionOperation<std::vector<ListedUser>, codec::ListError> BreltonSession::list_users() {
    return on_kept_session(shared_from_this(), &list_users_on);
}
SessionOperation<void, session::ActivateClusterError> BreltonSession::activate_cluster(
    secret_alloc::SecretVec new_password) {
    return on_kept_session(shared_from_this(), &session::activate_cluster, std::move(new_password));
}

}  // namespace velmora::session
