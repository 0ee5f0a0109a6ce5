#pragma once
// Errors of setting up the streamed AES modes (AES-CTR and AES-GCM), and how the HSM's
// refusals of their commands become the errors of the running streams
// (session::AesCtrError and session::AesGcmError).
//
// A throttled answer that is still throttled when the request driver stops retrying is
// Device(Throttled) in all four mappings, as it is on every other road.

#include <string_view>

#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/records/crypto_operation_errors.hpp"

namespace velmora::session {

inline constexpr std::string_view kAesCtrEncryptLogTarget = "velmora_provider::ark1::session::aes_ctr::encryption";
inline constexpr std::string_view kAesCtrDecryptLogTarget = "velmora_provider::ark1::session::aes_ctr::decryption";
inline constexpr std::string_view kAesGcmEncryptLogTarget = "velmora_provider::ark1::session::aes_gcm::encryption";
inline constexpr std::string_view kAesGcmDecryptLogTarget = "velmora_provider::ark1::session::aes_gcm::decryption";

// Mechanism: counter bits other than 32 (MechanismParamInvalid).
VELMORA_CATALOG_ERROR(AesCtrSetupError, Authentication, Device, KeyUsage, Mechanism, Provider);

// TagLengthInvalid, IvNotZero and InvalidIvLength: the message. Data(DataLenRange):
// additional data that leaves no room for a message in one request.
VELMORA_CATALOG_ERROR(AesGcmSetupError, Authentication, Device, KeyUsage, Provider, IvRequired, TagLengthRequired,
                      TagLengthInvalid, IvNotZero, InvalidIvLength, Data);

// Each named firmware kind is logged alone at ERROR; the others are boxed unlogged.
[[nodiscard]] AesCtrError aes_ctr_encrypt_error_from_firmware_error(core::FirmwareError error);
[[nodiscard]] AesCtrError aes_ctr_decrypt_error_from_firmware_error(core::FirmwareError error);
[[nodiscard]] AesGcmError aes_gcm_encrypt_error_from_firmware_error(core::FirmwareError error);
[[nodiscard]] AesGcmError aes_gcm_decrypt_error_from_firmware_error(core::FirmwareError error);
// The HSM's answer to a GCM tag that does not check out (RET_TAG_MISMATCH, read by the
// firmware table as a device failure).
[[nodiscard]] bool is_gcm_tag_mismatch(const core::FirmwareError& error) noexcept;

inline constexpr std::string_view kAesGcmWrapLogTarget = "velmora_provider::ark1::session::aes_gcm::wrap_unwrap";

// The HSM's refusal of an AES-GCM key wrap: the key kinds as KeyUsage, an unextractable
// key, a wrap template the key does not match and an invalid wrapping key as their own
// variants.
[[nodiscard]] WrapKeyError aes_gcm_wrap_error_from_firmware_error(core::FirmwareError error);

}  // namespace velmora::session
