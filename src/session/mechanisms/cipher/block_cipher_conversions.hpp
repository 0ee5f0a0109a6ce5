#pragma once
// How the failures below the block-cipher mechanisms (AES-CBC, AES-ECB, Triple-DES CBC and
// ECB) become their errors: the HSM's status in an answer, and the command builders'
// refusals. A throttling status is Device(Throttled) on every path.

#include <string_view>

#include "codec/cipher_commands.hpp"
#include "core/firmware_error.hpp"
#include "provider/crypto_operation_errors.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/records/key_validation_errors.hpp"

namespace velmora::session {

using provider::Des3CbcError;

inline constexpr std::string_view kAesCbcLogTarget = "velmora_provider::ark1::session::aes_cbc";
inline constexpr std::string_view kAesEcbLogTarget = "velmora_provider::ark1::session::aes_ecb";
inline constexpr std::string_view kDes3CbcLogTarget = "velmora_provider::ark1::session::des3_cbc";
inline constexpr std::string_view kDes3EcbLogTarget = "velmora_provider::ark1::session::des3_ecb";

// The set-up of every block-cipher operation fails as the key-usage probe does.
using CipherSetupError = KeyValidationError;
using CipherSetupErrorKind = KeyValidationErrorKind;

// AES-CBC: ERROR "Received FirmwareError error. Error: {}" first; BadArguments is
// ArgumentsBad; decryption adds InvalidInputData as Data(DataInvalid); anything unmapped
// logs "Unexpected FirmwareError, {} received." and travels boxed.
[[nodiscard]] AesCbcError aes_cbc_encrypt_error_from_firmware_error(core::FirmwareError e);
[[nodiscard]] AesCbcError aes_cbc_decrypt_error_from_firmware_error(core::FirmwareError e);

// AES-ECB: each mapped status logs its text; BadArguments stays boxed; decryption adds
// InvalidInputData (Data(DataInvalid)) and InvalidKeyLength or KeySize (KeySizeRange).
[[nodiscard]] EcbError aes_ecb_encrypt_error_from_firmware_error(core::FirmwareError e);
[[nodiscard]] EcbError aes_ecb_decrypt_error_from_firmware_error(core::FirmwareError e);

// Triple-DES: the AES-CBC rows, and a key refused for its usage (TooManyRecords) is
// Data(KeyExhausted) in both directions and modes; decryption adds InvalidInputData.
[[nodiscard]] Des3CbcError des3_cbc_encrypt_error_from_firmware_error(core::FirmwareError e);
[[nodiscard]] Des3CbcError des3_cbc_decrypt_error_from_firmware_error(core::FirmwareError e);
[[nodiscard]] EcbError des3_ecb_encrypt_error_from_firmware_error(core::FirmwareError e);
[[nodiscard]] EcbError des3_ecb_decrypt_error_from_firmware_error(core::FirmwareError e);

// The command builders: data too long for the length field is Data(DataLenRange) for CBC,
// ArgumentsBad for ECB; anything else is boxed.
[[nodiscard]] AesCbcError aes_cbc_error_from_create_encrypt_request_error(codec::CreateEncryptAesCbcRequestError e);
[[nodiscard]] AesCbcError aes_cbc_error_from_create_decrypt_request_error(codec::CreateDecryptAesCbcRequestError e);
[[nodiscard]] EcbError aes_ecb_error_from_create_encrypt_request_error(codec::CreateEncryptAesEcbRequestError e);
[[nodiscard]] EcbError aes_ecb_error_from_create_decrypt_request_error(codec::CreateDecryptAesEcbRequestError e);
[[nodiscard]] Des3CbcError des3_cbc_error_from_create_encrypt_request_error(codec::CreateEncryptDes3CbcRequestError e);
[[nodiscard]] Des3CbcError des3_cbc_error_from_create_decrypt_request_error(codec::CreateDecryptDes3CbcRequestError e);
[[nodiscard]] EcbError des3_ecb_error_from_create_encrypt_request_error(codec::CreateEncryptDes3EcbRequestError e);
[[nodiscard]] EcbError des3_ecb_error_from_create_decrypt_request_error(codec::CreateDecryptDes3EcbRequestError e);

}  // namespace velmora::session
