// The operations of the session interface that are built on its other operations, and
// those it does not offer.

#include <utility>

#include "platform/log.hpp"
#include "session/binding/kept_session.hpp"
#include "session/binding/provider_session.hpp"
#include "session/keys/key_errors.hpp"
#include "session/mechanisms/wrap_derive/aes_cipher_unwrap.hpp"
#include "session/mechanisms/wrap_derive/aes_unwrap.hpp"
#include "session/mechanisms/wrap_derive/key_import.hpp"
#include "session/mechanisms/wrap_derive/rsa_wrap_unwrap.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using binding_detail::on_kept_session;
using core::AttributeTag;
using core::KeyType;
using core::ObjectClass;
using core::ProviderError;
using platform::LogLevel;

namespace {

constexpr std::string_view kSessionOperationsLogTarget = "velmora_provider::ark1::session::operations";
constexpr std::size_t kAesGcmWrapIvLength = 12;

template <class Op>
Op not_implemented(std::string operation) {
    return core::to_operation_error<Op>(ProviderError::operation_not_implemented(std::move(operation)));
}

bool is_not_implemented(const ProviderError* provider) {
    return provider != nullptr && provider->kind() == core::ProviderErrorKind::OperationNotImplemented;
}

template <AttributeTag Tag>
const core::AttributeValueOf<Tag>* find_attribute(const std::vector<core::Attribute>& object_template) {
    for (const auto& attribute : object_template) {
        if (const auto* value = attribute.template get<Tag>()) return value;
    }
    return nullptr;
}

asio::awaitable<std::expected<KeyInfo, session::GetKeyInfoError>> first_key_info(
    asio::awaitable<std::expected<std::vector<KeyInfo>, session::GetKeyInfoError>> listing) {
    auto infos = co_await std::move(listing);
    if (!infos) co_return std::unexpected(std::move(infos.error()));
    if (infos->empty()) co_return std::unexpected(session::GetKeyInfoError(session::GetKeyInfoErrorKind::NoKeyFound));
    co_return std::move(infos->front());
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, session::WrapKeyError>> joined_wrap(
    asio::awaitable<std::expected<AesGcmWrapOutput, session::WrapKeyError>> wrap) {
    auto wrapped = co_await std::move(wrap);
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    co_return join_aes_gcm_iv_and_key(std::move(*wrapped));
}

// A certificate search's failure as the object search reports it.
session::KeyReferenceError object_find_error(const CertificateStoreError& error) {
    if (const auto* provider = error.payload_as<ProviderError>()) return core::to_operation_error<KeyReferenceError>(*provider);
    if (const auto* device = error.payload_as<core::DeviceError>()) return core::to_operation_error<KeyReferenceError>(*device);
    if (const auto* session = error.payload_as<core::SessionError>()) {
        return core::to_operation_error<KeyReferenceError>(*session);
    }
    return core::to_operation_error<KeyReferenceError>(ProviderError::internal(core::InnerErrorBox(error)));
}

template <class Op>
Op template_error(core::AttributeTemplateErrorKind kind) {
    return core::to_operation_error<Op>(core::AttributeTemplateError(kind));
}

// Every attribute in template order; the first refusal ends it.
template <class Op>
std::expected<void, Op> add_template(ProviderKeyBuilder& builder, const std::vector<core::Attribute>& object_template) {
    for (const auto& attribute : object_template) {
        auto added = builder.attribute_template_builder.validate_attribute(attribute);
        if (!added) return std::unexpected(core::to_operation_error<Op>(added.error().to_template_error()));
    }
    return {};
}

// The unwrap builder of the mechanism with the template in it, or why there is none.
template <class Builder>
std::expected<Builder, session::UnwrapError> filled_unwrap_builder(std::expected<Builder, session::UnwrapTargetError> made,
                                                                    const std::vector<core::Attribute>& object_template) {
    if (!made) return std::unexpected(session::unwrap_error_from(std::move(made.error())));
    if (auto added = add_template<session::UnwrapError>(made->key, object_template); !added) {
        return std::unexpected(std::move(added.error()));
    }
    return std::move(*made);
}

// The AES key-wrap forms: the builder of the padding with the template, then the IV check.
std::expected<std::pair<AesUnwrapKeyBuilder, std::optional<codec::KeyWrapIv>>, session::UnwrapError> aes_key_wrap_unwrap(
    const std::vector<core::Attribute>& object_template, std::expected<AesUnwrapKeyBuilder, session::UnwrapTargetError> made,
    const std::optional<std::vector<std::uint8_t>>& iv) {
    auto builder = filled_unwrap_builder(std::move(made), object_template);
    if (!builder) return std::unexpected(std::move(builder.error()));
    auto checked = check_unwrap_iv(iv);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::pair{std::move(*builder), *checked};
}

}  // namespace

// ---------------------------------------------------------------- not offered
CertificateResult<std::vector<CertificateHandle>> CertificateStoreOperations::find_certificates_paged(
    std::vector<core::Attribute>, std::size_t, std::size_t) {
    co_return std::unexpected(not_implemented<CertificateStoreError>("Find Certificates"));
}

SessionOperation<HsmKey, session::KeyCreationError> Des3DukptOperations::des3_cbc_dukpt_ipek(
    std::size_t, std::size_t, std::array<std::uint8_t, 8>, std::uint8_t, std::array<std::uint8_t, 10>, std::uint8_t) {
    co_return std::unexpected(not_implemented<session::KeyCreationError>("DES3 CBC DUKPT for BDK IPEK"));
}

SessionOperation<HsmKey, session::KeyCreationError> Des3DukptOperations::des3_ecb_dukpt_ipek(
    std::size_t, std::size_t, std::uint8_t, std::array<std::uint8_t, 10>, std::uint8_t) {
    co_return std::unexpected(not_implemented<session::KeyCreationError>("DES3 ECB DUKPT for BDK IPEK"));
}

SessionOperation<std::vector<std::uint8_t>, CertificateStoreError> GenerateCsrOperations::generate_csr(CsrRequest) {
    co_return std::unexpected(not_implemented<CertificateStoreError>("Generate CSR"));
}

SessionOperation<std::vector<PolicyState>, ListPoliciesError> PolicyOperations::list_policy() {
    co_return std::unexpected(not_implemented<ListPoliciesError>("List Policy"));
}

// ---------------------------------------------------------------- one family's own
asio::awaitable<std::expected<KeyInfo, session::GetKeyInfoError>> KeyInfoOperations::get_key_info(HsmKey key) {
    std::vector<HsmKey> keys;
    keys.push_back(std::move(key));
    return first_key_info(get_key_info(std::move(keys)));
}

std::expected<std::vector<std::uint8_t>, session::WrapKeyError> join_aes_gcm_iv_and_key(AesGcmWrapOutput output) {
    if (output.iv.size() != kAesGcmWrapIvLength) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget, "AES GCM IV unexpected byte length: {}", output.iv.size());
        return std::unexpected(
            core::to_operation_error<session::WrapKeyError>(ProviderError(core::ProviderErrorKind::FunctionFailed)));
    }
    std::vector<std::uint8_t> out = std::move(output.iv);
    out.insert(out.end(), output.wrapped_key.begin(), output.wrapped_key.end());
    return out;
}

AesSetup<std::vector<std::uint8_t>, session::WrapKeyError> AesGcmOperations::wrap_key_aes_gcm_iv_prefixed(
    HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
    std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<core::QuorumApproval> first_approval, std::optional<core::QuorumApproval> second_approval) {
    return joined_wrap(aes_gcm_wrap_key(std::move(wrapping_key), std::move(key_to_wrap), tag_length_bits, std::move(iv),
                                        std::move(aad), std::move(first_approval), std::move(second_approval)));
}

std::expected<std::optional<codec::KeyWrapIv>, session::UnwrapError> check_unwrap_iv(
    const std::optional<std::vector<std::uint8_t>>& iv) {
    auto checked = session::to_unwrap_iv(iv);
    if (!checked) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget, "IV for unwrap must be {} bytes", session::kUnwrapIvLength);
    }
    return checked;
}

// ---------------------------------------------------------------- across families
namespace {

// The bodies below are made on the kept session (binding/kept_session.hpp).
SessionOperation<FoundObjects, session::KeyReferenceError> find_objects_of(ProviderSession& self,
                                                                            std::vector<core::Attribute> object_template) {
    auto keys = co_await self.find_keys(object_template);
    auto certificates = co_await self.find_certificates(std::move(object_template));
    bool keys_not_implemented = false;
    if (!keys) {
        keys_not_implemented = is_not_implemented(keys.error().payload_as<ProviderError>());
        if (!keys_not_implemented) co_return std::unexpected(std::move(keys.error()));
    }
    FoundObjects found;
    if (keys) found.keys = std::move(*keys);
    if (!certificates) {
        if (!is_not_implemented(certificates.error().payload_as<ProviderError>())) {
            co_return std::unexpected(object_find_error(certificates.error()));
        }
        if (keys_not_implemented) co_return std::unexpected(not_implemented<session::KeyReferenceError>("Find Objects"));
    } else {
        found.certificates = std::move(*certificates);
    }
    co_return found;
}

SessionOperation<HsmKey, session::KeyCreationError> import_key_of(ProviderSession& self,
                                                                   std::vector<core::Attribute> object_template) {
    using Tmpl = core::AttributeTemplateErrorKind;
    const auto* object_class = find_attribute<AttributeTag::ObjectClass>(object_template);
    if (object_class == nullptr) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget, "Attribute Object Class is missing for this operation.");
        co_return std::unexpected(template_error<KeyCreationError>(Tmpl::IncompleteTemplate));
    }
    const auto* key_type = find_attribute<AttributeTag::KeyType>(object_template);
    if (key_type == nullptr) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget, "Attribute Key Type is missing for this operation.");
        co_return std::unexpected(template_error<KeyCreationError>(Tmpl::IncompleteTemplate));
    }
    std::optional<ProviderKeyBuilder> builder;
    switch (*object_class) {
        case ObjectClass::SecretKey:
            if (*key_type == KeyType::Aes) builder = self.import_aes_key_builder();
            if (*key_type == KeyType::Des3) builder = self.import_triple_des_key_builder();
            if (*key_type == KeyType::GenericSecret) builder = self.import_generic_secret_key_builder();
            break;
        case ObjectClass::PublicKey:
            if (*key_type == KeyType::Ec) builder = self.import_ec_public_key_builder();
            if (*key_type == KeyType::Rsa) builder = self.import_rsa_public_key_builder();
            break;
        case ObjectClass::PrivateKey:
            if (*key_type == KeyType::Ec) builder = self.import_ec_private_key_builder();
            if (*key_type == KeyType::Rsa) builder = self.import_rsa_private_key_builder();
            break;
        case ObjectClass::Certificate: break;
    }
    if (!builder) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget,
                      "Invalid Object Class/Key Type combination for importing a key: {}, {}", core::name_of(*object_class),
                      core::name_of(*key_type));
        co_return std::unexpected(template_error<KeyCreationError>(Tmpl::InvalidTemplate));
    }
    if (auto added = add_template<KeyCreationError>(*builder, object_template); !added) {
        co_return std::unexpected(std::move(added.error()));
    }
    co_return co_await session::import_key(std::move(*builder));
}

asio::awaitable<ImportedObject> import_object_of(ProviderSession& self,
                                                 std::vector<core::Attribute> object_template) {
    const auto* object_class = find_attribute<AttributeTag::ObjectClass>(object_template);
    if (object_class == nullptr) co_return NoObjectClass{};
    // Each outcome is awaited into a local first: GCC 12 mishandles a co_await inside a
    // braced initialiser.
    if (*object_class == ObjectClass::Certificate) {
        auto certificate = co_await self.create_certificate(std::move(object_template));
        co_return ImportedCertificate{std::move(certificate)};
    }
    auto key = co_await self.import_key(std::move(object_template));
    co_return ImportedKey{std::move(key)};
}

SessionOperation<HsmKey, session::UnwrapError> unwrap_key_of(
    ProviderSession& self, std::vector<std::uint8_t> wrapped_key, HsmKey unwrapping_key,
    std::vector<core::Attribute> object_template, UnwrapKeyMechanism mechanism, std::optional<core::QuorumApproval> approval,
    ShareUserNames share_users) {
    namespace m = unwrap_key_mechanism;
    const auto* key_type_attribute = find_attribute<AttributeTag::KeyType>(object_template);
    if (key_type_attribute == nullptr) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget, "No Key Type specified for unwrap");
        co_return std::unexpected(template_error<UnwrapError>(core::AttributeTemplateErrorKind::IncompleteTemplate));
    }
    const auto* object_class_attribute = find_attribute<AttributeTag::ObjectClass>(object_template);
    if (object_class_attribute == nullptr) {
        platform::log(LogLevel::err, kSessionOperationsLogTarget, "No Object Class specified for unwrap");
        co_return std::unexpected(template_error<UnwrapError>(core::AttributeTemplateErrorKind::IncompleteTemplate));
    }
    const KeyType key_type = *key_type_attribute;
    const ObjectClass object_class = *object_class_attribute;

    if (std::holds_alternative<m::AesZeroPad>(mechanism)) {
        auto made = aes_key_wrap_unwrap(object_template, self.aes_zero_padding_unwrap_key_builder(key_type, object_class, std::move(share_users)),
                                 std::nullopt);
        if (!made) co_return std::unexpected(std::move(made.error()));
        co_return co_await unwrap_aes_key(std::move(made->first), unwrapping_key, std::move(wrapped_key), made->second,
                                          std::move(approval));
    }
    if (auto* pkcs = std::get_if<m::AesPkcsPad>(&mechanism)) {
        auto made = aes_key_wrap_unwrap(object_template, self.aes_pkcs5_padding_unwrap_key_builder(key_type, object_class, std::move(share_users)),
                                 pkcs->iv);
        if (!made) co_return std::unexpected(std::move(made.error()));
        co_return co_await unwrap_aes_key(std::move(made->first), unwrapping_key, std::move(wrapped_key), made->second,
                                          std::move(approval));
    }
    if (auto* no_pad = std::get_if<m::AesNoPad>(&mechanism)) {
        auto made = aes_key_wrap_unwrap(object_template, self.aes_no_padding_unwrap_key_builder(key_type, object_class, std::move(share_users)),
                                 no_pad->iv);
        if (!made) co_return std::unexpected(std::move(made.error()));
        co_return co_await unwrap_aes_key(std::move(made->first), unwrapping_key, std::move(wrapped_key), made->second,
                                          std::move(approval));
    }
    if (auto* rsa_aes = std::get_if<m::RsaAes>(&mechanism)) {
        auto builder = filled_unwrap_builder(
            self.create_rsa_aes_unwrap_key_builder(key_type, object_class, std::move(share_users)), object_template);
        if (!builder) co_return std::unexpected(std::move(builder.error()));
        co_return co_await unwrap_rsa_aes_key(std::move(*builder), unwrapping_key, std::move(wrapped_key),
                                              RsaAesParameters{rsa_aes->aes_key_bits, rsa_aes->hash, rsa_aes->mgf},
                                              std::move(approval));
    }
    if (auto* oaep = std::get_if<m::RsaOaep>(&mechanism)) {
        auto builder = filled_unwrap_builder(
            self.new_rsa_oaep_unwrap_key_builder(key_type, object_class, std::move(share_users)), object_template);
        if (!builder) co_return std::unexpected(std::move(builder.error()));
        co_return co_await unwrap_rsa_oaep_key(std::move(*builder), unwrapping_key, std::move(wrapped_key), oaep->hash,
                                               oaep->mgf, std::move(approval));
    }
    if (std::holds_alternative<m::RsaPkcs>(mechanism)) {
        auto builder = filled_unwrap_builder(
            self.create_rsa_pkcs_unwrap_key_builder(key_type, object_class, std::move(share_users)), object_template);
        if (!builder) co_return std::unexpected(std::move(builder.error()));
        co_return co_await unwrap_rsa_pkcs_key(std::move(*builder), unwrapping_key, std::move(wrapped_key),
                                               std::move(approval));
    }
    auto builder = filled_unwrap_builder(self.aes_gcm_unwrap_key_builder(key_type, object_class, std::move(share_users)),
                                         object_template);
    if (!builder) co_return std::unexpected(std::move(builder.error()));
    if (auto* gcm = std::get_if<m::AesGcm>(&mechanism)) {
        co_return co_await unwrap_aes_gcm_key(std::move(*builder), unwrapping_key, std::move(wrapped_key),
                                              std::move(gcm->iv), gcm->tag_length_bits, std::move(gcm->aad),
                                              std::move(approval));
    }
    auto& prefixed = std::get<m::AesGcmIvPrefixed>(mechanism);
    co_return co_await unwrap_aes_gcm_key_prepended_iv(std::move(*builder), unwrapping_key, std::move(wrapped_key),
                                                       prefixed.tag_length_bits, std::move(prefixed.aad),
                                                       std::move(approval));
}

}  // namespace

SessionOperation<FoundObjects, session::KeyReferenceError> ProviderSession::find_objects(
    std::vector<core::Attribute> object_template) {
    return on_kept_session(shared_session(), &find_objects_of, std::move(object_template));
}

SessionOperation<HsmKey, session::KeyCreationError> ProviderSession::import_key(
    std::vector<core::Attribute> object_template) {
    return on_kept_session(shared_session(), &import_key_of, std::move(object_template));
}

asio::awaitable<ImportedObject> ProviderSession::import_object(std::vector<core::Attribute> object_template) {
    return on_kept_session(shared_session(), &import_object_of, std::move(object_template));
}

SessionOperation<HsmKey, session::UnwrapError> ProviderSession::unwrap_key(
    std::vector<std::uint8_t> wrapped_key, HsmKey unwrapping_key, std::vector<core::Attribute> object_template,
    UnwrapKeyMechanism mechanism, std::optional<core::QuorumApproval> approval, ShareUserNames share_users) {
    return on_kept_session(shared_session(), &unwrap_key_of, std::move(wrapped_key), std::move(unwrapping_key),
                           std::move(object_template), std::move(mechanism), std::move(approval), std::move(share_users));
}

}  // namespace velmora::session
