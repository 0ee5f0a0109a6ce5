#pragma once
// The session's management families and the families of key import, object search and
// unwrapping, in their places of the operation order (see session/provider_session.hpp).
// The operations answer what the functions of the named headers answer. Types whose
// headers need the session object are only declared here: a caller includes the header
// named beside the operation.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/cert_store_conversions.hpp"
#include "codec/cert_store_operations.hpp"
#include "codec/policy_commands.hpp"
#include "codec/policy_errors.hpp"
#include "codec/quorum_commands.hpp"
#include "core/attribute.hpp"
#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/admin/certificate_operations.hpp"
#include "session/admin/key_share.hpp"
#include "session/admin/mtls_trust_anchors.hpp"
#include "session/admin/policy_operations.hpp"
#include "session/keys/key_errors.hpp"
#include "session/mechanisms/wrap_derive/masked_object_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/quorum/quorum_token_errors.hpp"
#include "session/records/certificate_policy_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/login_user_errors.hpp"
#include "session/records/provider_key.hpp"
#include "session/records/share_users.hpp"

namespace velmora::session {

class ProviderSession;
struct MaskedUser;              // session/masked_users.hpp
struct QuorumKeyRegistration;   // session/quorum_key_registration.hpp
struct ClusterQuorumToken;      // session/quorum_token_listing.hpp
class MfaStrategy;              // session/user_modify.hpp
enum class QuorumService : std::uint8_t;  // session/quorum_cluster.hpp

template <class T, class E>
using SessionOperation = boost::asio::awaitable<std::expected<T, E>>;

// 6: the audit log level is the HSMs' cryptographic logging policy.
class AuditLogOperations {
public:
    virtual ~AuditLogOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, SetPolicyError> set_audit_log_level(
        AuditLogLevel level, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual SessionOperation<std::optional<AuditLogLevel>, ListPoliciesError> get_audit_log_level() = 0;
};

// 9: the certificates stored on the HSMs (session/certificate_operations.hpp).
class CertificateStoreOperations {
public:
    virtual ~CertificateStoreOperations() = default;
    [[nodiscard]] virtual CertificateResult<CertificateHandle> create_certificate(
        std::vector<core::Attribute> object_template) = 0;
    [[nodiscard]] virtual CertificateResult<std::vector<CertificateHandle>> find_certificates(
        std::vector<core::Attribute> object_template) = 0;
    // Not offered: always Provider(OperationNotImplemented("Find Certificates")), nothing sent.
    [[nodiscard]] virtual CertificateResult<std::vector<CertificateHandle>> find_certificates_paged(
        std::vector<core::Attribute> object_template, std::size_t max_items, std::size_t page);
    [[nodiscard]] virtual CertificateResult<void> destroy_certificate(std::unique_ptr<core::ObjectHandle> handle) = 0;
    [[nodiscard]] virtual CertificateResult<std::vector<CertificateAttributeResult>> get_certificate_attribute_values(
        std::shared_ptr<const core::ObjectHandle> handle, std::vector<core::AttributeKind> kinds) = 0;
    [[nodiscard]] virtual CertificateResult<std::vector<codec::cert_store::AttributeValueEntry>>
    get_all_certificate_attribute_values(std::shared_ptr<const core::ObjectHandle> handle) = 0;
    [[nodiscard]] virtual CertificateResult<void> set_certificate_attributes(
        std::shared_ptr<const core::ObjectHandle> handle, std::vector<core::Attribute> attributes) = 0;
};

// A key of this provider together with the session that serves it.
struct SessionKeyHolder {
    std::shared_ptr<ProviderSession> session;
    HsmKey key;
};

// 10
class KeyObjectOperations {
public:
    virtual ~KeyObjectOperations() = default;
    // Nothing for a key object that is not a key on the HSMs.
    [[nodiscard]] virtual std::optional<SessionKeyHolder> hold_key(const ProviderKey& key) = 0;
};

// 14: DUKPT initial keys are not offered; both always fail with
// Provider(OperationNotImplemented), whatever they are given.
class Des3DukptOperations {
public:
    virtual ~Des3DukptOperations() = default;
    [[nodiscard]] virtual SessionOperation<HsmKey, session::KeyCreationError> des3_cbc_dukpt_ipek(
        std::size_t bdk_handle, std::size_t ipek_template, std::array<std::uint8_t, 8> iv, std::uint8_t ksn_length,
        std::array<std::uint8_t, 10> ksn, std::uint8_t variant);
    [[nodiscard]] virtual SessionOperation<HsmKey, session::KeyCreationError> des3_ecb_dukpt_ipek(
        std::size_t bdk_handle, std::size_t ipek_template, std::uint8_t ksn_length, std::array<std::uint8_t, 10> ksn,
        std::uint8_t variant);
};

// 21 (session/masked_object_extraction.hpp)
class ExtractMaskedObjectOperations {
public:
    virtual ~ExtractMaskedObjectOperations() = default;
    [[nodiscard]] virtual SessionOperation<std::vector<std::uint8_t>, session::ExtractMaskedObjectError>
    extract_masked_object(HsmKey key, bool skip_check) = 0;
};

// 22 (session/masked_users.hpp)
class ExtractMaskedUserOperations {
public:
    virtual ~ExtractMaskedUserOperations() = default;
    [[nodiscard]] virtual SessionOperation<MaskedUser, session::ExtractMaskedUserError> extract_masked_user(
        std::string username, core::UserRole role) = 0;
};

struct FoundObjects {
    std::vector<HsmKey> keys;
    std::vector<CertificateHandle> certificates;
};

// 24
class ObjectFindOperations {
public:
    virtual ~ObjectFindOperations() = default;
    // The key search, then the certificate search, with the same template. A search that
    // is not implemented finds nothing; both not implemented:
    // Provider(OperationNotImplemented("Find Objects")).
    [[nodiscard]] virtual SessionOperation<FoundObjects, session::KeyReferenceError> find_objects(
        std::vector<core::Attribute> object_template) = 0;
};

// What a certificate signing request would be made of.
struct CsrRequest {
    std::optional<HsmKey> key;
    std::vector<core::Attribute> subject;
};

// 26: not offered; always Provider(OperationNotImplemented("Generate CSR")).
class GenerateCsrOperations {
public:
    virtual ~GenerateCsrOperations() = default;
    [[nodiscard]] virtual SessionOperation<std::vector<std::uint8_t>, CertificateStoreError> generate_csr(
        CsrRequest request);
};

// 30 (session/masked_object_insertion.hpp)
class InsertMaskedObjectOperations {
public:
    virtual ~InsertMaskedObjectOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, session::InsertMaskedKeyError> insert_masked_object(
        std::vector<std::uint8_t> key_handle, std::vector<std::uint8_t> masked_object) = 0;
};

// 31 (session/masked_users.hpp)
class InsertMaskedUserOperations {
public:
    virtual ~InsertMaskedUserOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, session::InsertMaskedUserError> insert_masked_user(MaskedUser user) = 0;
};

// 32: the import builders (their create step is session::import_key of key_import.hpp).
class KeyImportOperations {
public:
    virtual ~KeyImportOperations() = default;
    // The builder chosen by the template's ObjectClass and KeyType, given every attribute
    // of the template in order, then its create step. No ObjectClass or no KeyType:
    // Attribute(IncompleteTemplate); a pair that cannot be imported:
    // Attribute(InvalidTemplate); a refused attribute: the builder's refusal.
    [[nodiscard]] virtual SessionOperation<HsmKey, session::KeyCreationError> import_key(
        std::vector<core::Attribute> object_template) = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_aes_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_triple_des_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_generic_secret_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_rsa_private_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_rsa_public_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_ec_private_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder import_ec_public_key_builder() = 0;
};

// What import_object did: the key import's outcome, the certificate creation's outcome,
// or nothing for a template without ObjectClass.
struct ImportedKey {
    std::expected<HsmKey, session::KeyCreationError> outcome;
};
struct ImportedCertificate {
    std::expected<CertificateHandle, CertificateStoreError> outcome;
};
struct NoObjectClass {};
using ImportedObject = std::variant<ImportedKey, ImportedCertificate, NoObjectClass>;

// 33
class ObjectImportOperations {
public:
    virtual ~ObjectImportOperations() = default;
    // A Certificate class is created in the certificate store, any other class imported.
    [[nodiscard]] virtual boost::asio::awaitable<ImportedObject> import_object(
        std::vector<core::Attribute> object_template) = 0;
};

// 37 (session/mtls_trust_anchors.hpp and session/policy_operations.hpp)
class MtlsOperations {
public:
    virtual ~MtlsOperations() = default;
    [[nodiscard]] virtual SessionOperation<MtlsTrustAnchor, RegisterTrustAnchorError> register_mtls_trust_anchor(
        std::string certificate, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual SessionOperation<void, DeregisterTrustAnchorError> deregister_mtls_trust_anchor(
        TrustAnchorInputData input, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual SessionOperation<std::vector<MtlsTrustAnchor>, ListTrustAnchorsError>
    list_mtls_trust_anchors() = 0;
    [[nodiscard]] virtual SessionOperation<PolicyState, ListPoliciesError> get_mtls_enforcement(HsmPolicy policy) = 0;
    [[nodiscard]] virtual SessionOperation<void, SetPolicyError> set_mtls_enforcement(
        HsmPolicy policy, std::optional<core::QuorumApproval> approval) = 0;
};

// 39 (session/key_sharing.hpp)
class KeyShareOperations {
public:
    virtual ~KeyShareOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, session::KeyShareError> share_key(
        HsmKey key, std::string user_name, core::UserRole user_role, ShareOperation operation,
        std::optional<core::QuorumApproval> approval) = 0;
};

// 40 (session/quorum_key_registration.hpp, quorum_token_listing.hpp, quorum_cluster.hpp,
// quorum_approve.hpp, quorum_steps.hpp)
class QuorumOperations {
public:
    virtual ~QuorumOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, session::ModifyUserError> register_quorum_public_key(
        std::string public_key_pem, QuorumKeyRegistration registration) = 0;
    [[nodiscard]] virtual SessionOperation<std::vector<ClusterQuorumToken>, session::ListTokensError>
    list_quorum_tokens() = 0;
    // `service` by its wire number.
    [[nodiscard]] virtual SessionOperation<std::uint8_t, session::ListQuorumValuesError> list_quorum_values(
        std::uint32_t service) = 0;
    [[nodiscard]] virtual SessionOperation<void, session::SetQuorumValueError> set_quorum_value(
        QuorumService service, std::uint8_t value, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual SessionOperation<void, session::ApproveTokenError> approve_quorum_token(
        core::QuorumApproval approval) = 0;
    [[nodiscard]] virtual SessionOperation<secret_alloc::SecretVec, session::GenerateTokenError>
    generate_quorum_token(QuorumService service, std::optional<HsmKey> key) = 0;
    // Each HSM's own token of `token_data` is deleted on it.
    [[nodiscard]] virtual SessionOperation<void, session::DeleteTokenError> delete_quorum_token(
        std::optional<secret_alloc::SecretVec> token_data) = 0;
    [[nodiscard]] virtual SessionOperation<void, session::SetTokenTimeoutError> set_quorum_token_timeout(
        std::chrono::nanoseconds timeout, bool for_first_timeout) = 0;
    [[nodiscard]] virtual SessionOperation<codec::TokenTimeouts, session::ListTokenTimeoutsError>
    list_quorum_token_timeouts() = 0;
};

// 54 (session/policy_operations.hpp)
class PolicyOperations {
public:
    virtual ~PolicyOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, SetPolicyError> set_policy(
        HsmPolicy policy, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual SessionOperation<PolicyState, ListPoliciesError> get_policy(HsmPolicy policy) = 0;
    // Not offered; always Provider(OperationNotImplemented("List Policy")).
    [[nodiscard]] virtual SessionOperation<std::vector<PolicyState>, ListPoliciesError> list_policy();
};

// 55: the derived-key templates of SP 800-108 (the derivation is session::sp800_108_derive_key).
class Sp800108DeriveOperations {
public:
    virtual ~Sp800108DeriveOperations() = default;
    [[nodiscard]] virtual ProviderKeyBuilder sp800_108_derive_aes_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder sp800_108_derive_generic_secret_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder sp800_108_derive_des3_key_builder() = 0;
};

// 56 (session/user_management.hpp, user_modify.hpp, share_users.hpp, cluster_activation.hpp)
class UserManagementOperations {
public:
    virtual ~UserManagementOperations() = default;
    [[nodiscard]] virtual SessionOperation<void, session::CreateUserError> create_user(
        std::string username, secret_alloc::SecretVec password, core::UserRole role,
        std::optional<core::QuorumApproval> approval) = 0;
    // `mfa` absent: the second factor is left alone (see session::modify_user).
    [[nodiscard]] virtual SessionOperation<void, session::ModifyUserError> change_user_password(
        std::string username, secret_alloc::SecretVec new_password, core::UserRole role,
        std::optional<core::QuorumApproval> approval, std::optional<std::shared_ptr<MfaStrategy>> mfa,
        bool confirm_quorum_change) = 0;
    [[nodiscard]] virtual SessionOperation<void, session::DeleteUserError> delete_user(
        std::string username, core::UserRole role, std::optional<core::QuorumApproval> approval) = 0;
    // Every user of the cluster, as the HSMs list them together.
    [[nodiscard]] virtual SessionOperation<std::vector<ListedUser>, codec::ListError> list_users() = 0;
    [[nodiscard]] virtual SessionOperation<void, session::ActivateClusterError> activate_cluster(
        secret_alloc::SecretVec new_password) = 0;
};

// The wrapping scheme of unwrap_key with what its unwrap takes besides the wrapped bytes.
namespace unwrap_key_mechanism {
struct AesZeroPad {};
struct AesPkcsPad {
    std::optional<std::vector<std::uint8_t>> iv;  // 8 bytes when present
};
struct AesNoPad {
    std::optional<std::vector<std::uint8_t>> iv;  // 8 bytes when present
};
struct RsaAes {
    std::uint64_t aes_key_bits = 256;
    core::HashAlgorithm hash = core::HashAlgorithm::Sha256;
    core::HashAlgorithm mgf = core::HashAlgorithm::Sha256;
};
struct RsaOaep {
    core::HashAlgorithm hash = core::HashAlgorithm::Sha256;
    core::HashAlgorithm mgf = core::HashAlgorithm::Sha256;
};
struct RsaPkcs {};
struct AesGcm {
    std::vector<std::uint8_t> iv;
    std::optional<std::uint64_t> tag_length_bits;
    std::optional<std::vector<std::uint8_t>> aad;
};
// The wrapped data starts with the 12-byte IV.
struct AesGcmIvPrefixed {
    std::optional<std::uint64_t> tag_length_bits;
    std::optional<std::vector<std::uint8_t>> aad;
};
}  // namespace unwrap_key_mechanism
using UnwrapKeyMechanism =
    std::variant<unwrap_key_mechanism::AesZeroPad, unwrap_key_mechanism::AesPkcsPad, unwrap_key_mechanism::AesNoPad,
                 unwrap_key_mechanism::RsaAes, unwrap_key_mechanism::RsaOaep, unwrap_key_mechanism::RsaPkcs,
                 unwrap_key_mechanism::AesGcm, unwrap_key_mechanism::AesGcmIvPrefixed>;

// 59
class UnwrapKeyOperations {
public:
    virtual ~UnwrapKeyOperations() = default;
    // The template's KeyType and ObjectClass choose the mechanism's unwrap builder, which
    // takes every template attribute; then that mechanism's unwrap. No KeyType or no
    // ObjectClass: Attribute(IncompleteTemplate), nothing sent.
    [[nodiscard]] virtual SessionOperation<HsmKey, session::UnwrapError> unwrap_key(
        std::vector<std::uint8_t> wrapped_key, HsmKey unwrapping_key, std::vector<core::Attribute> object_template,
        UnwrapKeyMechanism mechanism, std::optional<core::QuorumApproval> approval, ShareUserNames share_users) = 0;
};

// The AES key-wrap unwraps take an 8-byte IV or none: another length is logged ("IV for
// unwrap must be 8 bytes") and InvalidIV.
[[nodiscard]] std::expected<std::optional<codec::KeyWrapIv>, session::UnwrapError> check_unwrap_iv(
    const std::optional<std::vector<std::uint8_t>>& iv);

}  // namespace velmora::session
