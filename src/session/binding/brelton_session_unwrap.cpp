// The session's RSA wrap contexts and its RSA, AES-CBC and AES-GCM unwrap builders.

#include "session/binding/brelton_session.hpp"
#include "session/mechanisms/wrap_derive/aes_cipher_unwrap.hpp"
#include "session/mechanisms/wrap_derive/rsa_wrap_unwrap.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"

namespace velmora::session {

WrapContextResult BreltonSession::create_rsa_aes_wrap_key_context(core::HashAlgorithm hash, core::HashAlgorithm mgf,
                                                                  std::uint64_t aes_key_bits) {
    return session::create_rsa_aes_wrap_key_context(weak_from_this(), hash, mgf, aes_key_bits);
}

std::expected<RsaAesUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::create_rsa_aes_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) {
    return new_rsa_aes_unwrap_key_builder(weak_from_this(), key_type, object_class, std::move(share_users));
}

WrapContextResult BreltonSession::create_rsa_oaep_wrap_key_context(core::HashAlgorithm hash, core::HashAlgorithm mgf) {
    return session::create_rsa_oaep_wrap_key_context(weak_from_this(), hash, mgf);
}

std::expected<RsaOaepUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::new_rsa_oaep_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) {
    return session::new_rsa_oaep_unwrap_key_builder(weak_from_this(), key_type, object_class, std::move(share_users));
}

std::unique_ptr<WrapKeyContext> BreltonSession::create_rsa_pkcs_wrap_key_context() {
    return session::create_rsa_pkcs_wrap_key_context(weak_from_this());
}

std::expected<RsaPkcsUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::create_rsa_pkcs_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) {
    return new_rsa_pkcs_unwrap_key_builder(weak_from_this(), key_type, object_class, std::move(share_users));
}

std::expected<AesCbcUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::aes_cbc_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) {
    return new_aes_cbc_unwrap_key_builder(weak_from_this(), key_type, object_class, std::move(share_users));
}

std::expected<AesGcmUnwrapKeyBuilder, session::UnwrapTargetError> BreltonSession::aes_gcm_unwrap_key_builder(
    core::KeyType key_type, core::ObjectClass object_class, ShareUserNames share_users) {
    return new_aes_gcm_unwrap_key_builder(weak_from_this(), key_type, object_class, std::move(share_users));
}

}  // namespace velmora::session
