/*
 * Declares the concrete session that callers use to manage keys, users, certificates and policies
 * and to run cryptographic operations. One object serves three views: the calling interface, the
 * provider's clean-up interface and the state that backs both. It has to be owned by a shared_ptr,
 * because shared_from_this and shared_session hand out further owners; create_session returns it
 * in that form. Work that can suspend comes back as an awaitable, which does nothing until it is
 * awaited. The builder and wrap context factories return at once, and what they return carries the
 * operation on.
 */
#pragma once
// The session object: the session's state (session/core/session_state.hpp), read-only or
// read-write, behind the interface the layers above call, and the session the provider
// tracks for its connections' clean-up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cluster/state_updater.hpp"
#include "codec/user_commands.hpp"
#include "core/attribute.hpp"
#include "core/quorum_approval.hpp"
#include "core/session_errors.hpp"
#include "dispatcher/standard_retry.hpp"
#include "provider/cluster_provider.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/binding/provider_session.hpp"
#include "session/core/digest_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

// Final, so a SessionState owned through this class is exactly a BreltonSession, which the static
// casts below count on. SessionState must stay a non-virtual base: static_pointer_cast can't go
// from a virtual base down to a derived class. Several names exist in more than one base, and the
// using declarations and forwarding overrides settle which one a caller gets.
class BreltonSession final : public ProviderSession,
                             public cluster::TrackedSession,
                             public SessionState {
public:
    // Takes the provider as a weak_ptr, so a session alone doesn't keep its connection alive, and
    // code that needs the provider must lock the pointer and cope with null. The strategy is moved
    // in and has no other owner. No shared_ptr owns the object yet while this runs, so
    // shared_from_this can't be used here or in anything called from here.
    BreltonSession(core::SessionKind mode, std::weak_ptr<provider::Ark1Connection> provider,
                   core::ProviderSessionId id, std::unique_ptr<dispatcher::RetryStrategy> strategy);
    // Drops the session's key handles from the provider's table; asks no HSM.
    ~BreltonSession() override;

    using SessionState::internal;
    using SessionState::mode;
    // The owner of the state, as this type.
    [[nodiscard]] std::shared_ptr<BreltonSession> shared_from_this() {
        // The base yields a pointer to its own type, and the cast gives it back as this class
        // while sharing the same control block, so no second owner group arises. If no shared_ptr
        // owns the session, the base call throws std::bad_weak_ptr. Being non-const, this can't be
        // called from const members such as debug().
        return std::static_pointer_cast<BreltonSession>(SessionState::shared_from_this());
    }
    // The variant for code that must not prolong the session's life, such as a stored callback.
    // Unlike shared_from_this it doesn't throw when there is no owner; the result is just an empty
    // weak_ptr, as happens in the constructor and the destructor.
    [[nodiscard]] std::weak_ptr<BreltonSession> weak_from_this() {
        // There is no pointer cast for weak_ptr, so the pointer is locked, cast and turned back
        // into a weak one. The temporary shared_ptr holds the session only for this statement. A
        // failed lock gives null, the cast keeps it null, and the result is an expired pointer.
        return std::static_pointer_cast<BreltonSession>(SessionState::weak_from_this().lock());
    }

    // ProviderSession. The operations hold the session for their whole run.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::LoginError>> login(
        const common::CredentialSource& source) override;
    // The signer is shared, so it lives on while the login is suspended. The source is only a
    // reference, which a coroutine doesn't copy, so the caller must keep the credential source
    // alive until the awaited login has finished. The same holds for the other login methods.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::LoginError>> login_with_token_signer(
        const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) override;
    // Takes the same input as login but reports a ClusterLoginError in place of core::LoginError,
    // for callers that need the cluster's own error type.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::ClusterLoginError>> login_detailed(
        const common::CredentialSource& source) override;
    // Pairs with login_with_token_signer as login_detailed does with login: same arguments,
    // different error type.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::ClusterLoginError>>
    login_with_token_signer_detailed(const common::CredentialSource& source,
                                     std::shared_ptr<TokenSigner> signer) override;
    // Reports its own LogoutError, while session_logout at the end of the class boxes the error
    // and also closes the provider. Pick by whether the provider is to be used afterwards.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::LogoutError>> logout() override;
    // There is no error channel here: an empty optional is the only answer other than a name. The
    // result is a snapshot, and a login or logout that runs after the await can make it stale.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> get_logged_in_username() override;
    [[nodiscard]] boost::asio::awaitable<std::optional<core::UserRole>> get_logged_in_user_role() override;
    // Takes no share list, unlike the AES and generic secret builders that follow. It isn't
    // awaitable, so it can't suspend for an HSM reply.
    [[nodiscard]] ProviderKeyBuilder triple_des_key_builder() override;
    // An absent list and a present but empty list are different values of this type. Keep them
    // apart when passing the argument on.
    [[nodiscard]] ProviderKeyBuilder aes_key_builder(std::optional<std::vector<std::string>> share_users) override;
    [[nodiscard]] ProviderKeyBuilder generic_secret_key_builder(
        std::optional<std::vector<std::string>> share_users) override;
    // The key is borrowed, not consumed: it must outlive the await, and the caller still holds the
    // HsmKey object afterwards, whatever the outcome.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::DeleteObjectError>> delete_object(
        const HsmKey& key) override;
    // Declaring this override hides the base overloads of the same name, so the using declaration
    // for KeyInfoOperations::get_key_info further down is needed to keep them callable on this
    // type.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<KeyInfo>, session::GetKeyInfoError>> get_key_info(
        std::vector<HsmKey> keys) override;
    // Closing is a separate awaitable step because a destructor can't suspend. Work that needs an
    // answer has to be awaited here, before the last owner lets go, and this is also the only one
    // of the two that can report an error.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::CloseSessionError>> close_session() override;
    [[nodiscard]] boost::asio::awaitable<std::expected<DigestStreamPair, session::DigestError>> digest(
        core::DigestMechanism mechanism) override;
    // The expected covers the setup only. Once the streams have been returned, a later failure
    // can't come back through it. The approval is optional here, and the matching verify methods
    // take none.
    [[nodiscard]] boost::asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>>
    ecdsa_sign_with_no_digest(HsmKey key, std::optional<core::QuorumApproval> approval) override;
    // Gives a signer object in place of streams and has no approval parameter, so a caller that
    // holds a quorum approval has to use one of the stream methods.
    [[nodiscard]] boost::asio::awaitable<std::expected<EcdsaSigner, session::EcdsaSignSetupError>>
    ecdsa_signer(HsmKey key) override;
    // The mechanism names the digest for the message. A verifier must use the same one through
    // ecdsa_verify_with_digest, or a good signature won't match.
    [[nodiscard]] boost::asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>>
    ecdsa_sign_with_digest(HsmKey key, core::DigestMechanism mechanism,
                           std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
    ecdsa_verify_with_no_digest(HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
    ecdsa_verify_with_digest(HsmKey key, core::DigestMechanism mechanism) override;
    [[nodiscard]] ProviderFindKeyBuilder find_key_builder() override;
    // The attributes are taken by value, so the awaitable owns its search terms and the caller's
    // vector may go away. The result is a list, so finding nothing can be told apart from an
    // error.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<HsmKey>, session::KeyReferenceError>> find_keys(
        std::vector<core::Attribute> attributes) override;
    // There are three outcomes: an error, a success holding an empty optional, and a success
    // holding a key. Testing only the expected and then dereferencing twice is undefined behaviour
    // in the second case.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>>
    find_key_by_handle(std::vector<std::uint8_t> handle) override;
    // The key type is a raw byte here, not the core::KeyType that the unwrap builders take, so a
    // caller holding the enum has to convert it. The result has the same three outcomes as
    // find_key_by_handle.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>>
    find_key_by_reference(std::vector<std::uint8_t> reference, std::uint8_t key_type) override;
    [[nodiscard]] GetAttributesBuilder get_attributes_builder(const HsmKey& key) override;
    // Each element is an AttributeConsistency, not a bare attribute, so callers have to unpack it.
    // The next method returns plain core::Attribute values, and the two results can't be swapped
    // for one another.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AttributeConsistency>, session::GetAttributesError>>
    get_all_attributes(const HsmKey& key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>>
    get_all_attributes_from_one_hsm(const HsmKey& key) override;
    // The three key pair builders all accept a share list, and nothing is awaited to obtain one.
    [[nodiscard]] ProviderKeyPairBuilder rsa_key_pair_builder(std::optional<std::vector<std::string>> share_users) override;
    [[nodiscard]] ProviderKeyPairBuilder ec_key_pair_builder(std::optional<std::vector<std::string>> share_users) override;
    [[nodiscard]] ProviderKeyPairBuilder mldsa_key_pair_builder(
        std::optional<std::vector<std::string>> share_users) override;
    // Private key bytes come back in a SecretVec, while export_public_key uses an ordinary vector.
    // Copying the bytes into a plain container loses whatever handling the secret type gives them.
    [[nodiscard]] boost::asio::awaitable<std::expected<secret_alloc::SecretVec, session::KeyExportError>>
    export_private_key(const HsmKey& key) override;
    // A bool inside an optional inside an expected. With a result r that holds false, both if (r)
    // and if (*r) are taken, as they test only for success and presence; the answer itself is **r.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<bool>, session::KeyFormatError>>
    get_key_export_format(const HsmKey& key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyExportError>>
    export_public_key(const HsmKey& key) override;
    // The key is a non-const reference, so the call may update the caller's object. It must be a
    // named key that outlives the await, and no other code should read or change it while the call
    // is suspended.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::PersistKeyError>> persist_key(HsmKey& key) override;
    // Takes the key by mutable reference as persist_key does, with the same demands on its
    // lifetime.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetAttributeError>> set_attribute(
        HsmKey& key, core::Attribute attribute) override;
    // The approval is mandatory here, not optional. Since the target is named by reference bytes,
    // no HsmKey object is passed that the call could update; a caller holding one for the same key
    // can't expect it to reflect the change.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, session::SetAttributeError>> set_attribute_by_reference(
        std::vector<std::uint8_t> reference, core::Attribute attribute, core::QuorumApproval approval) override;
    [[nodiscard]] boost::asio::awaitable<SessionInfo> get_session_info() override;
    // Both bases offer this question, and forwarding to the state makes them give one answer. The
    // SessionState:: qualifier is essential: without it the name would resolve to this very
    // function and recurse without end.
    [[nodiscard]] bool is_read_only() const noexcept override { return SessionState::is_read_only(); }
    using SessionState::is_read_write;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, GenerateRandomError>>
    generate_random(std::size_t count) override;
    // This and the public key methods below stream StreamBytes. Only private_key_decrypt has
    // SecretVec as its stream type.
    [[nodiscard]] boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    private_key_encrypt(HsmKey key) override;
    // The same operation with a modulus argument, which may be absent. Its bytes and the key have
    // to belong together, and nothing in the types ties one to the other.
    [[nodiscard]] boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    private_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RawRsaVerifyStreams, RawRsaSetupError>> public_key_decrypt(
        HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    public_key_encrypt(HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
    public_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) override;
    // What comes out is recovered plaintext, hence the SecretVec streams, which keep it from being
    // passed by accident where StreamBytes are expected.
    [[nodiscard]] boost::asio::awaitable<std::expected<RawRsaStreams<secret_alloc::SecretVec>, RawRsaSetupError>>
    private_key_decrypt(HsmKey key) override;
    // Shares its stream and error types with verify_recover, so the compiler won't notice if the
    // two are mixed up.
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>>
    sign_recover(HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>>
    verify_recover(HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyReferenceOperationError>>
    key_reference(const HsmKey& key, std::uint64_t length) override;
    // One method covers both forms: with a digest kind, or with none. The ECDSA family splits the
    // same choice into two methods. The verifier has to be given the same choice.
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsSignStreams, session::RsaPkcsSignSetupError>> rsa_pkcs_sign(
        HsmKey key, std::optional<DigestKind> digest, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsSigner, session::RsaPkcsSignSetupError>>
    rsa_pkcs_signer(HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsVerifyStreams, session::RsaPkcsVerifySetupError>>
    rsa_pkcs_verify(HsmKey key, std::optional<DigestKind> digest) override;
    // The hash is needed even though no digest step is asked for, because PSS encoding itself uses
    // a hash. The salt length is part of the scheme too: the verifying call must be given values
    // that fit those used to sign.
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>>
    rsa_pss_sign_no_digest(HsmKey key, std::uint64_t salt_length, PssHash hash,
                           std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPssSigner, provider::RsaSignError>>
    rsa_pss_signer(HsmKey key, std::uint64_t salt_length, PssHash hash) override;
    // PSS reports provider::RsaSignError for verifying as well as signing, whereas the PKCS
    // methods have a separate error type for each direction.
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>>
    rsa_pss_verify_no_digest(HsmKey key, std::uint64_t salt_length, PssHash hash) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>>
    rsa_pss_sign_with_digest(HsmKey key, std::uint64_t salt_length, PssHash hash,
                             std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>>
    rsa_pss_verify_with_digest(HsmKey key, std::uint64_t salt_length, PssHash hash) override;
    // Despite the general name this is the RSA PKCS cipher, as the stream types show. OAEP, block
    // ciphers and streamed AES have their own methods.
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> encrypt(
        HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> decrypt(
        HsmKey key) override;
    // The two hashes have the same type, so swapping them still compiles. Order matters as soon as
    // they differ: data encrypted with SHA-256 for OAEP and SHA-1 for MGF1 needs exactly that
    // pair, in that order, to decrypt.
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>>
    rsa_pkcs_oaep_encrypt(HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>>
    rsa_pkcs_oaep_decrypt(HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<CmacSignStreams, session::KeyValidationError>> cmac_sign(
        HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<CmacVerifyStreams, session::KeyValidationError>> cmac_verify(
        HsmKey key) override;
    // One of the EdDSA methods, though its name doesn't say so and its setup error is the ECDSA
    // one. Pure and prehashed EdDSA give different signatures over the same message, so sign_pure
    // has to be matched with verify_pure.
    [[nodiscard]] boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> sign_pure(
        HsmKey key, std::optional<core::QuorumApproval> approval) override;
    // Has the same signature as sign_pure, so choosing the wrong one isn't a compile error and
    // shows up only when the signature is checked.
    [[nodiscard]] boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>>
    sign_with_no_digest(HsmKey key, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> sign_with_digest(
        HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>> verify_pure(
        HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
    verify_with_no_digest(HsmKey key) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>>
    verify_with_digest(HsmKey key, core::DigestMechanism mechanism) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> mldsa_sign(
        HsmKey key, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>> mldsa_verify(
        HsmKey key) override;
    // Expects the ML-DSA message representative mu on the input, computed by the caller, not the
    // message. The stream type is the same as for mldsa_sign, so the method name alone marks the
    // difference.
    [[nodiscard]] boost::asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>>
    mldsa_sign_external_mu(HsmKey key, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>>
    mldsa_verify_external_mu(HsmKey key) override;
    // The algorithm is passed separately from the key, and hmac_verify must be given the same one.
    // Signing and verifying have different error types, so shared handling code needs two cases.
    [[nodiscard]] boost::asio::awaitable<std::expected<HmacSignStreams, session::MacStreamError>> hmac_sign(
        HsmKey key, HmacAlgorithm algorithm) override;
    [[nodiscard]] boost::asio::awaitable<std::expected<HmacVerifyStreams, session::MacVerifyError>> hmac_verify(
        HsmKey key, HmacAlgorithm algorithm) override;
    // The wrapping key comes first and the key being wrapped second. Both are const HsmKey
    // references, so a swapped call compiles. Both must stay alive until the await completes,
    // while the approvals are passed by value.
    [[nodiscard]] boost::asio::awaitable<std::expected<WrappedKey, session::WrapKeyError>> wrap_key(
        WrapMechanism mechanism, const HsmKey& wrapping_key, const HsmKey& key_to_wrap,
        WrapApprovals approvals) override;
    // The caller owns the context outright. There is no error channel in this call and the two
    // that follow, so a failure can be reported only when the context is used.
    [[nodiscard]] std::unique_ptr<WrapKeyContext> aes_no_padding_wrap_context() override;
    [[nodiscard]] std::unique_ptr<WrapKeyContext> aes_pkcs5_padding_wrap_context() override;
    [[nodiscard]] std::unique_ptr<WrapKeyContext> aes_zero_padding_wrap_context() override;
    // The key type and object class describe the key that will come out, not the unwrapping key. A
    // target that isn't accepted is reported here as an UnwrapTargetError, before any builder
    // exists, so check the expected first.
    [[nodiscard]] std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> aes_no_padding_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class,
        std::optional<std::vector<std::string>> share_users) override;
    [[nodiscard]] std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> aes_pkcs5_padding_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class,
        std::optional<std::vector<std::string>> share_users) override;
    [[nodiscard]] std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> aes_zero_padding_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class,
        std::optional<std::vector<std::string>> share_users) override;
    // RSA wrap contexts and the RSA, AES-CBC and AES-GCM unwrap builders (brelton_session_unwrap.cpp).
    [[nodiscard]] WrapContextResult create_rsa_aes_wrap_key_context(core::HashAlgorithm hash, core::HashAlgorithm mgf,
                                                                    std::uint64_t aes_key_bits) override;
    // ShareUserNames is the type of the share list in this group of builders. The hashes and AES
    // key size given to the matching wrap context aren't parameters here.
    [[nodiscard]] std::expected<RsaAesUnwrapKeyBuilder, session::UnwrapTargetError> create_rsa_aes_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) override;
    [[nodiscard]] WrapContextResult create_rsa_oaep_wrap_key_context(core::HashAlgorithm hash,
                                                                     core::HashAlgorithm mgf) override;
    [[nodiscard]] std::expected<RsaOaepUnwrapKeyBuilder, session::UnwrapTargetError> new_rsa_oaep_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) override;
    // Needs no hash choice, and so returns a bare context, not the WrapContextResult of the two
    // hash-based factories above.
    [[nodiscard]] std::unique_ptr<WrapKeyContext> create_rsa_pkcs_wrap_key_context() override;
    [[nodiscard]] std::expected<RsaPkcsUnwrapKeyBuilder, session::UnwrapTargetError> create_rsa_pkcs_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) override;
    // Neither this nor the GCM builder below takes an initialisation vector as an argument.
    [[nodiscard]] std::expected<AesCbcUnwrapKeyBuilder, session::UnwrapTargetError> aes_cbc_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) override;
    [[nodiscard]] std::expected<AesGcmUnwrapKeyBuilder, session::UnwrapTargetError> aes_gcm_unwrap_key_builder(
        core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) override;
    // Const, so it can use only const members of the state; the shared_from_this above isn't
    // available to it.
    [[nodiscard]] std::string debug() const override;
    // ECDH (brelton_session_ecdh.cpp).
    [[nodiscard]] ProviderKeyBuilder derive_aes_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder derive_generic_secret_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder derive_des3_key_builder() override;
    // Unlike the three derive builders above, this is awaited directly and gives a PointProduct,
    // not a key builder. The peer's point is passed by value, so the caller's copy needn't outlive
    // the call.
    [[nodiscard]] boost::asio::awaitable<std::expected<PointProduct, session::EcdhDeriveError>> ec_point_multiplication(
        HsmKey base_key, PeerPoint peer) override;
    // Block ciphers (brelton_session_block_ciphers.cpp).
    [[nodiscard]] CipherSetup<AesCbcContext> aes_cbc_encrypt(HsmKey key, AesCbcIv iv) override;
    // The padded and unpadded forms return the same context type, so the caller must remember
    // which was used. Without padding, CBC and ECB work on whole blocks: 20 bytes are one 16-byte
    // AES block and 4 over, which only the padded form can take.
    [[nodiscard]] CipherSetup<AesCbcContext> aes_cbc_pad_encrypt(HsmKey key, AesCbcIv iv) override;
    [[nodiscard]] CipherSetup<AesCbcDecryptContext> aes_cbc_decrypt(HsmKey key, AesCbcIv iv) override;
    [[nodiscard]] CipherSetup<AesCbcDecryptContext> aes_cbc_pad_decrypt(HsmKey key, AesCbcIv iv) override;
    // ECB has no initialisation vector, so equal plaintext blocks under one key give equal
    // ciphertext blocks.
    [[nodiscard]] CipherSetup<EcbContext> aes_ecb_encrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<EcbContext> aes_ecb_pad_encrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<EcbDecryptContext> aes_ecb_decrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<EcbDecryptContext> aes_ecb_pad_decrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<Des3EcbContext> des3_ecb_encrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<Des3EcbContext> des3_ecb_pad_encrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<Des3EcbDecryptContext> des3_ecb_decrypt(HsmKey key) override;
    [[nodiscard]] CipherSetup<Des3EcbDecryptContext> des3_ecb_pad_decrypt(HsmKey key) override;
    // Triple DES has 8-byte blocks and its own vector type, so an AES vector can't be passed here.
    // Unpadded input counts in eights: 20 bytes are two blocks and 4 over.
    [[nodiscard]] CipherSetup<Des3CbcContext> des3_cbc_encrypt(HsmKey key, Des3CbcIv iv) override;
    [[nodiscard]] CipherSetup<Des3CbcContext> des3_cbc_pad_encrypt(HsmKey key, Des3CbcIv iv) override;
    [[nodiscard]] CipherSetup<Des3CbcDecryptContext> des3_cbc_decrypt(HsmKey key, Des3CbcIv iv) override;
    [[nodiscard]] CipherSetup<Des3CbcDecryptContext> des3_cbc_pad_decrypt(HsmKey key, Des3CbcIv iv) override;
    // Streamed AES (brelton_session_aes_streams.cpp).
    [[nodiscard]] AesSetup<AesCtrEncryptStreams, AesCtrSetupError> aes_ctr_encrypt(
        HsmKey key, std::uint64_t counter_bits, AesCtrCounterBytes initial_counter_block) override;
    // CTR decryption rebuilds the same key stream, so the counter width and starting block must
    // equal those used to encrypt. With a 32-bit counter, 2^32 blocks of 16 bytes, or 64 GiB, pass
    // before the counter repeats.
    [[nodiscard]] AesSetup<AesCtrDecryptStreams, AesCtrSetupError> aes_ctr_decrypt(
        HsmKey key, std::uint64_t counter_bits, AesCtrCounterBytes initial_counter_block) override;
    // The tag length is in bits, so a 16-byte tag is 128. The vector and the associated data share
    // a type and stand side by side, so a swap compiles.
    [[nodiscard]] AesSetup<AesGcmEncryptStreams, AesGcmSetupError> aes_gcm_encrypt(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
        std::optional<std::uint64_t> tag_length_bits) override;
    // Success carries no value, so the caller gets no stream or context back from this call. The
    // associated data isn't a parameter here, unlike in aes_gcm_encrypt.
    [[nodiscard]] AesSetup<void, AesGcmSetupError> aes_gcm_encrypt_init(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<std::uint64_t> tag_length_bits) override;
    // Has no vector parameter at all, where aes_gcm_encrypt_init has an optional one. The same
    // split runs through the other special GCM methods.
    [[nodiscard]] AesSetup<void, AesGcmSetupError> aes_gcm_special_encrypt_init(
        HsmKey key, std::optional<std::uint64_t> tag_length_bits) override;
    [[nodiscard]] AesSetup<AesGcmEncryptStreams, AesGcmSetupError> aes_gcm_special_encrypt(
        HsmKey key, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) override;
    [[nodiscard]] AesSetup<void, AesGcmSetupError> aes_gcm_decrypt_init(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<std::uint64_t> tag_length_bits) override;
    [[nodiscard]] AesSetup<void, AesGcmSetupError> aes_gcm_special_decrypt_init(
        HsmKey key, std::optional<std::uint64_t> tag_length_bits) override;
    // Associated data and tag length have to match those of the encryption, or GCM authentication
    // fails.
    [[nodiscard]] AesSetup<AesGcmDecryptStreams, AesGcmSetupError> aes_gcm_decrypt(
        HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad,
        std::optional<std::uint64_t> tag_length_bits) override;
    [[nodiscard]] AesSetup<AesGcmDecryptStreams, AesGcmSetupError> aes_gcm_special_decrypt(
        HsmKey key, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) override;
    [[nodiscard]] std::expected<std::unique_ptr<AesGcmWrapKeyContext>, session::WrapKeyError> aes_gcm_wrap_key_context(
        std::optional<std::vector<std::uint8_t>> aad, std::optional<std::uint64_t> tag_length_bits) override;
    // The argument order differs from aes_gcm_encrypt: the tag length comes before the vector and
    // the associated data, not after. Wrapping key and wrapped key share a type, as do the two
    // approvals, so position alone tells them apart.
    [[nodiscard]] AesSetup<AesGcmWrapOutput, session::WrapKeyError> aes_gcm_wrap_key(
        HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
        std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
        std::optional<core::QuorumApproval> first_approval, std::optional<core::QuorumApproval> second_approval) override;

    // Takes the same arguments as aes_gcm_wrap_key but returns a single byte vector, not an
    // AesGcmWrapOutput. Keep the two parameter lists in step.
    [[nodiscard]] AesSetup<std::vector<std::uint8_t>, session::WrapKeyError> wrap_key_aes_gcm_iv_prefixed(
        HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
        std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
        std::optional<core::QuorumApproval> first_approval, std::optional<core::QuorumApproval> second_approval) override;
    using KeyInfoOperations::get_key_info;
    // Gives callers that know only the interface an owning pointer. It shares the existing control
    // block and keeps the session alive as long as it is held; it throws if no shared_ptr owns the
    // session.
    [[nodiscard]] std::shared_ptr<session::ProviderSession> shared_session() override { return shared_from_this(); }

    // Management, import and certificate families (brelton_session_management.cpp).
    [[nodiscard]] SessionOperation<void, SetPolicyError> set_audit_log_level(
        AuditLogLevel level, std::optional<core::QuorumApproval> approval) override;
    // An empty optional inside a success isn't an error, so callers need to handle it apart from
    // both a level and a ListPoliciesError.
    [[nodiscard]] SessionOperation<std::optional<AuditLogLevel>, ListPoliciesError> get_audit_log_level() override;
    [[nodiscard]] CertificateResult<CertificateHandle> create_certificate(
        std::vector<core::Attribute> object_template) override;
    [[nodiscard]] CertificateResult<std::vector<CertificateHandle>> find_certificates(
        std::vector<core::Attribute> object_template) override;
    // Takes over the handle. Once it has been moved in, the caller's pointer is null even if the
    // call fails, so anything needed for a retry has to be kept beforehand.
    [[nodiscard]] CertificateResult<void> destroy_certificate(std::unique_ptr<core::ObjectHandle> handle) override;
    // The shared pointer keeps the handle alive while the call is suspended, and const stops it
    // being altered. Results are one entry type per attribute, so a successful call still needs
    // its entries looked at.
    [[nodiscard]] CertificateResult<std::vector<CertificateAttributeResult>> get_certificate_attribute_values(
        std::shared_ptr<const core::ObjectHandle> handle, std::vector<core::AttributeKind> kinds) override;
    [[nodiscard]] CertificateResult<std::vector<codec::cert_store::AttributeValueEntry>>
    get_all_certificate_attribute_values(std::shared_ptr<const core::ObjectHandle> handle) override;
    [[nodiscard]] CertificateResult<void> set_certificate_attributes(std::shared_ptr<const core::ObjectHandle> handle,
                                                                     std::vector<core::Attribute> attributes) override;
    // Takes a ProviderKey, not an HsmKey, and may give no holder. Test the optional before relying
    // on the key being held.
    [[nodiscard]] std::optional<SessionKeyHolder> hold_key(const ProviderKey& key) override;
    // The bare flag reads poorly at a call site: true skips the check. Name the value where this
    // is called.
    [[nodiscard]] SessionOperation<std::vector<std::uint8_t>, session::ExtractMaskedObjectError> extract_masked_object(
        HsmKey key, bool skip_check) override;
    [[nodiscard]] SessionOperation<MaskedUser, session::ExtractMaskedUserError> extract_masked_user(
        std::string username, core::UserRole role) override;
    // Handle and masked object are both byte vectors, so passing them the wrong way round
    // compiles.
    [[nodiscard]] SessionOperation<void, session::InsertMaskedKeyError> insert_masked_object(
        std::vector<std::uint8_t> key_handle, std::vector<std::uint8_t> masked_object) override;
    [[nodiscard]] SessionOperation<void, session::InsertMaskedUserError> insert_masked_user(MaskedUser user) override;
    // The import builders take neither key material nor a share list as arguments here.
    [[nodiscard]] ProviderKeyBuilder import_aes_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder import_triple_des_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder import_generic_secret_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder import_rsa_private_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder import_rsa_public_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder import_ec_private_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder import_ec_public_key_builder() override;
    [[nodiscard]] SessionOperation<MtlsTrustAnchor, RegisterTrustAnchorError> register_mtls_trust_anchor(
        std::string certificate, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] SessionOperation<void, DeregisterTrustAnchorError> deregister_mtls_trust_anchor(
        TrustAnchorInputData input, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] SessionOperation<std::vector<MtlsTrustAnchor>, ListTrustAnchorsError> list_mtls_trust_anchors() override;
    // Has the same parameter and result types as get_policy, so the HsmPolicy passed in decides
    // what is read, and the compiler won't catch the wrong one.
    [[nodiscard]] SessionOperation<PolicyState, ListPoliciesError> get_mtls_enforcement(HsmPolicy policy) override;
    [[nodiscard]] SessionOperation<void, SetPolicyError> set_mtls_enforcement(
        HsmPolicy policy, std::optional<core::QuorumApproval> approval) override;
    // One method covers all the share operations, with the operation argument deciding what
    // happens for the user. The user is identified by name and role together.
    [[nodiscard]] SessionOperation<void, session::KeyShareError> share_key(
        HsmKey key, std::string user_name, core::UserRole user_role, ShareOperation operation,
        std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] SessionOperation<void, session::ModifyUserError> register_quorum_public_key(
        std::string public_key_pem, QuorumKeyRegistration registration) override;
    [[nodiscard]] SessionOperation<std::vector<ClusterQuorumToken>, session::ListTokensError> list_quorum_tokens() override;
    // The service is a plain number here but a QuorumService in set_quorum_value, so reading a
    // value back after setting it needs a conversion. The result is one value for that service,
    // not a list.
    [[nodiscard]] SessionOperation<std::uint8_t, session::ListQuorumValuesError> list_quorum_values(
        std::uint32_t service) override;
    [[nodiscard]] SessionOperation<void, session::SetQuorumValueError> set_quorum_value(
        QuorumService service, std::uint8_t value, std::optional<core::QuorumApproval> approval) override;
    // The approval is the subject of the call and so is required, unlike the optional approvals
    // that accompany other requests.
    [[nodiscard]] SessionOperation<void, session::ApproveTokenError> approve_quorum_token(
        core::QuorumApproval approval) override;
    // The token comes back as a SecretVec, the type delete_quorum_token also takes, so it can be
    // moved from one to the other without a plain copy.
    [[nodiscard]] SessionOperation<secret_alloc::SecretVec, session::GenerateTokenError> generate_quorum_token(
        QuorumService service, std::optional<HsmKey> key) override;
    [[nodiscard]] SessionOperation<void, session::DeleteTokenError> delete_quorum_token(
        std::optional<secret_alloc::SecretVec> token_data) override;
    // Coarser chrono units convert without a cast: std::chrono::seconds(600) arrives as
    // 600,000,000,000 ns. A bare integer is rejected. The flag selects which timeout is set, so
    // changing both takes two calls.
    [[nodiscard]] SessionOperation<void, session::SetTokenTimeoutError> set_quorum_token_timeout(
        std::chrono::nanoseconds timeout, bool for_first_timeout) override;
    [[nodiscard]] SessionOperation<codec::TokenTimeouts, session::ListTokenTimeoutsError>
    list_quorum_token_timeouts() override;
    // Shares its parameter types and error with set_mtls_enforcement, so check which of the two is
    // meant.
    [[nodiscard]] SessionOperation<void, SetPolicyError> set_policy(
        HsmPolicy policy, std::optional<core::QuorumApproval> approval) override;
    [[nodiscard]] SessionOperation<PolicyState, ListPoliciesError> get_policy(HsmPolicy policy) override;
    [[nodiscard]] ProviderKeyBuilder sp800_108_derive_aes_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder sp800_108_derive_generic_secret_key_builder() override;
    [[nodiscard]] ProviderKeyBuilder sp800_108_derive_des3_key_builder() override;
    // The password is taken by value as a SecretVec, so moving it in leaves no second copy with
    // the caller.
    [[nodiscard]] SessionOperation<void, session::CreateUserError> create_user(
        std::string username, secret_alloc::SecretVec password, core::UserRole role,
        std::optional<core::QuorumApproval> approval) override;
    // The MFA argument has three states: absent, present but a null pointer, and present with a
    // strategy. Checking has_value() alone doesn't rule out null. The closing flag is a bare bool,
    // best named at the call site.
    [[nodiscard]] SessionOperation<void, session::ModifyUserError> change_user_password(
        std::string username, secret_alloc::SecretVec new_password, core::UserRole role,
        std::optional<core::QuorumApproval> approval, std::optional<std::shared_ptr<MfaStrategy>> mfa,
        bool confirm_quorum_change) override;
    // Needs the role as well as the name, as create_user and change_user_password do.
    [[nodiscard]] SessionOperation<void, session::DeleteUserError> delete_user(
        std::string username, core::UserRole role, std::optional<core::QuorumApproval> approval) override;
    // Reports codec::ListError, while its neighbours use error types of the session namespace.
    [[nodiscard]] SessionOperation<std::vector<ListedUser>, codec::ListError> list_users() override;
    [[nodiscard]] SessionOperation<void, session::ActivateClusterError> activate_cluster(
        secret_alloc::SecretVec new_password) override;

    // The login interface (common/login_session.hpp): the login and logout of the key
    // storage layer, their errors boxed. That logout closes the provider, so it sets up no
    // connection again.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> session_login(
        const common::CredentialSource& source) override;
    // Boxing the error lets this fit an interface that knows nothing of LogoutError; callers
    // needing the specific error type should use logout().
    [[nodiscard]] boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> session_logout() override;

    // TrackedSession
    [[nodiscard]] std::uint64_t session_id() const noexcept override { return SessionState::session_id(); }
    // The connection is borrowed and must outlive the await. The result is void, so failures can't
    // be reported through a return value, and a caller can't tell from it whether each key was
    // removed.
    boost::asio::awaitable<void> cleanup_ephemeral_keys_for_connection(connection::HsmConnection& connection) override;
    // An awaitable that is dropped never runs, so this must be awaited to have any effect. It
    // takes no connection, unlike the method above, and likewise has no error result.
    boost::asio::awaitable<void> delete_session_keys() override;
};

// A new session with the provider's next id and a copy of its retry strategy, listed
// among the provider's open sessions; DEBUG "Successfully created session with id: {}".
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<BreltonSession>> create_session(
    std::shared_ptr<provider::Ark1Connection> provider, bool read_write);

}  // namespace velmora::session
