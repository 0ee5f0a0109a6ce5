#pragma once
// The RSA commands: PKCS#1 v1.5 sign, verify, encrypt and decrypt (sign and verify also
// serve sign-recover and verify-recover), OAEP encrypt and decrypt, PSS sign and verify,
// raw RSA with the public and with the private key, and the four PKCS#1 key-usability
// probes. The callers compute digests and DigestInfo encodings; the makers get finished
// byte strings. Lengths travel in 16-bit fields: 65536 and more are refused before
// anything is built.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "codec/request_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/value_types.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kRsaLogTarget = "velmora_codec::rsa";

// The digest of PSS and OAEP: 0 Sha1, 1 Sha224, 2 Sha256, 3 Sha384, 4 Sha512. OAEP uses
// it for both its hash and its mask generation function.
using DigestSelector = core::HashAlgorithm;
// Vendor hash codes 2, 6, 3, 4, 5 in selector order; nothing for any other value.
[[nodiscard]] std::optional<std::uint32_t> vendor_hash_code(DigestSelector selector) noexcept;
// 20, 28, 32, 48, 64 in selector order; nothing for any other value.
[[nodiscard]] std::optional<std::uint16_t> selector_digest_length(DigestSelector selector) noexcept;

// ---- maker errors ----
using RsaPkcsSignRequestError = codec::CreateRsaPkcsSignRequestError;
using RsaPkcsVerifyRequestError = codec::CreateRsaPkcsVerifyRequestError;
VELMORA_CATALOG_ERROR(RsaPkcsEncryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge /* size */,
                      Internal /* inner */, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(RsaPkcsDecryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge /* size */,
                      Internal /* inner */, FfiUnhandledRc /* code */);
using RsaPkcsSignInitRequestError = codec::CreateRsaSignInitRequestError;
using RsaPkcsVerifyInitRequestError = codec::CreateRsaVerifyInitRequestError;
VELMORA_CATALOG_ERROR(RsaPkcsEncryptInitRequestError, Internal /* inner */, FfiUnhandledRc /* code */);
using RsaPkcsDecryptInitRequestError = codec::CreateRsaDecryptInitRequestError;
using RsaOaepEncryptRequestError = codec::CreateRsaOaepRequestError;
using RsaPssSignRequestError = codec::CreateRsaPssSignRequestError;
using RsaPssVerifyRequestError = codec::CreateRsaPssVerifyRequestError;
// Raw RSA with the public key (encrypt).
VELMORA_CATALOG_ERROR(RsaNoPaddingEncryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge /* size */,
                      Internal /* inner */);
using RsaNoPaddingDecryptRequestError = codec::CreateRsaNoPaddingDecryptRequestError;
using RsaNoPaddingPrivateDecryptRequestError = codec::CreateRsaNoPaddingPrivateDecryptRequestError;
// Raw RSA with the private key (sign): the "NoPadding encrypt" texts.
using RsaNoPaddingSignRequestError = codec::CreateRsaNoPaddingEncryptRequestError;

// ---- parser errors ----
// A failing status, or an answer shorter than its length prefix says; both show the
// held error's text.
VELMORA_CATALOG_ERROR(RsaPkcsResponseError, FirmwareError /* firmware */, PayloadProcessing /* inner */);
// "Unexpected result from HSM, {}".
using RsaOaepResponseError = codec::RsaOaepEncryptResponseError;
using RsaPkcsSignInitError = codec::SignInitResponseError;
using RsaPkcsVerifyInitError = codec::VerifyInitResponseError;
using RsaPkcsDecryptInitError = codec::DecryptInitResponseError;
VELMORA_CATALOG_ERROR(RsaPkcsEncryptInitError, UnexpectedEncryptionSuccess, PayloadProcessing /* inner */,
                      Firmware /* firmware */);

// ---- PKCS#1 v1.5 ----
// Sign and sign-recover: the answer area is `output_length` (the modulus size) bytes.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsSignRequestError> create_rsa_pkcs_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> data,
    std::size_t output_length);
// Verify and verify-recover: signatures of 129 to 512 bytes; the answer area is the
// signature's length.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsVerifyRequestError> create_rsa_pkcs_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes signature);
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsEncryptRequestError> create_rsa_pkcs_encrypt_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, std::size_t output_length);
// Opcode 0x204 for up to 128 bytes of ciphertext, 0x202 above.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsDecryptRequestError> create_rsa_pkcs_decrypt_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, std::size_t output_length);

// Probes: the command without data, answered with InvalidLength and the key's output
// length. Verify-init and decrypt-init send 50 zero bytes with only the length output.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsSignInitRequestError> create_rsa_pkcs_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsEncryptInitRequestError>
create_rsa_pkcs_encrypt_init_request(std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsVerifyInitRequestError> create_rsa_pkcs_verify_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPkcsDecryptInitRequestError>
create_rsa_pkcs_decrypt_init_request(std::uint32_t session_handle, std::uint64_t key_handle);

// ---- OAEP ----
// Operation word 4; the answer area is `output_length` bytes.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaOaepEncryptRequestError> create_rsa_oaep_encrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> plaintext,
    DigestSelector selector, std::uint16_t output_length);
// Operation word 4 (not 0x804); the answer area is the ciphertext's length.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaOaepDecryptRequestError> create_rsa_oaep_decrypt_request(
    std::uint64_t key_handle, std::uint32_t session_handle, std::span<const std::uint8_t> ciphertext,
    DigestSelector selector);

// ---- PSS ----
// The digest must be the selector's length (the vendor builder refuses others).
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPssSignRequestError> create_rsa_pss_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> digest,
    DigestSelector selector, std::uint64_t salt_length, std::size_t output_length);
// A selector outside the five digests has no digest length: it is refused as
// InvalidDigestLength with expected length 0, before anything is built.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaPssVerifyRequestError> create_rsa_pss_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, std::span<const std::uint8_t> digest,
    std::span<const std::uint8_t> signature, DigestSelector selector, std::uint64_t salt_length);

// ---- raw RSA ----
// Public-key encryption: the answer area is the modulus size.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaNoPaddingEncryptRequestError>
create_rsa_no_padding_encrypt_request(std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data,
                                      std::size_t modulus_size);
// Public-key decryption (raw verify), private-key decryption and private-key signing:
// the answer area is the input's length.
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaNoPaddingDecryptRequestError>
create_rsa_no_padding_decrypt_request(std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data);
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaNoPaddingPrivateDecryptRequestError>
create_rsa_no_padding_private_decrypt_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                              marshaling::Bytes data);
[[nodiscard]] std::expected<marshaling::HsmRequest, RsaNoPaddingSignRequestError> create_rsa_no_padding_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data);

// ---- answers ----
// PKCS#1 sign, verify (recover), encrypt and PSS sign: a big-endian u16 length L, then
// at least L bytes; the result is those L bytes. The answers whose result is secret
// (PKCS#1 decrypt, OAEP decrypt) are read by codec/rsa_secret_answers.hpp.
[[nodiscard]] std::expected<marshaling::Bytes, RsaPkcsResponseError> process_rsa_pkcs_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<marshaling::Bytes, RsaOaepResponseError> process_rsa_oaep_encrypt_response(
    marshaling::HsmResponse response);
// Status only; the payload is not read.
[[nodiscard]] std::expected<void, core::FirmwareError> process_rsa_pss_verify_response(
    marshaling::HsmResponse response);
// The whole payload, without a length prefix.
[[nodiscard]] std::expected<marshaling::Bytes, core::FirmwareError> process_rsa_no_padding_response(
    marshaling::HsmResponse response);

// Probe answers: InvalidLength with the key's output length in the first two bytes.
// A plain success is the unexpected-success error; no firmware error is replaced.
[[nodiscard]] std::expected<std::uint16_t, RsaPkcsSignInitError> process_rsa_pkcs_sign_init_response(
    marshaling::HsmResponse response);
[[nodiscard]] std::expected<std::uint16_t, RsaPkcsVerifyInitError> process_rsa_pkcs_verify_init_response(
    marshaling::HsmResponse response);
// Decrypt-init (RsaPkcsDecryptInitError) and encrypt-init (RsaPkcsEncryptInitError).
template <class E>
[[nodiscard]] std::expected<std::uint16_t, E> process_rsa_pkcs_crypt_init_response(marshaling::HsmResponse response);
template <>
[[nodiscard]] std::expected<std::uint16_t, RsaPkcsDecryptInitError>
process_rsa_pkcs_crypt_init_response<RsaPkcsDecryptInitError>(marshaling::HsmResponse response);
template <>
[[nodiscard]] std::expected<std::uint16_t, RsaPkcsEncryptInitError>
process_rsa_pkcs_crypt_init_response<RsaPkcsEncryptInitError>(marshaling::HsmResponse response);

}  // namespace velmora::codec
