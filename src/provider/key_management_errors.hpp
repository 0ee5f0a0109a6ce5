#pragma once
// Errors of the key management and attribute operations: reading attributes,
// resolving key references, creating keys and key pairs, attribute template
// registry, making keys persistent, exporting private keys, key information and
// sharing keys with other users.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Attribute;
using core::carry_over;

// KeyAvailabilityNotMet: the key, the number of HSMs it must reach. A new key that did
// not reach them counts against the connection and is worth another attempt.
VELMORA_CATALOG_ERROR(KeyAvailabilityError, KeyAvailabilityNotMet);
[[nodiscard]] KeyAvailabilityError key_availability_not_met(std::string key, std::uint64_t required_hsms);

// The four enumerations below report their Internal (InternalError) variant's boxed
// error as their source, however it was built (internal_error, carry_over, payload).

// The HSM's refusal of one attribute in a single-attribute read.
VELMORA_CATALOG_ERROR(AttributeAccessError, Internal, AttributeSensitive, AttributeInvalid);
VELMORA_SOURCE_RULE(AttributeAccessError, Internal);

// The HSM's refusal of the session or object of a single-attribute read.
VELMORA_CATALOG_ERROR(ObjectAccessError, Internal, InvalidSession, InvalidObject, UnsupportedObject);
VELMORA_SOURCE_RULE(ObjectAccessError, Internal);
using ObjectError = ObjectAccessError;

// Reading all attributes of an object. UnexpectedError: the reason.
VELMORA_CATALOG_ERROR(GetAttributesError, Internal, InvalidObject, UserNotLoggedIn, Disconnected, Device, KeyUsage,
                      Session, Provider, UnexpectedError);
VELMORA_SOURCE_RULE(GetAttributesError, Internal);

// Resolving a key reference into the keys it names. TooManyKeysFound: the number
// found, then the largest number expected (see too_many_keys_found);
// KeyReferenceParsing: the parse error's text; UnexpectedError: a text shown alone.
VELMORA_CATALOG_ERROR(KeyReferenceError, Attribute, InternalError, TooManyKeysFound, KeyReferenceParsing,
                      UnexpectedError, Authentication, Device, Provider, Session);
VELMORA_SOURCE_RULE(KeyReferenceError, Internal);
using KeyLookupError = KeyReferenceError;

// Parsing the bytes of a key's reference attribute. UnsupportedKeyType: KeyType;
// UnexpectedAttribute: the Attribute (not shown); the others: two lengths in text order.
VELMORA_CATALOG_ERROR(KeyReferenceParseError, UnsupportedKeyType, BufferTooSmall, MinimumKeyReferenceLengthOverflow,
                      KeyReferenceRemainingLengthUnderflow, KeyReferencePrefixDivideByZero,
                      KeyReferenceSuffixDivideByZero, UnexpectedAttribute, InvalidKeyReferencePrefix,
                      InvalidKeyReferenceSuffix, UnexpectedLength);

// Turning a key into its key reference. Internal: the failed read or the parse error.
VELMORA_CATALOG_ERROR(KeyReferenceOperationError, KeyUsage, Device, Provider, Internal);
VELMORA_SOURCE_RULE(KeyReferenceOperationError, Internal);

// Generating a symmetric key. KeyCreation: a KeyAvailabilityError.
VELMORA_CATALOG_ERROR(KeyCreationError, Attribute, Authentication, Device, Provider, Session, KeyCreation, Internal,
                      ReadOnlyConnection);

// Generating a key pair. KeyTypesMismatch: the two key types, as found.
VELMORA_CATALOG_ERROR(KeyPairCreationError, Attribute, Authentication, Device, Provider, Session, Internal,
                      ReadOnlyConnection, KeyTypesMismatch, KeyCreation);

// Predefined attribute templates. AlreadyExists: the template name;
// NotSupported: KeyType, ObjectClass.
VELMORA_CATALOG_ERROR(AttributeTemplateRegistryError, Internal, AlreadyExists, NotSupported);

// Making a key persistent. KeyAlreadyPersistent: the key.
VELMORA_CATALOG_ERROR(PersistKeyError, Authentication, Device, KeyUsage, Provider, Session, KeyAlreadyPersistent);

// The extraction step of a private key export. ClearExtractionDisabled: the cluster's
// configuration does not allow a key out in clear.
VELMORA_CATALOG_ERROR(KeyExportError, KeyUnextractable, Provider, KeyUsage, Device, ClearExtractionDisabled);

// Whether a key can be exported in clear. UnexpectedAttribute: the Attribute read instead
// of the key type (not shown).
VELMORA_CATALOG_ERROR(KeyFormatError, Provider, KeyUsage, Device, UnexpectedAttribute);

// A key's owner and sharing information.
VELMORA_CATALOG_ERROR(GetKeyInfoError, NotImplemented, NotLoggedIn, CryptoUserNotLoggedIn, NoKeyFound, NoKeyOwnerFound,
                      SharedUserUnknown, KeyUsage, Device, Provider, Session);

// Sharing a key with, or unsharing it from, crypto users. CryptoUserNotLoggedIn and
// KeyAlreadyShared: the direction's word ("share"/"unshare", "shared"/"unshared");
// InvalidRole: a UserRole; Approval: ApproveTokenError; GetKeyInfo: GetKeyInfoError;
// TokenDeletion: DeleteTokenError. AppliedOnSomeNodes: the direction's word ("shared" /
// "unshared"), the node ids that applied it and the first HSM's refusal.
VELMORA_CATALOG_ERROR(KeyShareError, NotImplemented, NotLoggedIn, CryptoUserNotLoggedIn, InvalidRole, UserDoesNotExist,
                      CannotShareSessionKey, KeyAlreadyShared, KeySharedWithMaxUsers, InvalidInput, KeyUsage, Device,
                      Provider, Session, Authentication, Approval, GetKeyInfo, TokenDeletion, AppliedOnSomeNodes);

// The attribute steps of creating a key. Attribute: a core::AttributeError, shown by its
// own text; MissingAttribute: the AttributeKind of a required attribute the template lacks.
VELMORA_CATALOG_ERROR(KeyTemplateError, Attribute, MissingAttribute);
[[nodiscard]] KeyTemplateError missing_attribute(core::AttributeTag tag);
[[nodiscard]] KeyTemplateError key_template_error(core::AttributeError error);
[[nodiscard]] const core::AttributeError* attribute_error_of(const KeyTemplateError& error) noexcept;
[[nodiscard]] std::optional<core::AttributeKind> missing_attribute_of(const KeyTemplateError& error) noexcept;

// Opening a nested template: both name the kind (core::SubTemplateKind).
VELMORA_CATALOG_ERROR(SubTemplateError, SubTemplateNotAllowed, DuplicateSubTemplate);
[[nodiscard]] SubTemplateError sub_template_error(SubTemplateErrorKind kind, core::SubTemplateKind which);

// How a creating operation reports a template failure: logged at error level (a read-only
// attribute excepted) and turned into the attribute block its Attribute variant carries.
[[nodiscard]] core::AttributeTemplateError key_template_error_block(const KeyTemplateError& error,
                                                                    std::string_view log_target);
template <class Op>
[[nodiscard]] Op key_template_error_into(const KeyTemplateError& error, std::string_view log_target) {
    return core::to_operation_error<Op>(key_template_error_block(error, log_target));
}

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

}  // namespace velmora::provider
