// The session's block-cipher operations: each passes its padding to the set-up.

#include "session/binding/brelton_session.hpp"
#include "session/mechanisms/cipher/aes_block_ciphers.hpp"
#include "session/mechanisms/cipher/des3_block_ciphers.hpp"

namespace velmora::session {

// The final bool is the only difference between this call and its pad counterpart: false here,
// true there, with the same set-up function and context type. A caller therefore can't tell from
// the returned type which padding was chosen.
CipherSetup<AesCbcContext> BreltonSession::aes_cbc_encrypt(HsmKey key, AesCbcIv iv) {
    return session::aes_cbc_encrypt(shared_from_this(), std::move(key), iv, false);
}
CipherSetup<AesCbcContext> BreltonSession::aes_cbc_pad_encrypt(HsmKey key, AesCbcIv iv) {
    return session::aes_cbc_encrypt(shared_from_this(), std::move(key), iv, true);
}
// Decryption has to use the same padding choice as encryption. If data from the pad form is
// decrypted here, the added bytes are not asked to be removed and stay part of the plaintext.
CipherSetup<AesCbcDecryptContext> BreltonSession::aes_cbc_decrypt(HsmKey key, AesCbcIv iv) {
    return session::aes_cbc_decrypt(shared_from_this(), std::move(key), iv, false);
}
CipherSetup<AesCbcDecryptContext> BreltonSession::aes_cbc_pad_decrypt(HsmKey key, AesCbcIv iv) {
    return session::aes_cbc_decrypt(shared_from_this(), std::move(key), iv, true);
}

// ECB chains nothing between blocks, so there is no iv to pass; equal plaintext blocks under one
// key give equal ciphertext blocks.
CipherSetup<EcbContext> BreltonSession::aes_ecb_encrypt(HsmKey key) {
    return session::aes_ecb_encrypt(shared_from_this(), std::move(key), false);
}
CipherSetup<EcbContext> BreltonSession::aes_ecb_pad_encrypt(HsmKey key) {
    return session::aes_ecb_encrypt(shared_from_this(), std::move(key), true);
}
CipherSetup<EcbDecryptContext> BreltonSession::aes_ecb_decrypt(HsmKey key) {
    return session::aes_ecb_decrypt(shared_from_this(), std::move(key), false);
}
CipherSetup<EcbDecryptContext> BreltonSession::aes_ecb_pad_decrypt(HsmKey key) {
    return session::aes_ecb_decrypt(shared_from_this(), std::move(key), true);
}

// Triple DES works on 8-byte blocks where AES uses 16, so 24 bytes are three whole blocks here but
// one and a half for AES.
CipherSetup<Des3EcbContext> BreltonSession::des3_ecb_encrypt(HsmKey key) {
    return session::des3_ecb_encrypt(shared_from_this(), std::move(key), false);
}
CipherSetup<Des3EcbContext> BreltonSession::des3_ecb_pad_encrypt(HsmKey key) {
    return session::des3_ecb_encrypt(shared_from_this(), std::move(key), true);
}
CipherSetup<Des3EcbDecryptContext> BreltonSession::des3_ecb_decrypt(HsmKey key) {
    return session::des3_ecb_decrypt(shared_from_this(), std::move(key), false);
}
CipherSetup<Des3EcbDecryptContext> BreltonSession::des3_ecb_pad_decrypt(HsmKey key) {
    return session::des3_ecb_decrypt(shared_from_this(), std::move(key), true);
}

// Des3CbcIv is a separate type from AesCbcIv, in keeping with the different block size. The iv is
// passed on as it is, while the key is moved.
CipherSetup<Des3CbcContext> BreltonSession::des3_cbc_encrypt(HsmKey key, Des3CbcIv iv) {
    return session::des3_cbc_encrypt(shared_from_this(), std::move(key), iv, false);
}
CipherSetup<Des3CbcContext> BreltonSession::des3_cbc_pad_encrypt(HsmKey key, Des3CbcIv iv) {
    return session::des3_cbc_encrypt(shared_from_this(), std::move(key), iv, true);
}
CipherSetup<Des3CbcDecryptContext> BreltonSession::des3_cbc_decrypt(HsmKey key, Des3CbcIv iv) {
    return session::des3_cbc_decrypt(shared_from_this(), std::move(key), iv, false);
}
CipherSetup<Des3CbcDecryptContext> BreltonSession::des3_cbc_pad_decrypt(HsmKey key, Des3CbcIv iv) {
    return session::des3_cbc_decrypt(shared_from_this(), std::move(key), iv, true);
}

}  // namespace velmora::session
