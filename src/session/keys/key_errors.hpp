#pragma once
// Errors of the key objects: attribute reads and writes, key references, key pairs,
// persisting, the new key's availability, the single key hash and the ML-DSA parameter
// set of a key.

#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::carry_over;

// AttributeAccessError, KeyReferenceError and KeyReferenceOperationError report their
// Internal (InternalError) variant's boxed error as their source, however it was built
// (internal_error, carry_over, payload).

// PersistKeyError: a PersistKeyError; Approval: ApproveTokenError; TokenDeletion:
// DeleteTokenError.
VELMORA_CATALOG_ERROR(SetAttributeError, Authentication, Attribute, Device, KeyUsage, Provider, PersistKeyError,
                      Session, Approval, TokenDeletion);

// KeyAvailabilityNotMet: the key, the number of HSMs it must reach. A new key that did
// not reach them counts against the connection and is worth another attempt.
VELMORA_CATALOG_ERROR(KeyAvailabilityError, KeyAvailabilityNotMet);

// The HSM's refusal of one attribute in a single-attribute read.
VELMORA_CATALOG_ERROR(AttributeAccessError, Internal, AttributeSensitive, AttributeInvalid);
VELMORA_SOURCE_RULE(AttributeAccessError, Internal);

// Resolving a key reference into the keys it names. TooManyKeysFound: the number
// found, then the largest number expected (see too_many_keys_found);
// KeyReferenceParsing: the parse error's text; UnexpectedError: a text shown alone.
VELMORA_CATALOG_ERROR(KeyReferenceError, Attribute, InternalError, TooManyKeysFound, KeyReferenceParsing,
                      UnexpectedError, Authentication, Device, Provider, Session);
VELMORA_SOURCE_RULE(KeyReferenceError, Internal);
using KeyLookupError = KeyReferenceError;

// Parsing the bytes of a key's reference attribute. UnsupportedKeyType: KeyType;
// UnexpectedAttribute: the Attribute (not shown); Provider: a reference longer than the
// host can hold (HostMemory); the others: two lengths in text order.
VELMORA_CATALOG_ERROR(KeyReferenceParseError, UnsupportedKeyType, BufferTooSmall, MinimumKeyReferenceLengthOverflow,
                      KeyReferenceRemainingLengthUnderflow, KeyReferencePrefixDivideByZero,
                      KeyReferenceSuffixDivideByZero, UnexpectedAttribute, InvalidKeyReferencePrefix,
                      InvalidKeyReferenceSuffix, UnexpectedLength, Provider);

// Turning a key into its key reference. Internal: the failed read or the parse error.
VELMORA_CATALOG_ERROR(KeyReferenceOperationError, KeyUsage, Device, Provider, Internal);
VELMORA_SOURCE_RULE(KeyReferenceOperationError, Internal);

// Generating a key pair. KeyTypesMismatch: the two key types, as found.
VELMORA_CATALOG_ERROR(KeyPairCreationError, Attribute, Authentication, Device, Provider, Session, Internal,
                      ReadOnlyConnection, KeyTypesMismatch, KeyCreation);

// Making a key persistent. KeyAlreadyPersistent: the key.
VELMORA_CATALOG_ERROR(PersistKeyError, Authentication, Device, KeyUsage, Provider, Session, KeyAlreadyPersistent);

VELMORA_CATALOG_ERROR(GetSingleKeyHashError, InternalError, KeyUsage, Device, Provider, Authentication);

// Reading the ML-DSA parameter set of a key.
VELMORA_CATALOG_ERROR(MldsaAlgorithmError, AlgorithmValueInvalid /* number */, UnsupportedAlgorithm /* number */,
                      IncorrectAttributeResponse);

[[nodiscard]] KeyAvailabilityError key_availability_not_met(std::string key, std::uint64_t required_hsms);

// The variant does not know the largest number of keys its caller expected; callers
// that do not know it either leave the default.
[[nodiscard]] KeyReferenceError too_many_keys_found(std::uint64_t found,
                                                    std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max());

// A parse failure as the key lookup reports it: its text becomes the reason.
[[nodiscard]] KeyReferenceError key_reference_error_from(const KeyReferenceParseError& error);

// The lookup of a key by its reference reports a KeyReferenceError in its own error:
// the shared variants move across, the lookup's own failures are boxed whole.
template <class Target>
[[nodiscard]] Target key_reference_error_into(const KeyReferenceError& error) {
    return carry_over<Target>(error, {"Attribute", "InternalError", "Authentication", "Device", "Provider", "Session"});
}

}  // namespace velmora::session
