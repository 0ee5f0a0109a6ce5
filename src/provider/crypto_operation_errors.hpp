#pragma once
// Errors of the cryptographic operations: signing and verification, the key checks
// before streamed RSA and EC operations, encryption and decryption, digests, key
// wrapping, unwrapping, public key import, derivation, setting an attribute and
// deleting a key.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/error_catalog.hpp"
#include "core/operation_error_blocks.hpp"
#include "core/quorum_approval.hpp"
#include "provider/key_management_errors.hpp"

namespace velmora::provider {

using core::Attribute;
using core::InnerErrorBox;
using core::ProviderError;
using core::QuorumApproval;

// ---------------------------------------------------------------- signing and verification
VELMORA_CATALOG_ERROR(RsaPkcsSignError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InternalError);

// The signature failures sit at the top level here.
VELMORA_CATALOG_ERROR(RsaPkcsVerifyError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InternalError, SignatureMissing, SignatureInvalid, SignatureDataLenRange);

// InvalidSaltLength: the salt length.
VELMORA_CATALOG_ERROR(RsaPssSignError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InvalidSaltLength, InternalError);
VELMORA_CATALOG_ERROR(RsaPssVerifyError, ArgumentsBad, Device, Provider, Session, Data, Authentication, KeyUsage,
                      Signature, InvalidSaltLength);

VELMORA_CATALOG_ERROR(EcdsaSignError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session);
VELMORA_CATALOG_ERROR(EcdsaVerifyError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session,
                      Signature);

// QuorumApproval: an ApproveTokenError.
VELMORA_CATALOG_ERROR(MldsaSignError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, QuorumApproval,
                      Session);
VELMORA_CATALOG_ERROR(MldsaVerifyError, Authentication, Data, Device, KeyUsage, Mechanism, Provider, Session,
                      Signature);

// HMAC and CMAC streams.
VELMORA_CATALOG_ERROR(MacStreamError, ArgumentsBad, Authentication, Data, Device, KeyUsage, OperationActive, Provider,
                      Session);
VELMORA_CATALOG_ERROR(MacVerifyError, ArgumentsBad, Authentication, Data, Device, KeyUsage, OperationActive, Provider,
                      Session, SignatureDataLenRange);

// RSA PKCS#1 v1.5 sign-recover and verify-recover streams.
VELMORA_CATALOG_ERROR(RsaPkcsRecoverError, Device, Provider, Session, Data, Authentication, KeyUsage);

// ---------------------------------------------------------------- key checks before streamed operations
// Three distinct enumerations of one layout: before RSA PKCS#1 v1.5 signing and
// verification, and before RSA PKCS#1 v1.5 and raw RSA decryption.
VELMORA_CATALOG_ERROR(RsaKeyCheckError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session,
                      InternalError);
VELMORA_CATALOG_ERROR(RsaPkcsDecryptKeyCheckError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);
VELMORA_CATALOG_ERROR(RawRsaDecryptKeyCheckError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider,
                      Session, InternalError);

// The key check before RSA-PSS signing and verification.
VELMORA_CATALOG_ERROR(RsaSignError, ArgumentsBad, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

VELMORA_CATALOG_ERROR(EcKeyCheckError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

// Setting up an ECDSA signature or verification: the key checks, the digest start and
// the provider connection. The EC key check's layout, as two distinct enumerations.
VELMORA_CATALOG_ERROR(EcdsaSignSetupError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);
VELMORA_CATALOG_ERROR(EcdsaVerifySetupError, Authentication, Device, KeyUsage, Mechanism, Provider, Session);

// UnsupportedMaskGenerationFunctionForDigest: mask generation hash, digest hash;
// UnsupportedHashAlgorithm: the hash (HashAlgorithm).
VELMORA_CATALOG_ERROR(RsaOaepKeyCheckError, UnsupportedMaskGenerationFunctionForDigest, UnsupportedHashAlgorithm,
                      Authentication, Device, KeyUsage, Provider, Session);

// ---------------------------------------------------------------- encryption and decryption
// RSA without padding (public-key encryption, private-key encryption and decryption),
// and RSA PKCS#1 v1.5 encryption and decryption: one layout, two enumerations.
VELMORA_CATALOG_ERROR(RawRsaError, Device, Provider, Session, Data, Authentication, KeyUsage, InternalError);
VELMORA_CATALOG_ERROR(RsaPkcsEncryptDecryptError, Device, Provider, Session, Data, Authentication, KeyUsage,
                      InternalError);

VELMORA_CATALOG_ERROR(RsaOaepDecryptError, UnsupportedHashAlgorithm, Device, Provider, Session, Data, Authentication,
                      KeyUsage);

// SignatureData: a SignatureError.
VELMORA_CATALOG_ERROR(RawRsaPublicDecryptError, Device, Provider, Session, Data, Authentication, KeyUsage,
                      SignatureData);

// AES-ECB and Triple-DES ECB, and AES-CBC: one layout, two enumerations.
VELMORA_CATALOG_ERROR(EcbError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);
VELMORA_CATALOG_ERROR(AesCbcError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);
// Triple-DES CBC: the same layout again.
VELMORA_CATALOG_ERROR(Des3CbcError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication);

// CounterOverflowed: the reason.
VELMORA_CATALOG_ERROR(AesCtrError, ArgumentsBad, Device, Provider, Data, KeyUsage, Authentication, CounterOverflowed);

VELMORA_CATALOG_ERROR(AesGcmError, ArgumentsBad, Device, Provider, Data, KeyUsage, InternalError, Authentication);

// ---------------------------------------------------------------- digests
// GenericError and ProviderError: a message; UnsupportedMechanismError: DigestMechanism.
VELMORA_CATALOG_ERROR(DigestError, GenericError, InvalidMechanismError, InvalidSessionError, ProviderError,
                      UnsupportedMechanismError, UserNotLoggedIn);

// ---------------------------------------------------------------- wrapping, unwrapping, import, derivation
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

// What may be unwrapped. KeyTypeObjectClassNotSupported: KeyType, ObjectClass,
// UnwrapMechanism.
VELMORA_CATALOG_ERROR(UnwrapTargetError, Provider, KeyTypeObjectClassNotSupported);

// Creating a key object: public key import, and the key of an ECDH derivation
// without a derivation function.
VELMORA_CATALOG_ERROR(KeyObjectCreationError, Attribute, Authentication, Device, Provider, Session, KeyCreation,
                      Internal, ReadOnlyConnection);

// EcPointDerDecoding: the decoding error. The point multiplication's error, and the ECDH
// derivation's; KeyCreation there: the new key's KeyAvailabilityError.
VELMORA_CATALOG_ERROR(EcdhDeriveError, EcPointDerDecoding, Authentication, Device, KeyUsage, Session, Provider);
VELMORA_CATALOG_ERROR(EcdhKeyDerivationError, EcPointDerDecoding, Attribute, Authentication, Device, Provider, Session,
                      KeyUsage, KeyCreation);

// InvalidSp800_108Data: the parameter data's error, when there is one (see
// invalid_sp800_108_data); it prints Some(..) or None.
VELMORA_CATALOG_ERROR(Sp800108DeriveError, Attribute, Authentication, Device, Provider, Session, KeyUsage, KeyCreation,
                      Internal, InvalidSp800_108Data);
VELMORA_OPTIONAL_ERROR(Sp800108DeriveError, InvalidSp800_108Data);
[[nodiscard]] Sp800108DeriveError invalid_sp800_108_data(std::optional<InnerErrorBox> error);

// ---------------------------------------------------------------- attributes and deletion
// PersistKeyError: a PersistKeyError; Approval: ApproveTokenError; TokenDeletion:
// DeleteTokenError.
VELMORA_CATALOG_ERROR(SetAttributeError, Authentication, Attribute, Device, KeyUsage, Provider, PersistKeyError,
                      Session, Approval, TokenDeletion);

VELMORA_CATALOG_ERROR(DeleteObjectError, Authentication, Device, KeyUsage, Provider, Session);

// ---------------------------------------------------------------- conversions
// An unwrap target check reported by the unwrap: a provider failure stays one; an
// unsupported combination travels boxed inside the provider failure, keeping its
// text and its answers.
[[nodiscard]] UnwrapError unwrap_error_from(UnwrapTargetError error);

// The IV an unwrap may carry: none, or exactly eight bytes; any other length is the
// unwrap's InvalidIV with the text "IV for unwrap must be 8 bytes".
inline constexpr std::size_t kUnwrapIvLength = 8;
[[nodiscard]] std::expected<std::optional<std::array<std::uint8_t, kUnwrapIvLength>>, UnwrapError> to_unwrap_iv(
    std::optional<std::vector<std::uint8_t>> iv);

}  // namespace velmora::provider
