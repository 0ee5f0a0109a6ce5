#pragma once
// The answers of the RSA commands whose result is secret (the data recovered from a
// signature, a decrypted plaintext): read straight out of the secret answer, never
// through an ordinary buffer.

#include <expected>

#include "codec/rsa_commands.hpp"
#include "marshaling/secret_packet.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::codec {

// As process_rsa_pkcs_response: a big-endian u16 length L, then at least L bytes; the
// result is those L bytes, in secret memory.
[[nodiscard]] std::expected<secret_alloc::SecretVec, RsaPkcsResponseError> process_rsa_pkcs_secret_response(
    marshaling::SecretHsmResponse response);

// OAEP decrypt: the same shape, its failures worded as "Unexpected result from HSM, {}".
[[nodiscard]] std::expected<secret_alloc::SecretVec, RsaOaepResponseError> process_rsa_oaep_decrypt_response(
    marshaling::SecretHsmResponse response);

// Raw RSA with the private key (decrypt): as process_rsa_no_padding_response, the whole
// payload, without a length prefix.
[[nodiscard]] std::expected<secret_alloc::SecretVec, core::FirmwareError> process_rsa_no_padding_secret_response(
    marshaling::SecretHsmResponse response);

}  // namespace velmora::codec
