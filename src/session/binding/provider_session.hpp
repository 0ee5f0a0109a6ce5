#pragma once
// What the layers above ask of a session of the cluster provider. The operations come in
// families, each an abstract class of its own that the session inherits, in this fixed order:
//
//   1 AesCbc, 2 AesCtr, 3 AesEcb, 4 AesGcm, 5 AesKeyWrap, 6 AuditLog, 7 Authentication,
//   8 Cmac, 9 CertificateStore, 10 KeyObject, 11 SymmetricKeyGeneration, 12 DeleteObject,
//   13 Des3Ecb, 14 Des3Dukpt, 15 Digest, 16 Des3Cbc, 17 EcdhDerive, 18 EcCommon, 19 Ecdsa,
//   20 Eddsa, 21 ExtractMaskedObject, 22 ExtractMaskedUser, 23 FindKey, 24 ObjectFind,
//   25 AttributeRead, 26 GenerateCsr, 27 KeyPairGeneration, 28 SessionInfo, 29 Hmac,
//   30 InsertMaskedObject, 31 InsertMaskedUser, 32 KeyImport, 33 ObjectImport, 34 KeyExport,
//   35 PersistKey, 36 MlDsa, 37 Mtls, 38 KeyInfo, 39 KeyShare, 40 Quorum, 41 Random,
//   42 RsaAesWrap, 43 RsaNoPaddingSignVerify, 44 RsaNoPaddingEncryptDecrypt, 45 RsaRecover,
//   46 KeyReference, 47 RsaPkcsSignVerify, 48 RsaPkcsEncryptDecrypt, 49 RsaOaepWrap,
//   50 RsaPkcsWrap, 51 RsaOaepEncryptDecrypt, 52 CloseSession, 53 AttributeWrite, 54 Policy,
//   55 Sp800108Derive, 56 UserManagement, 57 WrapKey, 58 RsaPss, 59 UnwrapKey, 60 debug form.
//
// AesKeyWrap (5) and the RSA wrap families (42, 49, 50) come in through WrapKey (57), which
// inherits them: the wrap and the unwrap share them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/credentials.hpp"
#include "common/login_session.hpp"
#include "core/login_user_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "core/value_types.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "secret_alloc/secret_vec.hpp"
#include "session/availability/key_info_tally.hpp"
#include "session/binding/management_operations.hpp"
#include "session/core/digest.hpp"
#include "session/core/digest_errors.hpp"
#include "session/core/generate_random.hpp"
#include "session/core/session_info.hpp"
#include "session/keys/key_errors.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/mechanisms/cipher/aes_stream_operations.hpp"
#include "session/mechanisms/cipher/block_cipher_operations.hpp"
#include "session/mechanisms/cipher/rsa_oaep_streams.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_cipher_streams.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"
#include "session/mechanisms/sign/ec/ecdsa_streams.hpp"
#include "session/mechanisms/sign/ec/eddsa_stream_types.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/mechanisms/sign/mac/mac_stream_types.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_conversions.hpp"
#include "session/mechanisms/sign/mldsa/mldsa_stream_types.hpp"
#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign_verify_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_streams.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_streams.hpp"
#include "session/mechanisms/wrap_derive/ecdh_operations.hpp"
#include "session/mechanisms/wrap_derive/key_export_operations.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_operations.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_builders.hpp"
#include "session/records/key_operation_errors.hpp"
#include "session/records/key_validation_errors.hpp"
#include "session/records/login_user_errors.hpp"
#include "session/records/record_collection.hpp"

namespace velmora::session {

class TokenSigner;
class GetAttributesBuilder;
class ProviderFindKeyBuilder;
struct AttributeConsistency;

// 7. The login interface of the layer below is its login and logout with their errors boxed,
// as the key storage layer opens and closes a provider.
class AuthenticationOperations : public common::LoginSession {
public:
    ~AuthenticationOperations() override = default;
    // A login that reached some HSMs but not others is success for the two simple forms;
    // the detailed forms report it as ConnectionFailures.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, core::LoginError>> login(
        const common::CredentialSource& source) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, core::LoginError>> login_with_token_signer(
        const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::ClusterLoginError>> login_detailed(
        const common::CredentialSource& source) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::ClusterLoginError>>
    login_with_token_signer_detailed(const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::LogoutError>> logout() = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> get_logged_in_username() = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<core::UserRole>> get_logged_in_user_role() = 0;
};

// 8: AES-CMAC; with the cluster's validate_key_at_init the key is proved on an HSM first.
class CmacOperations {
public:
    virtual ~CmacOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<CmacSignStreams, session::KeyValidationError>> cmac_sign(
        HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<CmacVerifyStreams, session::KeyValidationError>>
    cmac_verify(HsmKey key) = 0;
};

// 11: the key builders of the three symmetric generation modes; generate_symmetric_key
// runs them. Each holds the session weakly.
class SymmetricKeyGenerationOperations {
public:
    virtual ~SymmetricKeyGenerationOperations() = default;
    [[nodiscard]] virtual ProviderKeyBuilder triple_des_key_builder() = 0;
    [[nodiscard]] virtual ProviderKeyBuilder aes_key_builder(std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual ProviderKeyBuilder generic_secret_key_builder(
        std::optional<std::vector<std::string>> share_users) = 0;
};

// 12
class DeleteObjectOperations {
public:
    virtual ~DeleteObjectOperations() = default;
    // A session key is deleted on its HSM, a persistent key tombstoned on every HSM.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::DeleteObjectError>> delete_object(
        const HsmKey& key) = 0;
};

// 15
class DigestOperations {
public:
    virtual ~DigestOperations() = default;
    // A multi-part digest computed on the host; only while a user is logged in.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<DigestStreamPair, session::DigestError>> digest(
        core::DigestMechanism mechanism) = 0;
};

// 19: each prepares a stream and hands it back; the caller feeds it and reads one result.
// A sign given a quorum approval makes it first and deletes it once used or failed.
class EcdsaOperations {
public:
    virtual ~EcdsaOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>>
    ecdsa_sign_with_no_digest(HsmKey key, std::optional<core::QuorumApproval> approval) = 0;
    // The same set-up without an approval: the signer of a digest the caller holds whole.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EcdsaSigner, session::EcdsaSignSetupError>>
    ecdsa_signer(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>>
    ecdsa_sign_with_digest(HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
    ecdsa_verify_with_no_digest(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
    ecdsa_verify_with_digest(HsmKey key, core::DigestMechanism mechanism) = 0;
};

// 20: Ed25519, pure and prehashed (Ed25519ph: the caller's SHA-512 hash, or the message
// hashed here with SHA-512); a sign given a quorum approval makes it first and deletes it
// once used or failed. A signature that does not verify is an error, never a verdict.
class EddsaOperations {
public:
    virtual ~EddsaOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> sign_pure(
        HsmKey key, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>>
    sign_with_no_digest(HsmKey key, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>>
    sign_with_digest(HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
    verify_pure(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
    verify_with_no_digest(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
    verify_with_digest(HsmKey key, core::DigestMechanism mechanism) = 0;
};

// 36: ML-DSA through the external pure interface (the message) or the external mu one (the
// caller's message representative); a sign given a quorum approval makes it first and
// deletes its token once used. A signature the HSM rejects is an error, never a verdict.
class MlDsaOperations {
public:
    virtual ~MlDsaOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> mldsa_sign(
        HsmKey key, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>>
    mldsa_verify(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>>
    mldsa_sign_external_mu(HsmKey key, std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>>
    mldsa_verify_external_mu(HsmKey key) = 0;
};

// 23
class FindKeyOperations {
public:
    virtual ~FindKeyOperations() = default;
    // A search built up attribute by attribute.
    [[nodiscard]] virtual ProviderFindKeyBuilder find_key_builder() = 0;
    // Every key matching all the attributes, once each, with every node that holds it.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<HsmKey>, session::KeyReferenceError>>
    find_keys(std::vector<core::Attribute> attributes) = 0;
    // The key under an 8-byte HSM handle, or nothing when no HSM holds it.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>>
    find_key_by_handle(std::vector<std::uint8_t> handle) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>>
    find_key_by_reference(std::vector<std::uint8_t> reference, std::uint8_t key_type) = 0;
};

// 25
class AttributeReadOperations {
public:
    virtual ~AttributeReadOperations() = default;
    // A query of the key's attributes, sent when it is executed.
    [[nodiscard]] virtual GetAttributesBuilder get_attributes_builder(const HsmKey& key) = 0;
    // Every HSM's answer merged, each attribute marked by whether the HSMs agree.
    [[nodiscard]] virtual boost::asio::awaitable<
        std::expected<std::vector<AttributeConsistency>, session::GetAttributesError>>
    get_all_attributes(const HsmKey& key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>>
    get_all_attributes_from_one_hsm(const HsmKey& key) = 0;
};

// 27
class KeyPairGenerationOperations {
public:
    virtual ~KeyPairGenerationOperations() = default;
    [[nodiscard]] virtual ProviderKeyPairBuilder rsa_key_pair_builder(
        std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual ProviderKeyPairBuilder ec_key_pair_builder(
        std::optional<std::vector<std::string>> share_users) = 0;
    [[nodiscard]] virtual ProviderKeyPairBuilder mldsa_key_pair_builder(
        std::optional<std::vector<std::string>> share_users) = 0;
};

// 28
class SessionInfoOperations {
public:
    virtual ~SessionInfoOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<SessionInfo> get_session_info() = 0;
    // Fixed when the session is made; no lock.
    [[nodiscard]] virtual bool is_read_only() const noexcept = 0;
};

// 29: HMAC; nothing is sent before the input ends.
class HmacOperations {
public:
    virtual ~HmacOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<HmacSignStreams, session::MacStreamError>> hmac_sign(
        HsmKey key, HmacAlgorithm algorithm) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<HmacVerifyStreams, session::MacVerifyError>> hmac_verify(
        HsmKey key, HmacAlgorithm algorithm) = 0;
};

// 35
class PersistKeyOperations {
public:
    virtual ~PersistKeyOperations() = default;
    // A session key becomes a token key on every HSM; `key` is replaced by it.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::PersistKeyError>> persist_key(
        HsmKey& key) = 0;
};

// 38
class KeyInfoOperations {
public:
    virtual ~KeyInfoOperations() = default;
    // One record per key, in order; a key no HSM holds is NoKeyFound.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<KeyInfo>, session::GetKeyInfoError>> get_key_info(
        std::vector<HsmKey> keys) = 0;
    // The list form for this key alone; an empty answer is NoKeyFound.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<KeyInfo, session::GetKeyInfoError>> get_key_info(
        HsmKey key);
};

// 41
class RandomOperations {
public:
    virtual ~RandomOperations() = default;
    // At most kMaxRandomBytes per call.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, GenerateRandomError>>
    generate_random(std::size_t count) = 0;
};

// 43: RSA without padding with the private key (a raw signature) and with the public key (a
// raw verification). Each stream answers every piece (empty on success, or the refusal that
// ends it) and then gives the output or the verdict. A modulus the caller gives must equal the
// key's; the data is always held below the key's own.
class RsaNoPaddingSignVerifyOperations {
public:
    virtual ~RsaNoPaddingSignVerifyOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    private_key_encrypt(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    private_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RawRsaVerifyStreams, RawRsaSetupError>>
    public_key_decrypt(HsmKey key) = 0;
};

// 44: RSA without padding with the public key (encryption) and with the private key
// (decryption, its plaintext in secret memory); the streams answer as in 43.
class RsaNoPaddingEncryptDecryptOperations {
public:
    virtual ~RsaNoPaddingEncryptDecryptOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    public_key_encrypt(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    public_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<
        std::expected<RawRsaStreams<secret_alloc::SecretVec>, RawRsaSetupError>>
    private_key_decrypt(HsmKey key) = 0;
};

// 45: RSA PKCS#1 v1.5 sign-recover and verify-recover. Each stream answers every piece
// (empty on success, or the first refusal again) and then gives the signature or the
// data recovered from it.
class RsaRecoverOperations {
public:
    virtual ~RsaRecoverOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>>
    sign_recover(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>>
    verify_recover(HsmKey key) = 0;
};

// 46
class KeyReferenceOperations {
public:
    virtual ~KeyReferenceOperations() = default;
    // The key's reference of `length` bytes; only EC and RSA keys have one.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyReferenceOperationError>>
    key_reference(const HsmKey& key, std::uint64_t length) = 0;
};

// 47: each prepares a stream and hands it back; the caller feeds it and reads one result.
// Without a digest the caller sends the bytes under the padding (normally a DigestInfo).
// A sign given a quorum approval makes it first and deletes it once used or failed.
class RsaPkcsSignVerifyOperations {
public:
    virtual ~RsaPkcsSignVerifyOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsSignStreams, session::RsaPkcsSignSetupError>>
    rsa_pkcs_sign(HsmKey key, std::optional<DigestKind> digest, std::optional<core::QuorumApproval> approval) = 0;
    // The same set-up without a digest or an approval: the signer of an input the caller
    // holds whole.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsSigner, session::RsaPkcsSignSetupError>>
    rsa_pkcs_signer(HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsVerifyStreams, session::RsaPkcsVerifySetupError>>
    rsa_pkcs_verify(HsmKey key, std::optional<DigestKind> digest) = 0;
};

// 48: each prepares a stream and hands it back; the caller feeds it, reading an answer per
// piece, and after the end of its input one more with the output.
class RsaPkcsEncryptDecryptOperations {
public:
    virtual ~RsaPkcsEncryptDecryptOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> encrypt(
        HsmKey key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> decrypt(
        HsmKey key) = 0;
};

// 51: as 48, with OAEP's hash and its mask generation hash, which must be the same.
class RsaOaepEncryptDecryptOperations {
public:
    virtual ~RsaOaepEncryptDecryptOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>>
    rsa_pkcs_oaep_encrypt(HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>>
    rsa_pkcs_oaep_decrypt(HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) = 0;
};

// 52
class CloseSessionOperations {
public:
    virtual ~CloseSessionOperations() = default;
    // Leaves the provider's session list and deletes the session's keys.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::CloseSessionError>> close_session() = 0;
};

// 53
class AttributeWriteOperations {
public:
    virtual ~AttributeWriteOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::SetAttributeError>> set_attribute(
        HsmKey& key, core::Attribute attribute) = 0;
    // The key named by its 8-byte reference, on every HSM, under a quorum approval that is
    // made first and let go afterwards.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, session::SetAttributeError>>
    set_attribute_by_reference(std::vector<std::uint8_t> reference, core::Attribute attribute,
                               core::QuorumApproval approval) = 0;
};

// 58: each prepares a stream and hands it back; the caller feeds it and reads one result.
// Without a digest the caller sends the digest itself, exactly one digest of `hash`. A sign
// given a quorum approval makes it first and deletes it once used or failed. A verify takes
// data and signature pieces in any order; its result is verdict 0 or an error.
class RsaPssOperations {
public:
    virtual ~RsaPssOperations() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>>
    rsa_pss_sign_no_digest(HsmKey key, std::uint64_t salt_length, PssHash hash,
                           std::optional<core::QuorumApproval> approval) = 0;
    // The same set-up without an approval: the signer of a digest the caller holds whole.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPssSigner, provider::RsaSignError>>
    rsa_pss_signer(HsmKey key, std::uint64_t salt_length, PssHash hash) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>>
    rsa_pss_verify_no_digest(HsmKey key, std::uint64_t salt_length, PssHash hash) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>>
    rsa_pss_sign_with_digest(HsmKey key, std::uint64_t salt_length, PssHash hash,
                             std::optional<core::QuorumApproval> approval) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>>
    rsa_pss_verify_with_digest(HsmKey key, std::uint64_t salt_length, PssHash hash) = 0;
};

class ProviderSession : public AesCbcOperations,
                        public AesCtrOperations,
                        public AesEcbOperations,
                        public AesGcmOperations,
                        public AuditLogOperations,
                        public AuthenticationOperations,
                        public CmacOperations,
                        public CertificateStoreOperations,
                        public KeyObjectOperations,
                        public SymmetricKeyGenerationOperations,
                        public DeleteObjectOperations,
                        public Des3EcbOperations,
                        public Des3DukptOperations,
                        public DigestOperations,
                        public Des3CbcOperations,
                        public EcdhDeriveOperations,
                        public EcCommonOperations,
                        public EcdsaOperations,
                        public EddsaOperations,
                        public ExtractMaskedObjectOperations,
                        public ExtractMaskedUserOperations,
                        public FindKeyOperations,
                        public ObjectFindOperations,
                        public AttributeReadOperations,
                        public GenerateCsrOperations,
                        public KeyPairGenerationOperations,
                        public SessionInfoOperations,
                        public HmacOperations,
                        public InsertMaskedObjectOperations,
                        public InsertMaskedUserOperations,
                        public KeyImportOperations,
                        public ObjectImportOperations,
                        public KeyExportOperations,
                        public PersistKeyOperations,
                        public MlDsaOperations,
                        public MtlsOperations,
                        public KeyInfoOperations,
                        public KeyShareOperations,
                        public QuorumOperations,
                        public RandomOperations,
                        public RsaNoPaddingSignVerifyOperations,
                        public RsaNoPaddingEncryptDecryptOperations,
                        public RsaRecoverOperations,
                        public KeyReferenceOperations,
                        public RsaPkcsSignVerifyOperations,
                        public RsaPkcsEncryptDecryptOperations,
                        public RsaOaepEncryptDecryptOperations,
                        public CloseSessionOperations,
                        public AttributeWriteOperations,
                        public PolicyOperations,
                        public Sp800108DeriveOperations,
                        public UserManagementOperations,
                        public WrapKeyOperations,
                        public RsaPssOperations,
                        public UnwrapKeyOperations {
public:
    ~ProviderSession() override = default;
    // The operations below run on other families' operations and hold the session while
    // they run.
    [[nodiscard]] SessionOperation<FoundObjects, session::KeyReferenceError> find_objects(
        std::vector<core::Attribute> object_template) override;
    [[nodiscard]] SessionOperation<HsmKey, session::KeyCreationError> import_key(
        std::vector<core::Attribute> object_template) override;
    [[nodiscard]] boost::asio::awaitable<ImportedObject> import_object(
        std::vector<core::Attribute> object_template) override;
    [[nodiscard]] SessionOperation<HsmKey, session::UnwrapError> unwrap_key(
        std::vector<std::uint8_t> wrapped_key, HsmKey unwrapping_key, std::vector<core::Attribute> object_template,
        UnwrapKeyMechanism mechanism, std::optional<core::QuorumApproval> approval,
        ShareUserNames share_users) override;
    // The session itself, shared.
    [[nodiscard]] virtual std::shared_ptr<ProviderSession> shared_session() = 0;
    // 60: the mode's name around the session record's fields.
    [[nodiscard]] virtual std::string debug() const = 0;
};

}  // namespace velmora::session
