#include "session/core/brelton_session.hpp"

#include <algorithm>
#include <utility>

#include "platform/log.hpp"
#include "session/availability/key_info.hpp"
#include "session/core/digest.hpp"
#include "session/core/generate_random.hpp"
#include "session/core/session_info.hpp"
#include "session/keys/find_key_by_handle.hpp"
#include "session/keys/get_all_attributes.hpp"
#include "session/keys/get_attributes.hpp"
#include "session/keys/key_reference.hpp"
#include "session/keys/key_search.hpp"
#include "session/keys/persist_key.hpp"
#include "session/keys/set_attribute.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/lifecycle/session_keys.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_decrypt.hpp"
#include "session/mechanisms/cipher/rsa_no_padding_encrypt.hpp"
#include "session/mechanisms/cipher/rsa_oaep_encrypt_decrypt.hpp"
#include "session/mechanisms/cipher/rsa_pkcs_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/ecdsa_sign.hpp"
#include "session/mechanisms/sign/ecdsa_verify.hpp"
#include "session/mechanisms/sign/eddsa.hpp"
#include "session/mechanisms/sign/mac_streams.hpp"
#include "session/mechanisms/sign/mldsa.hpp"
#include "session/mechanisms/sign/rsa_no_padding_sign.hpp"
#include "session/mechanisms/sign/rsa_no_padding_verify.hpp"
#include "session/mechanisms/sign/rsa_pkcs_recover.hpp"
#include "session/mechanisms/sign/rsa_pkcs_sign.hpp"
#include "session/mechanisms/sign/rsa_pkcs_verify.hpp"
#include "session/mechanisms/sign/rsa_pss_sign.hpp"
#include "session/mechanisms/sign/rsa_pss_verify.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"
#include "session/mechanisms/wrap_derive/key_export.hpp"
#include "session/mechanisms/wrap_derive/wrap_key.hpp"
#include "session/mechanisms/wrap_derive/wrap_key_gcm.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

core::QuorumApproval deep_copy(const core::QuorumApproval& approval) {
    core::QuorumApproval copy{approval.token_data.clone(), {}};
    copy.signatures.reserve(approval.signatures.size());
    for (const auto& s : approval.signatures) copy.signatures.push_back({s.username, s.role, s.signature.clone()});
    return copy;
}

}  // namespace

std::optional<core::QuorumApproval> ApprovedQuorumTokenTracker::get(std::uint32_t service) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(service);
    if (it == tokens_.end()) return std::nullopt;
    return deep_copy(it->second);
}

void ApprovedQuorumTokenTracker::insert(std::uint32_t service, core::QuorumApproval approval) {
    std::optional<core::QuorumApproval> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    auto [it, inserted] = tokens_.try_emplace(service, std::move(approval));
    if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(approval);
    }
}

void ApprovedQuorumTokenTracker::remove(std::uint32_t service) {
    std::lock_guard lock(mutex_);
    tokens_.erase(service);
}

std::optional<std::vector<core::QuorumService>> ApprovedQuorumTokenTracker::services_for_debug() const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    std::vector<core::QuorumService> out;
    out.reserve(tokens_.size());
    for (const auto& [service, approval] : tokens_) out.push_back(static_cast<core::QuorumService>(service));
    std::sort(out.begin(), out.end());
    return out;
}

std::string session_record_debug(const BreltonSessionInternal& record, core::SessionKind mode) {
    core::SessionDebugView view;
    view.mode = mode;
    view.session_id = record.session_id;
    if (auto guard = const_cast<async::Mutex&>(record.ephemeral_key_tracker.mutex).try_lock()) {
        view.ephemeral_keys = record.ephemeral_key_tracker.keys.size();
    }
    view.approved_services = record.approved_quorum_token_tracker.services_for_debug();
    if (record.retry_strategy) view.retry_strategy = record.retry_strategy->debug();
    return core::session_debug(view);
}

BreltonSession::BreltonSession(core::SessionKind mode, std::weak_ptr<provider::Ark1Connection> provider,
                               core::ProviderSessionId id, std::unique_ptr<dispatcher::RetryStrategy> strategy)
    : mode_(mode), internal_(std::move(provider), id, std::move(strategy)) {}

BreltonSession::~BreltonSession() { release_session_keys(internal_); }

asio::awaitable<std::expected<DigestStreamPair, provider::DigestError>> BreltonSession::digest(
    core::DigestMechanism mechanism) {
    co_return co_await start_digest(internal(), mechanism);
}

ProviderFindKeyBuilder BreltonSession::find_key_builder() { return session::find_key_builder(weak_from_this()); }

asio::awaitable<std::expected<std::vector<HsmKey>, provider::KeyReferenceError>> BreltonSession::find_keys(
    std::vector<core::Attribute> attributes) {
    std::weak_ptr<BreltonSession> self = weak_from_this();
    co_return co_await session::find_keys(self, std::move(attributes));
}

asio::awaitable<std::expected<std::optional<HsmKey>, provider::KeyReferenceError>> BreltonSession::find_key_by_handle(
    std::vector<std::uint8_t> handle) {
    auto self = shared_from_this();
    co_return co_await session::find_key_by_handle(internal_, std::move(handle));
}

asio::awaitable<std::expected<std::optional<HsmKey>, provider::KeyReferenceError>> BreltonSession::find_key_by_reference(
    std::vector<std::uint8_t> reference, std::uint8_t key_type) {
    auto self = shared_from_this();
    co_return co_await session::find_key_by_reference(internal_, std::move(reference), key_type);
}

GetAttributesBuilder BreltonSession::get_attributes_builder(const HsmKey& key) {
    return GetAttributesBuilder(key, shared_from_this());
}

asio::awaitable<std::expected<std::vector<AttributeConsistency>, provider::GetAttributesError>>
BreltonSession::get_all_attributes(const HsmKey& key) {
    auto self = shared_from_this();
    co_return co_await session::get_all_attributes_for_key(internal_, key);
}

asio::awaitable<std::expected<std::vector<core::Attribute>, provider::GetAttributesError>>
BreltonSession::get_all_attributes_from_one_hsm(const HsmKey& key) {
    auto self = shared_from_this();
    co_return co_await session::get_all_attributes_from_one_hsm(internal_, key);
}

ProviderKeyBuilder BreltonSession::triple_des_key_builder() {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::GenerateTripleDesKey, std::nullopt);
}

ProviderKeyBuilder BreltonSession::aes_key_builder(std::optional<std::vector<std::string>> share_users) {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::GenerateAesKey, std::move(share_users));
}

ProviderKeyBuilder BreltonSession::generic_secret_key_builder(std::optional<std::vector<std::string>> share_users) {
    return new_attribute_template_builder(weak_from_this(), core::OperationMode::GenerateGenericSecretKey,
                                          std::move(share_users));
}

ProviderKeyPairBuilder BreltonSession::rsa_key_pair_builder(std::optional<std::vector<std::string>> share_users) {
    return session::rsa_key_pair_builder(shared_from_this(), std::move(share_users));
}

ProviderKeyPairBuilder BreltonSession::ec_key_pair_builder(std::optional<std::vector<std::string>> share_users) {
    return session::ec_key_pair_builder(shared_from_this(), std::move(share_users));
}

ProviderKeyPairBuilder BreltonSession::mldsa_key_pair_builder(std::optional<std::vector<std::string>> share_users) {
    return session::mldsa_key_pair_builder(shared_from_this(), std::move(share_users));
}

asio::awaitable<std::expected<EcdsaSignStreams, provider::EcdsaSignSetupError>> BreltonSession::ecdsa_sign_with_no_digest(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::ecdsa_sign_with_no_digest(self, std::move(key), std::move(approval), std::move(steps));
}

asio::awaitable<std::expected<EcdsaSignStreams, provider::EcdsaSignSetupError>> BreltonSession::ecdsa_sign_with_digest(
    HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::ecdsa_sign_with_digest(self, std::move(key), mechanism, std::move(approval),
                                                       std::move(steps));
}

asio::awaitable<std::expected<EcdsaVerifyStreams, provider::EcdsaVerifySetupError>>
BreltonSession::ecdsa_verify_with_no_digest(HsmKey key) {
    auto self = shared_from_this();
    co_return co_await session::ecdsa_verify_with_no_digest(self, std::move(key));
}

asio::awaitable<std::expected<EcdsaVerifyStreams, provider::EcdsaVerifySetupError>>
BreltonSession::ecdsa_verify_with_digest(HsmKey key, core::DigestMechanism mechanism) {
    auto self = shared_from_this();
    co_return co_await session::ecdsa_verify_with_digest(self, std::move(key), mechanism);
}

asio::awaitable<std::expected<secret_alloc::SecretVec, provider::KeyExportError>> BreltonSession::export_private_key(
    const HsmKey& key) {
    auto self = shared_from_this();  // held across the awaits
    co_return co_await session::export_private_key(internal_, key);
}

asio::awaitable<std::expected<std::optional<bool>, provider::KeyFormatError>> BreltonSession::get_key_export_format(
    const HsmKey& key) {
    auto self = shared_from_this();  // held across the awaits
    co_return co_await session::get_key_export_format(internal_, key);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, provider::KeyExportError>> BreltonSession::export_public_key(
    const HsmKey& key) {
    auto self = shared_from_this();  // held across the awaits
    co_return co_await session::export_public_key(internal_, key);
}

asio::awaitable<std::expected<Bytes, provider::WrapKeyError>> BreltonSession::wrap_key(WrapMechanism mechanism,
                                                                                       const HsmKey& wrapping_key,
                                                                                       const HsmKey& key_to_wrap,
                                                                                       WrapApprovals approvals) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    if (is_aes_gcm_wrap(mechanism)) {
        co_return co_await wrap_key_aes_gcm(internal_, steps, std::move(mechanism), wrapping_key, key_to_wrap,
                                            std::move(approvals));
    }
    co_return co_await session::wrap_key(internal_, steps, std::move(mechanism), wrapping_key, key_to_wrap,
                                         std::move(approvals));
}

std::unique_ptr<WrapKeyContext> BreltonSession::aes_no_padding_wrap_context() {
    return make_aes_wrap_context(weak_from_this(), codec::WrapMechanism::AesNoPad);
}

std::unique_ptr<WrapKeyContext> BreltonSession::aes_pkcs5_padding_wrap_context() {
    return make_aes_wrap_context(weak_from_this(), codec::WrapMechanism::AesPkcsPad);
}

std::unique_ptr<WrapKeyContext> BreltonSession::aes_zero_padding_wrap_context() {
    return make_aes_wrap_context(weak_from_this(), codec::WrapMechanism::AesZeroPad);
}

std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError> BreltonSession::aes_no_padding_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    return new_aes_unwrap_key_builder(weak_from_this(), codec::WrapMechanism::AesNoPad, key_type, object_class,
                                      std::move(share_users));
}

std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError> BreltonSession::aes_pkcs5_padding_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    return new_aes_unwrap_key_builder(weak_from_this(), codec::WrapMechanism::AesPkcsPad, key_type, object_class,
                                      std::move(share_users));
}

std::expected<AesUnwrapKeyBuilder, provider::UnwrapTargetError> BreltonSession::aes_zero_padding_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, std::optional<std::vector<std::string>> share_users) {
    return new_aes_unwrap_key_builder(weak_from_this(), codec::WrapMechanism::AesZeroPad, key_type, object_class,
                                      std::move(share_users));
}

asio::awaitable<std::expected<void, provider::PersistKeyError>> BreltonSession::persist_key(HsmKey& key) {
    auto self = shared_from_this();
    co_return co_await session::persist_key(*self, key);
}

asio::awaitable<std::expected<void, provider::SetAttributeError>> BreltonSession::set_attribute(
    HsmKey& key, core::Attribute attribute) {
    auto self = shared_from_this();
    co_return co_await session::set_attribute(*self, key, std::move(attribute));
}

asio::awaitable<std::expected<void, provider::SetAttributeError>> BreltonSession::set_attribute_by_reference(
    std::vector<std::uint8_t> reference, core::Attribute attribute, core::QuorumApproval approval) {
    auto self = shared_from_this();
    co_return co_await session::set_attribute_by_reference(*self, std::move(reference), std::move(attribute),
                                                           std::move(approval));
}

asio::awaitable<SessionInfo> BreltonSession::get_session_info() {
    auto self = shared_from_this();
    co_return co_await session::get_session_info(internal_, is_read_write());
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, GenerateRandomError>> BreltonSession::generate_random(
    std::size_t count) {
    auto self = shared_from_this();
    co_return co_await session::generate_random(internal_, count);
}

asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>> BreltonSession::private_key_encrypt(
    HsmKey key) {
    auto self = shared_from_this();
    co_return co_await rsa_no_padding_private_key_encrypt(self, std::move(key));
}

asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
BreltonSession::private_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) {
    auto self = shared_from_this();
    co_return co_await rsa_no_padding_private_key_encrypt_with_modulus(self, std::move(key), std::move(modulus));
}

asio::awaitable<std::expected<RawRsaVerifyStreams, RawRsaSetupError>> BreltonSession::public_key_decrypt(HsmKey key) {
    auto self = shared_from_this();
    co_return co_await rsa_no_padding_public_key_decrypt(self, std::move(key));
}

asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>> BreltonSession::public_key_encrypt(
    HsmKey key) {
    auto self = shared_from_this();
    co_return co_await rsa_no_padding_public_key_encrypt(self, std::move(key));
}

asio::awaitable<std::expected<RawRsaStreams<StreamBytes>, RawRsaSetupError>>
BreltonSession::public_key_encrypt_with_modulus(HsmKey key, std::optional<StreamBytes> modulus) {
    auto self = shared_from_this();
    co_return co_await rsa_no_padding_public_key_encrypt_with_modulus(self, std::move(key), std::move(modulus));
}

asio::awaitable<std::expected<RawRsaStreams<secret_alloc::SecretVec>, RawRsaSetupError>>
BreltonSession::private_key_decrypt(HsmKey key) {
    auto self = shared_from_this();
    co_return co_await rsa_no_padding_private_key_decrypt(self, std::move(key));
}

asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>> BreltonSession::sign_recover(
    HsmKey key) {
    auto self = shared_from_this();
    co_return co_await session::sign_recover(self, std::move(key));
}

asio::awaitable<std::expected<RsaPkcsRecoverStreams, session::RsaPkcsRecoverSetupError>> BreltonSession::verify_recover(
    HsmKey key) {
    auto self = shared_from_this();
    co_return co_await session::verify_recover(self, std::move(key));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, provider::KeyReferenceOperationError>>
BreltonSession::key_reference(const HsmKey& key, std::uint64_t length) {
    auto self = shared_from_this();
    co_return co_await session::key_reference(internal_, key, length);
}

asio::awaitable<std::expected<RsaPkcsSignStreams, session::RsaPkcsSignSetupError>> BreltonSession::rsa_pkcs_sign(
    HsmKey key, std::optional<DigestKind> digest, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::rsa_pkcs_sign(self, std::move(key), digest, std::move(approval), std::move(steps));
}

asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>> BreltonSession::rsa_pss_sign_no_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::rsa_pss_sign(self, std::move(key), salt_length, hash, false, std::move(approval),
                                             std::move(steps));
}

asio::awaitable<std::expected<RsaPssSignStreams, provider::RsaSignError>> BreltonSession::rsa_pss_sign_with_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::rsa_pss_sign(self, std::move(key), salt_length, hash, true, std::move(approval),
                                             std::move(steps));
}

asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>> BreltonSession::rsa_pss_verify_no_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pss_verify(self, std::move(key), salt_length, hash, false);
}

asio::awaitable<std::expected<CmacSignStreams, session::KeyValidationError>> BreltonSession::cmac_sign(HsmKey key) {
    co_return co_await session::cmac_sign(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<CmacVerifyStreams, session::KeyValidationError>> BreltonSession::cmac_verify(HsmKey key) {
    co_return co_await session::cmac_verify(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EddsaSignStreams, provider::EcdsaSignSetupError>> BreltonSession::sign_pure(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::eddsa_sign_pure(self, std::move(key), std::move(approval), std::move(steps));
}

asio::awaitable<std::expected<EddsaSignStreams, provider::EcdsaSignSetupError>> BreltonSession::sign_with_no_digest(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::eddsa_sign_with_no_digest(self, std::move(key), std::move(approval), std::move(steps));
}

asio::awaitable<std::expected<EddsaSignStreams, provider::EcdsaSignSetupError>> BreltonSession::sign_with_digest(
    HsmKey key, core::DigestMechanism mechanism, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::eddsa_sign_with_digest(self, std::move(key), mechanism, std::move(approval),
                                                       std::move(steps));
}

asio::awaitable<std::expected<EddsaVerifyStreams, provider::EcdsaVerifySetupError>> BreltonSession::verify_pure(HsmKey key) {
    co_return co_await session::eddsa_verify_pure(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EddsaVerifyStreams, provider::EcdsaVerifySetupError>> BreltonSession::verify_with_no_digest(
    HsmKey key) {
    co_return co_await session::eddsa_verify_with_no_digest(shared_from_this(), std::move(key));
}

asio::awaitable<std::expected<EddsaVerifyStreams, provider::EcdsaVerifySetupError>> BreltonSession::verify_with_digest(
    HsmKey key, core::DigestMechanism mechanism) {
    co_return co_await session::eddsa_verify_with_digest(shared_from_this(), std::move(key), mechanism);
}

asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> BreltonSession::mldsa_sign(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::mldsa_sign(self, std::move(key), std::move(approval), std::move(steps),
                                           codec::MldsaInterface::ExternalPure);
}

asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>> BreltonSession::mldsa_verify(HsmKey key) {
    co_return co_await session::mldsa_verify(shared_from_this(), std::move(key), codec::MldsaInterface::ExternalPure);
}

asio::awaitable<std::expected<MldsaSignStreams, session::MldsaSetupError>> BreltonSession::mldsa_sign_external_mu(
    HsmKey key, std::optional<core::QuorumApproval> approval) {
    auto self = shared_from_this();
    auto steps = session_quorum_steps(self);
    co_return co_await session::mldsa_sign(self, std::move(key), std::move(approval), std::move(steps),
                                           codec::MldsaInterface::MsgExternalMu);
}

asio::awaitable<std::expected<MldsaVerifyStreams, session::MldsaSetupError>> BreltonSession::mldsa_verify_external_mu(
    HsmKey key) {
    co_return co_await session::mldsa_verify(shared_from_this(), std::move(key), codec::MldsaInterface::MsgExternalMu);
}

asio::awaitable<std::expected<HmacSignStreams, provider::MacStreamError>> BreltonSession::hmac_sign(
    HsmKey key, HmacAlgorithm algorithm) {
    co_return co_await session::hmac_sign(shared_from_this(), std::move(key), algorithm);
}

asio::awaitable<std::expected<HmacVerifyStreams, provider::MacVerifyError>> BreltonSession::hmac_verify(
    HsmKey key, HmacAlgorithm algorithm) {
    co_return co_await session::hmac_verify(shared_from_this(), std::move(key), algorithm);
}

asio::awaitable<std::expected<RsaPssVerifyStreams, provider::RsaSignError>> BreltonSession::rsa_pss_verify_with_digest(
    HsmKey key, std::uint64_t salt_length, PssHash hash) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pss_verify(self, std::move(key), salt_length, hash, true);
}

asio::awaitable<std::expected<RsaPkcsVerifyStreams, session::RsaPkcsVerifySetupError>> BreltonSession::rsa_pkcs_verify(
    HsmKey key, std::optional<DigestKind> digest) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pkcs_verify(self, std::move(key), digest);
}

asio::awaitable<std::expected<RsaPkcsEncryptStreams, RsaPkcsCipherSetupError>> BreltonSession::encrypt(HsmKey key) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pkcs_encrypt(self, std::move(key));
}

asio::awaitable<std::expected<RsaPkcsDecryptStreams, RsaPkcsCipherSetupError>> BreltonSession::decrypt(HsmKey key) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pkcs_decrypt(self, std::move(key));
}

asio::awaitable<std::expected<RsaOaepEncryptStreams, RsaOaepSetupError>> BreltonSession::rsa_pkcs_oaep_encrypt(
    HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pkcs_oaep_encrypt(self, std::move(key), oaep_hash, mgf1_hash);
}

asio::awaitable<std::expected<RsaOaepDecryptStreams, RsaOaepSetupError>> BreltonSession::rsa_pkcs_oaep_decrypt(
    HsmKey key, core::HashAlgorithm oaep_hash, core::HashAlgorithm mgf1_hash) {
    auto self = shared_from_this();
    co_return co_await session::rsa_pkcs_oaep_decrypt(self, std::move(key), oaep_hash, mgf1_hash);
}

asio::awaitable<std::expected<void, core::LoginError>> BreltonSession::login(const common::CredentialSource& source) {
    auto self = shared_from_this();
    co_return simple_login_result(co_await session::login_detailed(internal_, source));
}

asio::awaitable<std::expected<void, core::LoginError>> BreltonSession::login_with_token_signer(
    const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) {
    auto self = shared_from_this();
    co_return simple_login_result(co_await session::login_detailed(internal_, source, std::move(signer)));
}

asio::awaitable<std::expected<void, session::ClusterLoginError>> BreltonSession::login_detailed(
    const common::CredentialSource& source) {
    auto self = shared_from_this();
    co_return co_await session::login_detailed(internal_, source);
}

asio::awaitable<std::expected<void, session::ClusterLoginError>> BreltonSession::login_with_token_signer_detailed(
    const common::CredentialSource& source, std::shared_ptr<TokenSigner> signer) {
    auto self = shared_from_this();
    co_return co_await session::login_detailed(internal_, source, std::move(signer));
}

asio::awaitable<std::expected<void, session::LogoutError>> BreltonSession::logout() {
    auto self = shared_from_this();
    co_return co_await session::logout(internal_);
}

asio::awaitable<std::optional<std::string>> BreltonSession::get_logged_in_username() {
    auto self = shared_from_this();
    co_return co_await session::get_logged_in_username(internal_);
}

asio::awaitable<std::optional<core::UserRole>> BreltonSession::get_logged_in_user_role() {
    auto self = shared_from_this();
    co_return co_await session::get_logged_in_user_role(internal_);
}

asio::awaitable<std::expected<void, provider::DeleteObjectError>> BreltonSession::delete_object(const HsmKey& key) {
    auto self = shared_from_this();
    co_return co_await session::delete_object(internal_, mode_, key);
}

asio::awaitable<std::expected<std::vector<KeyInfo>, provider::GetKeyInfoError>> BreltonSession::get_key_info(
    std::vector<HsmKey> keys) {
    auto self = shared_from_this();
    co_return co_await session::get_key_info(internal_, is_read_only(), std::move(keys));
}

asio::awaitable<std::expected<void, provider::CloseSessionError>> BreltonSession::close_session() {
    co_return co_await session::close_session(*this);
}

asio::awaitable<void> BreltonSession::delete_session_keys() {
    co_await session::delete_session_keys(weak_from_this());
}

asio::awaitable<std::expected<void, core::InnerErrorBox>> BreltonSession::session_login(
    const common::CredentialSource& source) {
    auto result = co_await login(source);
    if (!result) co_return std::unexpected(core::InnerErrorBox(std::move(result.error())));
    co_return std::expected<void, core::InnerErrorBox>{};
}

asio::awaitable<std::expected<void, core::InnerErrorBox>> BreltonSession::session_logout() {
    auto self = shared_from_this();
    auto result = co_await session::logout(internal_, AfterLogout::Closing);
    if (!result) co_return std::unexpected(core::InnerErrorBox(std::move(result.error())));
    co_return std::expected<void, core::InnerErrorBox>{};
}

std::string BreltonSession::debug() const { return session_record_debug(internal_, mode_); }

asio::awaitable<void> BreltonSession::cleanup_ephemeral_keys_for_connection(connection::HsmConnection& connection) {
    co_await cleanup_session_keys_for_connection(internal_, connection);
}

asio::awaitable<std::shared_ptr<BreltonSession>> create_session(std::shared_ptr<provider::Ark1Connection> provider,
                                                                bool read_write) {
    const core::ProviderSessionId id{provider->next_session_id()};
    std::unique_ptr<dispatcher::RetryStrategy> strategy;
    if (const auto& shared = provider->retry_strategy()) strategy = shared->clone_box();
    auto session = std::make_shared<BreltonSession>(read_write ? core::SessionKind::ReadWrite : core::SessionKind::ReadOnly,
                                                    provider, id, std::move(strategy));
    if (const auto& list = provider->session_list()) {
        auto guard = co_await list->lock.write();
        list->sessions.push_back(session);
    }
    platform::log(LogLevel::debug, kSessionLogTarget, "Successfully created session with id: {}", id.inner);
    co_return session;
}

asio::awaitable<std::optional<codec::UserType>> logged_in_user_type(const BreltonSessionInternal& session) {
    auto provider = session.provider_connection.lock();
    if (!provider || !provider->state_updater()) co_return std::nullopt;
    co_return co_await provider->state_updater()->logged_in_user_type();
}

}  // namespace velmora::session
