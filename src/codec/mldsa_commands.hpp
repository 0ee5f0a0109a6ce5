#pragma once
// The ML-DSA commands: sign and verify with a key held on the HSM and their
// key-usability probes. Requests carry variant 49 ('1'), no context and hash kind 0, so
// the usable interfaces are 0 (external pure), 2 (internal) and 3 (external mu); the
// sign-init probe answers the signature length the sign request must provide.

#include <cstdint>
#include <expected>
#include <string_view>

#include "codec/command_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "codec/request_errors.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "marshaling/packet.hpp"

namespace velmora::codec {

inline constexpr std::string_view kMldsaLogTarget = "velmora_codec::mldsa";
inline constexpr std::size_t kMldsaSignatureRecordSize = 48;
inline constexpr std::size_t kMldsaSignatureLengthOffset = 40;

enum class MldsaInterface : std::uint8_t { ExternalPure = 0, ExternalCustomPrehash = 1, Internal = 2, MsgExternalMu = 3 };

using MldsaSignRequestError = codec::CreateMldsaSignRequestError;
using MldsaVerifyRequestError = codec::CreateMldsaVerifyRequestError;
VELMORA_CATALOG_ERROR(MldsaSignInitRequestError, Internal /* inner */, KeyTypeConversion, MessageLengthConversion);
// ResponseHeaderParsingFailed: the 48-byte record cannot be read, or announces no signature.
VELMORA_CATALOG_ERROR(MldsaSignInitError, PayloadProcessing /* inner */, FirmwareError /* firmware */,
                      UnexpectedSignSuccess);
using MldsaVerifyInitError = codec::MldsaVerifyInitResponseError;

// Sign: the answer area is `signature_length` bytes (the sign-init probe's answer).
[[nodiscard]] std::expected<marshaling::HsmRequest, MldsaSignRequestError> create_mldsa_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, std::uint32_t signature_length,
    MldsaInterface interface);
// Verify; its answer is read with process_signature_verify_response.
[[nodiscard]] std::expected<marshaling::HsmRequest, MldsaVerifyRequestError> create_mldsa_verify_request(
    std::uint32_t session_handle, std::uint64_t key_handle, marshaling::Bytes data, marshaling::Bytes signature,
    MldsaInterface interface);
// Probes: one zero byte of data (and of signature), interface 0.
[[nodiscard]] std::expected<marshaling::HsmRequest, MldsaSignInitRequestError> create_mldsa_sign_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle);
[[nodiscard]] std::expected<marshaling::HsmRequest, MldsaVerifyInitRequestError> create_mldsa_verify_init_request(
    std::uint32_t session_handle, std::uint64_t key_handle);

// The signature after the 48-byte record whose little-endian u32 at offset 40 gives its
// length; bytes after it are ignored.
[[nodiscard]] std::expected<marshaling::Bytes, MldsaSignResponseError> process_mldsa_sign_response(
    marshaling::HsmResponse response);
// InvalidLength: the key can sign; the result is the signature length from the record.
// InvalidInputData becomes KeySize.
[[nodiscard]] std::expected<std::uint32_t, MldsaSignInitError> process_mldsa_sign_init_response(
    marshaling::HsmResponse response);
// Status 291 (key operation sanity OK) means usable; InvalidInputData becomes KeySize;
// every other failure, InvalidLength included, is returned as it is.
[[nodiscard]] std::expected<void, MldsaVerifyInitError> process_mldsa_verify_init_response(
    marshaling::HsmResponse response);

}  // namespace velmora::codec
