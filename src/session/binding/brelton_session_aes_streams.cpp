// The session's streamed AES operations: each hands itself and its arguments to the set-up.

#include "session/binding/brelton_session.hpp"
#include "session/binding/kept_session.hpp"
#include "session/mechanisms/cipher/aes_ctr.hpp"
#include "session/mechanisms/cipher/aes_gcm.hpp"
#include "session/mechanisms/wrap_derive/aes_gcm_wrap.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

using binding_detail::on_kept_session;

namespace {

// The set-up checks, made on the kept session.
auto aes_gcm_encrypt_init_on(BreltonSession& s, HsmKey&& k, std::optional<StreamBytes>&& iv,
                             std::optional<std::uint64_t> tag) {
    // A named rvalue reference is an lvalue inside the function, so k and iv need std::move again
    // to be handed on as movable values. The set-up gets s.internal() here, where the streaming
    // members below give it the shared pointer.
    return session::aes_gcm_encrypt_init(s.internal(), std::move(k), std::move(iv), tag);
}
// There is no iv parameter at all, which is not the same as an empty iv in the plain form: the two
// reach different set-up functions.
auto aes_gcm_special_encrypt_init_on(BreltonSession& s, HsmKey&& k, std::optional<std::uint64_t> tag) {
    return session::aes_gcm_special_encrypt_init(s.internal(), std::move(k), tag);
}
// The return type is deduced, so each of these adapters must be defined above the member that
// takes its address.
auto aes_gcm_decrypt_init_on(BreltonSession& s, HsmKey&& k, std::optional<StreamBytes>&& iv,
                             std::optional<std::uint64_t> tag) {
    return session::aes_gcm_decrypt_init(s.internal(), std::move(k), std::move(iv), tag);
}
auto aes_gcm_special_decrypt_init_on(BreltonSession& s, HsmKey&& k, std::optional<std::uint64_t> tag) {
    return session::aes_gcm_special_decrypt_init(s.internal(), std::move(k), tag);
}

}  // namespace

// shared_from_this() works only if a std::shared_ptr already owns the session; otherwise it throws
// std::bad_weak_ptr and the set-up is not called. The session:: prefix is needed in the body,
// because the bare name would find this member before the free function.
AesSetup<AesCtrEncryptStreams, AesCtrSetupError> BreltonSession::aes_ctr_encrypt(HsmKey key, std::uint64_t counter_bits,
                                                                                 AesCtrCounterBytes initial_counter_block) {
    // The counter width is passed on without a range check at this level, so an unusable value has
    // to be reported through the set-up's own result.
    return session::aes_ctr_encrypt(shared_from_this(), std::move(key), counter_bits, initial_counter_block);
}
AesSetup<AesCtrDecryptStreams, AesCtrSetupError> BreltonSession::aes_ctr_decrypt(HsmKey key, std::uint64_t counter_bits,
                                                                                 AesCtrCounterBytes initial_counter_block) {
    return session::aes_ctr_decrypt(shared_from_this(), std::move(key), counter_bits, initial_counter_block);
}

// An absent iv, aad or tag length travels on as an empty optional; no default is picked here. The
// tag length counts bits, so a 16-byte tag is given as 128.
AesSetup<AesGcmEncryptStreams, AesGcmSetupError> BreltonSession::aes_gcm_encrypt(
    HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) {
    return session::aes_gcm_encrypt(shared_from_this(), std::move(key), std::move(iv), std::move(aad), tag_length_bits);
}
// Success carries no value, so the caller gets no streams from this call, and there is no aad
// parameter to supply.
AesSetup<void, AesGcmSetupError> BreltonSession::aes_gcm_encrypt_init(HsmKey key, std::optional<StreamBytes> iv,
                                                                      std::optional<std::uint64_t> tag_length_bits) {
    // The arguments after the adapter's address must follow the order of the adapter's own
    // parameters after the session: key, iv, tag length.
    return on_kept_session(shared_from_this(), &aes_gcm_encrypt_init_on, std::move(key), std::move(iv),
                           tag_length_bits);
}
AesSetup<void, AesGcmSetupError> BreltonSession::aes_gcm_special_encrypt_init(HsmKey key,
                                                                              std::optional<std::uint64_t> tag_length_bits) {
    return on_kept_session(shared_from_this(), &aes_gcm_special_encrypt_init_on, std::move(key), tag_length_bits);
}
AesSetup<AesGcmEncryptStreams, AesGcmSetupError> BreltonSession::aes_gcm_special_encrypt(
    HsmKey key, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) {
    return session::aes_gcm_special_encrypt(shared_from_this(), std::move(key), std::move(aad), tag_length_bits);
}
AesSetup<void, AesGcmSetupError> BreltonSession::aes_gcm_decrypt_init(HsmKey key, std::optional<StreamBytes> iv,
                                                                      std::optional<std::uint64_t> tag_length_bits) {
    return on_kept_session(shared_from_this(), &aes_gcm_decrypt_init_on, std::move(key), std::move(iv),
                           tag_length_bits);
}
AesSetup<void, AesGcmSetupError> BreltonSession::aes_gcm_special_decrypt_init(HsmKey key,
                                                                              std::optional<std::uint64_t> tag_length_bits) {
    return on_kept_session(shared_from_this(), &aes_gcm_special_decrypt_init_on, std::move(key), tag_length_bits);
}
AesSetup<AesGcmDecryptStreams, AesGcmSetupError> BreltonSession::aes_gcm_decrypt(
    HsmKey key, std::optional<StreamBytes> iv, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) {
    return session::aes_gcm_decrypt(shared_from_this(), std::move(key), std::move(iv), std::move(aad), tag_length_bits);
}
AesSetup<AesGcmDecryptStreams, AesGcmSetupError> BreltonSession::aes_gcm_special_decrypt(
    HsmKey key, std::optional<StreamBytes> aad, std::optional<std::uint64_t> tag_length_bits) {
    return session::aes_gcm_special_decrypt(shared_from_this(), std::move(key), std::move(aad), tag_length_bits);
}

// No key is taken at this point: the context is built from the session, the aad and the tag
// length, and the caller owns it through the unique_ptr.
std::expected<std::unique_ptr<AesGcmWrapKeyContext>, session::WrapKeyError> BreltonSession::aes_gcm_wrap_key_context(
    std::optional<std::vector<std::uint8_t>> aad, std::optional<std::uint64_t> tag_length_bits) {
    return session::aes_gcm_wrap_key_context(shared_from_this(), std::move(aad), tag_length_bits);
}
AesSetup<AesGcmWrapOutput, session::WrapKeyError> BreltonSession::aes_gcm_wrap_key(
    HsmKey wrapping_key, HsmKey key_to_wrap, std::optional<std::uint64_t> tag_length_bits,
    std::optional<std::vector<std::uint8_t>> iv, std::optional<std::vector<std::uint8_t>> aad,
    std::optional<core::QuorumApproval> first_approval, std::optional<core::QuorumApproval> second_approval) {
    // Both keys have the same type, as do iv and aad and the two approvals, so the compiler would
    // accept a swapped pair. Keep the wrapping key ahead of the key to be wrapped, and iv ahead of
    // aad.
    return session::aes_gcm_wrap_key(shared_from_this(), std::move(wrapping_key), std::move(key_to_wrap), tag_length_bits,
                                     std::move(iv), std::move(aad), std::move(first_approval), std::move(second_approval));
}

}  // namespace velmora::session
