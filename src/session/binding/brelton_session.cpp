/*
 * Puts the operations of a session behind one class whose methods mainly settle lifetimes and hand
 * on. Operations that end in a single result go through on_kept_session with a shared pointer to
 * the session and a plain function from the unnamed namespace, which calls the operation proper.
 * Stream set-ups get the shared pointer itself; the key search builder, secret-key builders and
 * wrap contexts get a weak one. The methods are not coroutines, so the session is captured at the
 * call and not at the first await. create_session makes the object and enters it in the provider's
 * list.
 */
#include "session/binding/brelton_session.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "session/availability/key_info.hpp"
#include "session/binding/kept_session.hpp"
#include "session/core/digest.hpp"
#include "session/core/digest_errors.hpp"
#include "session/core/generate_random.hpp"
#include "session/core/session_info.hpp"
#include "session/keys/find_key_by_handle.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_reference.hpp"
#include "session/keys/key_search.hpp"
#include "session/keys/persist_key.hpp"
#include "session/keys/set_attribute.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_decrypt.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_encrypt.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_sign.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_verify.hpp"
#include "session/mechanisms/cipher/rsa_oaep_encrypt_decrypt.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"
#include "session/mechanisms/sign/ec/ecdsa_verify.hpp"
#include "session/mechanisms/sign/ec/eddsa.hpp"
#include "session/mechanisms/sign/mac/mac_errors.hpp"
#include "session/mechanisms/sign/mac/mac_streams.hpp"
#include "session/mechanisms/sign/mldsa/mldsa.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_recover.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_verify.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_verify.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"
#include "session/mechanisms/wrap_derive/key_export.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/mechanisms/wrap_derive/wrap_key.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_gcm.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/hsm_key.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using binding_detail::on_kept_session;
using platform::LogLevel;

namespace {

// The source stays a reference across the await, so whoever starts the login has to keep it alive
// until it ends. The cluster's detailed error is kept, unlike in simple_login_of.
asio::awaitable<std::expected<void, session::ClusterLoginError>> detailed_login_of(
    BreltonSession& session, const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) {
    co_return co_await session::login_detailed(session.internal(), source, std::move(signer));
}

// Runs the same login as detailed_login_of and narrows its result to core::LoginError through
// simple_login_result, so both forms share one login path.
asio::awaitable<std::expected<void, core::LoginError>> simple_login_of(BreltonSession& session,
                                                                       const common::CredentialSource& source,
                                                                       std::shared_ptr<TokenSigner> signer) {
    co_return simple_login_result(co_await session::login_detailed(session.internal(), source, std::move(signer)));
}

asio::awaitable<std::expected<void, core::InnerErrorBox>> boxed_login_of(BreltonSession& session,
                                                                         const common::CredentialSource& source) {
    auto result = co_await simple_login_of(session, source, nullptr);
    if (!result) co_return std::unexpected(core::InnerErrorBox(std::move(result.error())));
    // Success has to be spelled out as an empty expected, since the coroutine returns a value even
    // when there is nothing to report.
    co_return std::expected<void, core::InnerErrorBox>{};
}

asio::awaitable<std::expected<void, core::InnerErrorBox>> boxed_logout_of(BreltonSession& session) {
    // Passes AfterLogout::Closing, where logout_on leaves the argument at its default; the two
    // logouts are therefore not interchangeable.
    auto result = co_await session::logout(session.internal(), AfterLogout::Closing);
    if (!result) co_return std::unexpected(core::InnerErrorBox(std::move(result.error())));
    co_return std::expected<void, core::InnerErrorBox>{};
}

// The operations made on the kept session, as plain functions: a lambda would give the
// kept frame a member without linkage. Their arguments are the frame's own.
auto digest_on(BreltonSession& s, core::DigestMechanism m) { return start_digest(s.internal(), m); }
// Hands the search a weak pointer, not internal() as the two lookups below do. The kept frame
// holds the session meanwhile, so the pointer can still be locked.
auto find_keys_on(BreltonSession& s, std::vector<core::Attribute>&& a) {
    return session::find_keys(s.weak_from_this(), std::move(a));
}
auto find_key_by_handle_on(BreltonSession& s, std::vector<std::uint8_t>&& h) {
    return session::find_key_by_handle(s.internal(), std::move(h));
}
auto find_key_by_reference_on(BreltonSession& s, std::vector<std::uint8_t>&& r, std::uint8_t t) {
    return session::find_key_by_reference(s.internal(), std::move(r), t);
}
// The key is an rvalue reference to the copy in the kept frame, so moving from it leaves the
// caller's key untouched.
auto get_all_attributes_on(BreltonSession& s, HsmKey&& k) {
    return session::get_all_attributes_for_key(s.internal(), std::move(k));
}
auto get_all_attributes_from_one_hsm_on(BreltonSession& s, HsmKey&& k) {
    return session::get_all_attributes_from_one_hsm(s.internal(), std::move(k));
}
auto export_private_key_on(BreltonSession& s, HsmKey&& k) {
    return session::export_private_key(s.internal(), std::move(k));
}
auto get_key_export_format_on(BreltonSession& s, HsmKey&& k) {
    return session::get_key_export_format(s.internal(), std::move(k));
}
auto export_public_key_on(BreltonSession& s, HsmKey&& k) {
    return session::export_public_key(s.internal(), std::move(k));
}
// Moves its arguments on; wrap_key_aes_gcm delivers the final result itself, so there is nothing
// to convert as in wrap_key_on.
auto wrap_key_gcm_on(BreltonSession& s, QuorumSteps&& q, WrapMechanism&& m, HsmKey&& wrapping, HsmKey&& wrapped,
                     WrapApprovals&& a) {
    return wrap_key_aes_gcm(s.internal(), std::move(q), std::move(m), std::move(wrapping), std::move(wrapped),
                            std::move(a));
}
// The arguments live in the kept session's frame for as long as this runs.
asio::awaitable<std::expected<WrappedKey, session::WrapKeyError>> wrap_key_on(BreltonSession& s, QuorumSteps&& q,
                                                                               WrapMechanism&& m, HsmKey&& wrapping,
                                                                               HsmKey&& wrapped, WrapApprovals&& a) {
    // The steps and both keys go in as lvalues and stay with this frame's owner; mechanism and
    // approvals are given up.
    auto out = co_await session::wrap_key(s.internal(), q, std::move(m), wrapping, wrapped, std::move(a));
    if (!out) co_return std::unexpected(std::move(out.error()));
    // The plain wrap yields a single value, so the second part of WrappedKey stays empty and both
    // wrap paths end in one type.
    co_return WrappedKey{std::move(*out), std::nullopt};
}
// Gets the caller's own key through std::ref, not a copy, so the new state reaches the caller.
auto persist_key_on(BreltonSession& s, HsmKey& k) { return session::persist_key(s, k); }
auto set_attribute_on(BreltonSession& s, HsmKey& k, core::Attribute&& a) {
    return session::set_attribute(s, k, std::move(a));
}
auto set_attribute_by_reference_on(BreltonSession& s, std::vector<std::uint8_t>&& r, core::Attribute&& a,
                                   core::QuorumApproval&& q) {
    return session::set_attribute_by_reference(s, std::move(r), std::move(a), std::move(q));
}
auto get_session_info_on(BreltonSession& s) { return session::get_session_info(s.internal(), s.is_read_write()); }
auto generate_random_on(BreltonSession& s, std::size_t n) { return session::generate_random(s.internal(), n); }
auto key_reference_on(BreltonSession& s, HsmKey&& k, std::uint64_t n) {
    return session::key_reference(s.internal(), std::move(k), n);
}
auto logout_on(BreltonSession& s) { return session::logout(s.internal()); }
auto get_logged_in_username_on(BreltonSession& s) { return session::get_logged_in_username(s.internal()); }
auto get_logged_in_user_role_on(BreltonSession& s) { return session::get_logged_in_user_role(s.internal()); }
// Passes the session's mode beside internal(), as the deletion gets no session object to ask.
auto delete_object_on(BreltonSession& s, HsmKey&& k) {
    return session::delete_object(s.internal(), s.mode(), std::move(k));
}
auto get_key_info_on(BreltonSession& s, std::vector<HsmKey>&& k) {
    return session::get_key_info(s.internal(), s.is_read_only(), std::move(k));
}
auto close_session_on(BreltonSession& s) { return session::close_session(s); }
auto cleanup_keys_for_connection_on(BreltonSession& s, connection::HsmConnection& c) {
    return cleanup_session_keys_for_connection(s.internal(), c);
}

}  // namespace

// The provider comes in weakly, so this pointer does not keep the provider alive. The strategy may
// be null: create_session passes none when the provider has none.
BreltonSession::BreltonSession(core::SessionKind mode, std::weak_ptr<provider::Ark1Connection> provider,
                               core::ProviderSessionId id, std::unique_ptr<dispatcher::RetryStrategy> strategy)
    : SessionState(mode, std::move(provider), id, std::move(strategy)) {}

// A destructor cannot await, and shared_from_this() throws by then, so the keys are released by a
// plain call on the internal state. That state still exists here because bases and members are
// destroyed after this body.
BreltonSession::~BreltonSession() { release_session_keys(internal()); }

// Each operation is made on the session kept from the call (binding/kept_session.hpp) or
// hands the shared pointer to a set-up that keeps it for its streams.
asio::awaitable<std::expected<DigestStreamPair, session::DigestError>> BreltonSession::digest(
    core::DigestMechanism mechanism) {
    // shared_from_this() throws std::bad_weak_ptr for a session not owned by a shared pointer, so
    // sessions are to be made the way create_session does.
    return on_kept_session(shared_from_this(), &digest_on, mechanism);
}

// Weak, so a builder that is kept around does not keep the session alive; the session may be gone
// by the time the builder is used.
ProviderFindKeyBuilder BreltonSession::find_key_builder() { return session::find_key_builder(weak_from_this()); }

asio::awaitable<std::expected<std::vector<HsmKey>, session::KeyReferenceError>> BreltonSession::find_keys(
    std::vector<core::Attribute> attributes) {
    return on_kept_session(shared_from_this(), &find_keys_on, std::move(attributes));
}

// Two layers of result: an error means the lookup failed, an empty optional means it ran and has
// no key to give.
asio::awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>> BreltonSession::find_key_by_handle(
    std::vector<std::uint8_t> handle) {
    return on_kept_session(shared_from_this(), &find_key_by_handle_on, std::move(handle));
}

asio::awaitable<std::expected<std::optional<HsmKey>, session::KeyReferenceError>> BreltonSession::find_key_by_reference(
    std::vector<std::uint8_t> reference, std::uint8_t key_type) {
    return on_kept_session(shared_from_this(), &find_key_by_reference_on, std::move(reference), key_type);
}

// Gives the builder a shared pointer, unlike find_key_builder, so a pending builder can hold the
// session.
GetAttributesBuilder BreltonSession::get_attributes_builder(const HsmKey& key) {
    return GetAttributesBuilder(key, shared_from_this());
}

// The const key is copied into the kept frame, so the caller may drop or change its own before the
// awaitable is run.
asio::awaitable<std::expected<std::vector<AttributeConsistency>, session::GetAttributesError>>
BreltonSession::get_all_attributes(const HsmKey& key) {
    return on_kept_session(shared_from_this(), &get_all_attributes_on, key);
}

// Returns plain attributes from a single HSM, so differences between HSMs do not show;
// get_all_attributes returns AttributeConsistency entries instead.
asio::awaitable<std::expected<std::vector<core::Attribute>, session::GetAttributesError>>
BreltonSession::get_all_attributes_from_one_hsm(const HsmKey& key) {
    return on_kept_session(shared_from_this(), &get_all_attributes_from_one_hsm_on, key);
}

// The one secret-key builder without a share list: nullopt is fixed here, so this call gives no
// way to name users to share a triple DES key with.
ProviderKeyBuilder BreltonSession::triple_des_key_builder() {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::GenerateTripleDesKey, std::nullopt);
}

// nullopt and an empty list stay distinct on the way through; what they mean is settled by the
// template builder.
ProviderKeyBuilder BreltonSession::aes_key_builder(std::optional<std::vector<std::string>> share_users) {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::GenerateAesKey, std::move(share_users));
}

ProviderKeyBuilder BreltonSession::generic_secret_key_builder(std::optional<std::vector<std::string>> share_users) {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::GenerateGenericSecretKey,
                                          std::move(share_users));
}

// Key-pair builders take a shared pointer where the secret-key builders above take a weak one, so
// this builder can keep the session in being.
ProviderKeyPairBuilder BreltonSession::rsa_key_pair_builder(std::optional<std::vector<std::string>> share_users) {
    return session::rsa_key_pair_builder(shared_from_this(), std::move(share_users));
}

ProviderKeyPairBuilder BreltonSession::ec_key_pair_builder(std::optional<std::vector<std::string>> share_users) {
    return session::ec_key_pair_builder(shared_from_this(), std::move(share_users));
}

ProviderKeyPairBuilder BreltonSession::mldsa_key_pair_builder(std::optional<std::vector<std::string>> share_users) {
    return session::mldsa_key_pair_builder(shared_from_this(), std::move(share_users));
}

asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>> BreltonSession::ecdsa_sign_with_no_digest(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    // sign_quorum_steps reads both the session pointer and the approval, so it runs first, in a
    // statement of its own. Inside the argument list it could run after the moves, as the order in
    // which arguments are evaluated is not fixed. Every signing method here that takes an approval
    // follows this order.
    auto steps = sign_quorum_steps(self, approval);
    return session::ecdsa_sign_with_no_digest(std::move(self), std::move(key), std::move(approval), std::move(steps));
}

// Takes no approval and makes no quorum steps; signing with an approval goes through the two
// ecdsa_sign methods that return streams.
asio::awaitable<std::expected<EcdsaSigner, session::EcdsaSignSetupError>> BreltonSession::ecdsa_signer(
    HsmKey key) {
    return session::ecdsa_signer(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EcdsaSignStreams, session::EcdsaSignSetupError>> BreltonSession::ecdsa_sign_with_digest(
    HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    return session::ecdsa_sign_with_digest(std::move(self), std::move(key), mechanism, std::move(approval),
                                           std::move(steps));
}

// Verifying takes no approval, here and in the other verify methods, so the shared pointer can be
// given away in the call itself.
asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
BreltonSession::ecdsa_verify_with_no_digest(HsmKey key) {
    return session::ecdsa_verify_with_no_digest(shared_from_this(), std::move(key));
}

// For a signature to verify, the mechanism has to be the one it was made with.
asio::awaitable<std::expected<EcdsaVerifyStreams, session::EcdsaVerifySetupError>>
BreltonSession::ecdsa_verify_with_digest(HsmKey key, core::DigestMechanism mechanism) {
    return session::ecdsa_verify_with_digest(shared_from_this(), std::move(key), mechanism);
}

// The private key comes back in a SecretVec, where export_public_key uses an ordinary vector. Keep
// it in that type: a copy in an ordinary vector is out of the container's hands.
asio::awaitable<std::expected<secret_alloc::SecretVec, session::KeyExportError>> BreltonSession::export_private_key(
    const HsmKey& key) {
    return on_kept_session(shared_from_this(), &export_private_key_on, key);
}

asio::awaitable<std::expected<std::optional<bool>, session::KeyFormatError>> BreltonSession::get_key_export_format(
    const HsmKey& key) {
    return on_kept_session(shared_from_this(), &get_key_export_format_on, key);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyExportError>> BreltonSession::export_public_key(
    const HsmKey& key) {
    return on_kept_session(shared_from_this(), &export_public_key_on, key);
}

asio::awaitable<std::expected<WrappedKey, session::WrapKeyError>> BreltonSession::wrap_key(WrapMechanism mechanism,
                                                                                            const HsmKey& wrapping_key,
                                                                                            const HsmKey& key_to_wrap,
                                                                                            WrapApprovals approvals) {
    auto self = shared_from_this();
    // Made while self still holds the session: both branches below move self away.
    auto steps = session_quorum_steps(self);
    // The mechanism is inspected before either branch moves it. AES-GCM goes to wrap_key_gcm_on,
    // any other mechanism to wrap_key_on.
    if (is_aes_gcm_wrap(mechanism)) {
        return on_kept_session(std::move(self), &wrap_key_gcm_on, std::move(steps), std::move(mechanism), wrapping_key,
                               key_to_wrap, std::move(approvals));
    }
    // Both keys are copied into the frame, so wrapping_key and key_to_wrap may even be the same
    // object at the caller.
    return on_kept_session(std::move(self), &wrap_key_on, std::move(steps), std::move(mechanism), wrapping_key,
                           key_to_wrap, std::move(approvals));
}

// The caller owns the context, but the context is given the session weakly, so holding one does
// not hold the session.
std::unique_ptr<WrapKeyContext> BreltonSession::aes_no_padding_wrap_context() {
    return make_aes_wrap_context(weak_from_this(), codec::WrapMechanism::AesNoPad);
}

std::unique_ptr<WrapKeyContext> BreltonSession::aes_pkcs5_padding_wrap_context() {
    return make_aes_wrap_context(weak_from_this(), codec::WrapMechanism::AesPkcsPad);
}

std::unique_ptr<WrapKeyContext> BreltonSession::aes_zero_padding_wrap_context() {
    return make_aes_wrap_context(weak_from_this(), codec::WrapMechanism::AesZeroPad);
}

// Returns a refused target at once, without an awaitable, so the result has to be checked before
// the builder is used.
std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::aes_no_padding_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    return new_aes_unwrap_key_builder(weak_from_this(), codec::WrapMechanism::AesNoPad, key_type, object_class,
                                      std::move(share_users));
}

std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::aes_pkcs5_padding_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    return new_aes_unwrap_key_builder(weak_from_this(), codec::WrapMechanism::AesPkcsPad, key_type, object_class,
                                      std::move(share_users));
}

// The three unwrap builders differ in the codec mechanism alone, so a new parameter has to be
// added to all of them. A key has to be unwrapped with the padding it was wrapped with.
std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::aes_zero_padding_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    return new_aes_unwrap_key_builder(weak_from_this(), codec::WrapMechanism::AesZeroPad, key_type, object_class,
                                      std::move(share_users));
}

// The key is the caller's: it gets the new state when the operation ends.
asio::awaitable<std::expected<void, session::PersistKeyError>> BreltonSession::persist_key(HsmKey& key) {
    // std::ref is needed: a plain argument would be copied into the frame and the caller's key
    // would keep its old state. The caller must keep the key alive until the awaitable ends.
    return on_kept_session(shared_from_this(), &persist_key_on, std::ref(key));
}

asio::awaitable<std::expected<void, session::SetAttributeError>> BreltonSession::set_attribute(
    HsmKey& key, core::Attribute attribute) {
    return on_kept_session(shared_from_this(), &set_attribute_on, std::ref(key), std::move(attribute));
}

// Works from reference bytes, so there is no HsmKey of the caller's to bring up to date, and the
// arguments are owned by the frame. The approval is required here, not optional as in the signing
// methods.
asio::awaitable<std::expected<void, session::SetAttributeError>> BreltonSession::set_attribute_by_reference(
    std::vector<std::uint8_t> reference, core::Attribute attribute, core::QuorumApproval approval) {
    return on_kept_session(shared_from_this(), &set_attribute_by_reference_on, std::move(reference),
                           std::move(attribute), std::move(approval));
}

asio::awaitable<SessionInfo> BreltonSession::get_session_info() {
    return on_kept_session(shared_from_this(), &get_session_info_on);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, GenerateRandomError>> BreltonSession::generate_random(
    std::size_t count) {
    return on_kept_session(shared_from_this(), &generate_random_on, count);
}

// Raw RSA with the private key: no padding is added, so the input has to suit the modulus size
// itself.
asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>> BreltonSession::private_key_encrypt(
    HsmKey key) {
    return rsa_no_padding_private_key_encrypt(shared_from_this(), std::move(key));
}

// The modulus comes from the caller, if at all; nullopt is handed on and not filled in here.
asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
BreltonSession::private_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) {
    return rsa_no_padding_private_key_encrypt_with_modulus(shared_from_this(), std::move(key), std::move(modulus));
}

// Yields RawRsaVerifyStreams and not the RawRsaStreams of the other raw RSA methods, so it cannot
// be swapped in where those are expected.
asio::awaitable<std::expected<RawRsaVerifyStreams, RawRsaSetupError>> BreltonSession::public_key_decrypt(HsmKey key) {
    return rsa_no_padding_public_key_decrypt(shared_from_this(), std::move(key));
}

// Takes and returns the same types as private_key_encrypt, so the compiler does not catch a mix-up
// of the two.
asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>> BreltonSession::public_key_encrypt(
    HsmKey key) {
    return rsa_no_padding_public_key_encrypt(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
BreltonSession::public_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) {
    return rsa_no_padding_public_key_encrypt_with_modulus(shared_from_this(), std::move(key), std::move(modulus));
}

// The output is a SecretVec here, as it is decrypted data; the encrypting methods give
// StreamBytes.
asio::awaitable<std::expected<RawRsaStreams<secret_alloc::SecretVec>, RawRsaSetupError>>
BreltonSession::private_key_decrypt(HsmKey key) {
    return rsa_no_padding_private_key_decrypt(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>> BreltonSession::sign_recover(
    HsmKey key) {
    return session::sign_recover(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>> BreltonSession::verify_recover(
    HsmKey key) {
    return session::verify_recover(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, session::KeyReferenceOperationError>>
BreltonSession::key_reference(const HsmKey& key, std::uint64_t length) {
    return on_kept_session(shared_from_this(), &key_reference_on, key, length);
}

// Without a digest kind the optional travels on empty. Verifying needs a matching choice, as
// PKCS#1 v1.5 puts the digest's identity inside the signature.
asio::awaitable<std::expected<RsaPkcsSignStreams, session::RsaPkcsSignSetupError>> BreltonSession::rsa_pkcs_sign(
    HsmKey key, std::optional<DigestKind> digest, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    return session::rsa_pkcs_sign(std::move(self), std::move(key), digest, std::move(approval), std::move(steps));
}

asio::awaitable<std::expected<RsaPkcsSigner, session::RsaPkcsSignSetupError>>
BreltonSession::rsa_pkcs_signer(HsmKey key) {
    return session::rsa_pkcs_signer(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>> BreltonSession::rsa_pss_sign_no_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    // The false says that the input is not to be hashed on the way; rsa_pss_sign_with_digest
    // passes true to the same function. Salt length and hash have to be given again when
    // verifying.
    return session::rsa_pss_sign(std::move(self), std::move(key), salt_length, hash, false, std::move(approval),
                                 std::move(steps));
}

asio::awaitable<std::expected<RsaPssSigner, provider::RsaSignError>> BreltonSession::rsa_pss_signer(
    HsmKey key, std::uint64_t salt_length, PssHash hash) {
    return session::rsa_pss_signer(shared_from_this(), std::move(key), salt_length, hash);
}

asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>> BreltonSession::rsa_pss_sign_with_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    return session::rsa_pss_sign(std::move(self), std::move(key), salt_length, hash, true, std::move(approval),
                                 std::move(steps));
}

asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>> BreltonSession::rsa_pss_verify_no_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash) {
    // false pairs with rsa_pss_sign_no_digest; with true the input would be hashed first and a
    // signature made there over the same input would not verify.
    return session::rsa_pss_verify(shared_from_this(), std::move(key), salt_length, hash, false);
}

asio::awaitable<std::expected<CmacSignStreams, session::KeyValidationError>> BreltonSession::cmac_sign(HsmKey key) {
    return session::cmac_sign(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<CmacVerifyStreams, session::KeyValidationError>> BreltonSession::cmac_verify(HsmKey key) {
    return session::cmac_verify(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> BreltonSession::sign_pure(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    return session::eddsa_sign_pure(std::move(self), std::move(key), std::move(approval), std::move(steps));
}

// Pure, undigested and digested EdDSA return the same stream type, so the caller has to remember
// which method signed in order to pick the verify method that goes with it.
asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> BreltonSession::sign_with_no_digest(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    return session::eddsa_sign_with_no_digest(std::move(self), std::move(key), std::move(approval), std::move(steps));
}

asio::awaitable<std::expected<EddsaSignStreams, session::EcdsaSignSetupError>> BreltonSession::sign_with_digest(
    HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    return session::eddsa_sign_with_digest(std::move(self), std::move(key), mechanism, std::move(approval),
                                           std::move(steps));
}

asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>> BreltonSession::verify_pure(HsmKey key) {
    return session::eddsa_verify_pure(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>> BreltonSession::verify_with_no_digest(
    HsmKey key) {
    return session::eddsa_verify_with_no_digest(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EddsaVerifyStreams, session::EcdsaVerifySetupError>> BreltonSession::verify_with_digest(
    HsmKey key, core::DigestMechanism mechanism) {
    return session::eddsa_verify_with_digest(shared_from_this(), std::move(key), mechanism);
}

asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> BreltonSession::mldsa_sign(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    // ExternalPure takes the message itself; this argument is the one that tells the call from
    // mldsa_sign_external_mu.
    return session::mldsa_sign(std::move(self), std::move(key), std::move(approval), std::move(steps),
                               codec::MldsaInterface::ExternalPure);
}

asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>> BreltonSession::mldsa_verify(HsmKey key) {
    return session::mldsa_verify(shared_from_this(), std::move(key), codec::MldsaInterface::ExternalPure);
}

asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> BreltonSession::mldsa_sign_external_mu(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = sign_quorum_steps(self, approval);
    // With MsgExternalMu the input is the message representative mu, computed by the caller, and
    // not the message.
    return session::mldsa_sign(std::move(self), std::move(key), std::move(approval), std::move(steps),
                               codec::MldsaInterface::MsgExternalMu);
}

// Takes mu as input, like its signing counterpart; giving it the message instead would fail the
// check.
asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>> BreltonSession::mldsa_verify_external_mu(
    HsmKey key) {
    return session::mldsa_verify(shared_from_this(), std::move(key), codec::MldsaInterface::MsgExternalMu);
}

asio::awaitable<std::expected<HmacSignStreams, session::MacStreamError>> BreltonSession::hmac_sign(
    HsmKey key, HmacAlgorithm algorithm) {
    return session::hmac_sign(shared_from_this(), std::move(key), algorithm);
}

// The algorithm has to match the one used for signing, as a MAC does not carry it.
asio::awaitable<std::expected<HmacVerifyStreams, session::MacVerifyError>> BreltonSession::hmac_verify(
    HsmKey key, HmacAlgorithm algorithm) {
    return session::hmac_verify(shared_from_this(), std::move(key), algorithm);
}

asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>> BreltonSession::rsa_pss_verify_with_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash) {
    return session::rsa_pss_verify(shared_from_this(), std::move(key), salt_length, hash, true);
}

asio::awaitable<std::expected<RsaPkcsVerifyStreams, session::RsaPkcsVerifySetupError>> BreltonSession::rsa_pkcs_verify(
    HsmKey key, std::optional<DigestKind> digest) {
    return session::rsa_pkcs_verify(shared_from_this(), std::move(key), digest);
}

// PKCS#1 v1.5 padding takes at least 11 bytes, so one block holds at most the modulus length minus
// 11: 245 bytes for a 2048-bit key.
asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> BreltonSession::encrypt(HsmKey key) {
    return session::rsa_pkcs_encrypt(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> BreltonSession::decrypt(HsmKey key) {
    return session::rsa_pkcs_decrypt(shared_from_this(), std::move(key));
}

// The OAEP hash and the MGF1 hash are chosen apart and have the same type, so swapping them
// compiles; decryption needs the same pair in the same order.
asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>> BreltonSession::rsa_pkcs_oaep_encrypt(
    HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) {
    return session::rsa_pkcs_oaep_encrypt(shared_from_this(), std::move(key), oaep_hash, mgf1_hash);
}

asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>> BreltonSession::rsa_pkcs_oaep_decrypt(
    HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) {
    return session::rsa_pkcs_oaep_decrypt(shared_from_this(), std::move(key), oaep_hash, mgf1_hash);
}

// The credential source is the caller's, as the interface has it.
asio::awaitable<std::expected<void, core::LoginError>> BreltonSession::login(const common::CredentialSource& source) {
    // std::cref keeps the credentials from being copied into the frame, so the source must stay
    // alive until the login ends. The empty pointer stands for no token signer.
    return on_kept_session(shared_from_this(), &simple_login_of, std::cref(source), std::shared_ptr<TokenSigner>());
}

asio::awaitable<std::expected<void, core::LoginError>> BreltonSession::login_with_token_signer(
    const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) {
    return on_kept_session(shared_from_this(), &simple_login_of, std::cref(source), std::move(signer));
}

// Same login as login(), with the ClusterLoginError left whole for callers that need more than
// core::LoginError.
asio::awaitable<std::expected<void, session::ClusterLoginError>> BreltonSession::login_detailed(
    const common::CredentialSource& source) {
    return on_kept_session(shared_from_this(), &detailed_login_of, std::cref(source), std::shared_ptr<TokenSigner>());
}

asio::awaitable<std::expected<void, session::ClusterLoginError>> BreltonSession::login_with_token_signer_detailed(
    const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) {
    return on_kept_session(shared_from_this(), &detailed_login_of, std::cref(source), std::move(signer));
}

// Not the logout used by session_logout: this one leaves AfterLogout at its default and returns
// LogoutError unboxed.
asio::awaitable<std::expected<void, session::LogoutError>> BreltonSession::logout() {
    return on_kept_session(shared_from_this(), &logout_on);
}

asio::awaitable<std::optional<std::string>> BreltonSession::get_logged_in_username() {
    return on_kept_session(shared_from_this(), &get_logged_in_username_on);
}

asio::awaitable<std::optional<core::UserRole>> BreltonSession::get_logged_in_user_role() {
    return on_kept_session(shared_from_this(), &get_logged_in_user_role_on);
}

asio::awaitable<std::expected<void, session::DeleteObjectError>> BreltonSession::delete_object(const HsmKey& key) {
    return on_kept_session(shared_from_this(), &delete_object_on, key);
}

asio::awaitable<std::expected<std::vector<KeyInfo>, session::GetKeyInfoError>> BreltonSession::get_key_info(
    std::vector<HsmKey> keys) {
    return on_kept_session(shared_from_this(), &get_key_info_on, std::move(keys));
}

// Closing needs the session alive to its end, so the frame's shared pointer matters here even when
// the caller drops its own at once.
asio::awaitable<std::expected<void, session::CloseSessionError>> BreltonSession::close_session() {
    return on_kept_session(shared_from_this(), &close_session_on);
}

// Held weakly, as the cluster's list holds its sessions: a session that is gone has no keys.
asio::awaitable<void> BreltonSession::delete_session_keys() { return session::delete_session_keys(weak_from_this()); }

// Hides the error type in an InnerErrorBox, so the caller does not need to know this session's own
// error types.
asio::awaitable<std::expected<void, core::InnerErrorBox>> BreltonSession::session_login(
    const common::CredentialSource& source) {
    return on_kept_session(shared_from_this(), &boxed_login_of, std::cref(source));
}

asio::awaitable<std::expected<void, core::InnerErrorBox>> BreltonSession::session_logout() {
    return on_kept_session(shared_from_this(), &boxed_logout_of);
}

// The qualified name is needed: a bare debug() would call this method again without end.
std::string BreltonSession::debug() const { return SessionState::debug(); }

asio::awaitable<void> BreltonSession::cleanup_ephemeral_keys_for_connection(connection::HsmConnection& connection) {
    // The connection is not copied; it has to stay alive until the cleanup has ended.
    return on_kept_session(shared_from_this(), &cleanup_keys_for_connection_on, std::ref(connection));
}

// Makes a session and enters it in the provider's list, if there is one, before returning. The
// provider must not be null: it is read at once.
asio::awaitable<std::shared_ptr<BreltonSession>> create_session(std::shared_ptr<provider::Ark1Connection> provider,
                                                                bool read_write) {
    const core::ProviderSessionId id{provider->next_session_id()};
    std::unique_ptr<dispatcher::RetryStrategy> strategy;
    // Each session gets a clone of its own instead of sharing the provider's strategy object;
    // strategy stays null when the provider has none.
    if (const auto& shared = provider->retry_strategy()) strategy = shared->clone_box();
    // Ownership by a shared pointer is what lets shared_from_this() work in the methods. provider
    // is copied, not moved, as it is used again below.
    auto session = std::make_shared<BreltonSession>(read_write ? core::SessionKind::ReadWrite : core::SessionKind::ReadOnly,
                                                    provider, id, std::move(strategy));
    // A provider without a list is accepted; the session is then returned without being
    // registered.
    if (const auto& list = provider->session_list()) {
        // The write lock is awaited, so other work may run in between. The guard ends with this
        // block, before the log line and the return.
        auto guard = co_await list->lock.write();
        list->sessions.push_back(session);
    }
    platform::log(LogLevel::debug, kSessionLogTarget, "Successfully created session with id: {}", id.inner);
    co_return session;
}

}  // namespace velmora::session
