#pragma once
// Errors of cryptographic operations several folders raise: RSA PKCS#1 v1.5 signing, the
// MAC streams, raw RSA and RSA PKCS#1 v1.5 encryption, AES-CTR and AES-GCM, wrapping and
// unwrapping, and the EC signing key check.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

VELMORA_CATALOG_ERROR(RsaPkcsSignError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InternalError);

// HMAC and CMAC streams.
VELMORA_CATALOG_ERROR(MacStreamError, ArgumentsBad, Authentication, Data, Device, KeyUsage, OperationActive, Provider,
                      Session);

// RSA without padding (public-key encryption, private-key encryption and decryption),
// and RSA PKCS#1 v1.5 encryption and decryption: one layout, two enumerations.
VELMORA_CATALOG_ERROR(RawRsaError, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError);
VELMORA_CATALOG_ERROR(RsaPkcsEncryptDecryptError, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InternalError);

// CounterOverflowed: the reason.
VELMORA_CATALOG_ERROR(AesCtrError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication, CounterOverflowed);

VELMORA_CATALOG_ERROR(AesGcmError, ArgumentsBad, Device, Provider, Data, KeyUsage, InternalError, Authentication);

// InvalidAesKeySize: the size; InvalidIV: the candidate IVs, the mechanism;
// IvNotExpected: the mechanism (UnwrapMechanism); UnsupportedMaskGenerationFunctionForDigest:
// two HashAlgorithm; UnsupportedPayloadKeyClass: ObjectClass; TagLengthInvalid: text;
// Approval: ApproveTokenError; TokenDeletion: DeleteTokenError.
VELMORA_CATALOG_ERROR(WrapKeyError, KeyUnextractable, InvalidAesKeySize, InvalidIV, IvNotExpected, WrappingKeyInvalid,
                      UnsupportedWrappingKeyType, MismatchWrapTemplate, UnsupportedMaskGenerationFunctionForDigest,
                      UnsupportedPayloadKeyClass, TagLengthRequired, TagLengthInvalid, Device, Provider, KeyUsage,
                      Authentication, Approval, TokenDeletion);

// TagLengthInvalid: text; InvalidAesKeySize: two numbers; UnsupportedHashAlgorithm: the
// hash; InvalidIV: the message, shown unchanged; KeyCreation: KeyAvailabilityError.
VELMORA_CATALOG_ERROR(UnwrapError, IvRequired, TagLengthRequired, TagLengthInvalid, InvalidAesKeySize,
                      UnsupportedHashAlgorithm, UnsupportedMaskGenerationFunctionForDigest, InvalidIV, Internal,
                      Attribute, Authentication, Device, KeyUsage, Session, Provider, Data, KeyCreation, Approval,
                      TokenDeletion);

// The IV an unwrap may carry: none, or exactly eight bytes; any other length is the
// unwrap's InvalidIV with the text "IV for unwrap must be 8 bytes".
inline constexpr std::size_t kUnwrapIvLength = 8;
[[nodiscard]] std::expected<std::optional<std::array<std::uint8_t, kUnwrapIvLength>>, UnwrapError> to_unwrap_iv(
    std::optional<std::vector<std::uint8_t>> iv);

// The check on an HSM that an EC or EdDSA key may sign, reading the curve's prime length.
VELMORA_CATALOG_ERROR(EcSignValidationError, Authentication, Device, KeyUsage, UnexpectedFailure /* reason */);

}  // namespace velmora::session
