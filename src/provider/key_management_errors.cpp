#include "provider/key_management_errors.hpp"

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::provider {

using core::Row;
using core::payload;
using core::rows_complete;

namespace {

namespace key_availability {
using Kind = KeyAvailabilityErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(KeyAvailabilityNotMet,
                "Key {} does not meet the availability requirements - The key must be available on at least {} HSMs "
                "during creation.",
                Yes, Yes),
};
static_assert(rows_complete<Kind::KeyAvailabilityNotMet>(kRows));
}  // namespace key_availability

namespace attribute_access {
using Kind = AttributeAccessErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(AttributeSensitive, "The specified attribute can not be retrieved from the HSM.", No, No),
    VELMORA_ROW(AttributeInvalid, "Requested attribute type is invalid.", No, No),
};
static_assert(rows_complete<Kind::AttributeInvalid>(kRows));
}  // namespace attribute_access

namespace object_access {
using Kind = ObjectAccessErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(InvalidSession, "The session provided is not valid", No, No),
    VELMORA_ROW(InvalidObject, "The provided object is not valid for this HSM", No, No),
    VELMORA_ROW(UnsupportedObject, "This type of object is not supported for this HSM", No, No),
};
static_assert(rows_complete<Kind::UnsupportedObject>(kRows));
}  // namespace object_access

// A lost connection or an unexplained failure is the connection's fault.
namespace get_attributes {
using Kind = GetAttributesErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(InvalidObject, "The provided object is not valid for this HSM", No, No),
    VELMORA_ROW(UserNotLoggedIn, "A user must be logged in to get object attributes.", No, No),
    VELMORA_ROW(Disconnected, "Underlying connection to provider was lost", Yes, No),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(UnexpectedError, "Unexpected error has caused failure to retrieve all attributes. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::UnexpectedError>(kRows));
}  // namespace get_attributes

namespace key_reference {
using Kind = KeyReferenceErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(InternalError),
    VELMORA_ROW(TooManyKeysFound, "Expected to find utmost {1} keys. Found {0} keys", Yes, No),
    VELMORA_ROW(KeyReferenceParsing, "Unable to parse key reference Attribute. Reason: {}", No, No),
    VELMORA_ROW(UnexpectedError, "{}", Yes, No),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace key_reference

// Only an attribute the HSM answered with by mistake is worth asking again.
namespace key_reference_parse {
using Kind = KeyReferenceParseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedKeyType, "KeyType {} is not supported for KeyReference", No, No),
    VELMORA_ROW(BufferTooSmall, "Input buffer length {} is too small for the KeyReference. Must be at least {}", No,
                No),
    VELMORA_ROW(MinimumKeyReferenceLengthOverflow,
                "Checked addition of offset '{}' and key handle length '{}' resulted in an overflow", No, No),
    VELMORA_ROW(KeyReferenceRemainingLengthUnderflow,
                "Checked subtraction of total KeyReference length '{}' and minimum length '{}' resulted in an "
                "underflow",
                No, No),
    VELMORA_ROW(KeyReferencePrefixDivideByZero,
                "Checked division of offset length '{}' and KeyReference pattern length '{}' resulted in a "
                "divide-by-zero error",
                No, No),
    VELMORA_ROW(KeyReferenceSuffixDivideByZero,
                "Checked division of remaining KeyReference length '{}' and KeyReference pattern length '{}' resulted "
                "in a divide-by-zero error",
                No, No),
    VELMORA_ROW(UnexpectedAttribute, "Got an unexpected attribute when querying for KeyType for KeyReference", No, Yes),
    VELMORA_ROW(InvalidKeyReferencePrefix,
                "Key reference does not begin with expected pattern. This key is not created in HSM", No, No),
    VELMORA_ROW(InvalidKeyReferenceSuffix,
                "Key reference does not end with expected pattern. This key is not created in HSM", No, No),
    VELMORA_ROW(UnexpectedLength, "Expect KeyReference to be {} bytes, but found {} bytes", No, No),
};
static_assert(rows_complete<Kind::UnexpectedLength>(kRows));
}  // namespace key_reference_parse

namespace key_creation {
using Kind = KeyCreationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(ReadOnlyConnection,
                "The requested action could not be performed because connection is in ReadOnly mode", No, No),
};
static_assert(rows_complete<Kind::ReadOnlyConnection>(kRows));
}  // namespace key_creation

namespace key_pair_creation {
using Kind = KeyPairCreationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(ReadOnlyConnection,
                "The requested action could not be performed because connection is in ReadOnly mode", No, No),
    VELMORA_ROW(KeyTypesMismatch, "There is a mismatch between the key types provided. Found {} and {}", No, No),
    VELMORA_ROW(KeyCreation, "{}", Yes, Yes),
};
static_assert(rows_complete<Kind::KeyCreation>(kRows));
}  // namespace key_pair_creation

namespace key_reference_op {
using Kind = KeyReferenceOperationErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Internal),
};
static_assert(rows_complete<Kind::Internal>(kRows));
}  // namespace key_reference_op

namespace attribute_template_registry {
using Kind = AttributeTemplateRegistryErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(AlreadyExists, "{} Attribute Template already exists", No, No),
    VELMORA_ROW(NotSupported, "Template for {} {} not supported", No, No),
};
static_assert(rows_complete<Kind::NotSupported>(kRows));
}  // namespace attribute_template_registry

namespace persist_key {
using Kind = PersistKeyErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(KeyAlreadyPersistent, "Key {} is already a persistent key on the HSM", No, No),
};
static_assert(rows_complete<Kind::KeyAlreadyPersistent>(kRows));
}  // namespace persist_key

namespace key_export_op {
using Kind = KeyExportErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(KeyUnextractable, "The key's attributes do not allow it to be extracted.", No, No),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(ClearExtractionDisabled, "Clear key extraction is not enabled for this cluster.", No, No),
};
static_assert(rows_complete<Kind::ClearExtractionDisabled>(kRows));
}  // namespace key_export_op

namespace key_format {
using Kind = KeyFormatErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_ROW(UnexpectedAttribute, "Got an unexpected attribute when querying for KeyType for key export format",
                No, No),
};
static_assert(rows_complete<Kind::UnexpectedAttribute>(kRows));
}  // namespace key_format

namespace get_key_info {
using Kind = GetKeyInfoErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Get Key Info is not implemented", Yes, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(CryptoUserNotLoggedIn, "A Crypto User must be logged in to get key information.", No, No),
    VELMORA_ROW(NoKeyFound, "No matching key found.", Yes, No),
    VELMORA_ROW(NoKeyOwnerFound, "No key owner found.", Yes, No),
    VELMORA_ROW(SharedUserUnknown, "Key shared with unknown user.", Yes, No),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
};
static_assert(rows_complete<Kind::Session>(kRows));
}  // namespace get_key_info

namespace key_share {
using Kind = KeyShareErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(NotImplemented, "Share Key is not implemented", Yes, No),
    VELMORA_ROW(NotLoggedIn, "User is not logged in", No, No),
    VELMORA_ROW(CryptoUserNotLoggedIn, "A Crypto User must be logged in to {} a key.", No, No),
    VELMORA_ROW(InvalidRole, "Invalid Role: {}", No, No),
    VELMORA_ROW(UserDoesNotExist, "Specified user does not exist", No, No),
    VELMORA_ROW(CannotShareSessionKey, "Sharing a session key is not allowed", No, No),
    VELMORA_ROW(KeyAlreadyShared, "Key already {} with the specified user", No, No),
    VELMORA_ROW(KeySharedWithMaxUsers, "Key shared with the maximum number of Crypto Users", No, No),
    VELMORA_ROW(InvalidInput, "Invalid Input provided for the operation", No, No),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_SHARED_ROW(Session),
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(GetKeyInfo, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
    VELMORA_ROW(AppliedOnSomeNodes, "Key {} on HSM nodes [{}] only: {}", No, No),
};
static_assert(rows_complete<Kind::AppliedOnSomeNodes>(kRows));
}  // namespace key_share

namespace key_template {
using Kind = KeyTemplateErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Attribute, "{}", No, No),
    VELMORA_ROW(MissingAttribute, "Attribute {} is missing for this operation.", No, No),
};
static_assert(rows_complete<Kind::MissingAttribute>(kRows));
}  // namespace key_template

namespace sub_template {
using Kind = SubTemplateErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SubTemplateNotAllowed, "Sub template {} is not allowed for this operation.", No, No),
    VELMORA_ROW(DuplicateSubTemplate, "Duplicate sub template {} is found.", No, No),
};
static_assert(rows_complete<Kind::DuplicateSubTemplate>(kRows));
}  // namespace sub_template

}  // namespace

std::span<const Row> KeyAvailabilityError::table() noexcept { return key_availability::kRows; }
std::span<const Row> AttributeAccessError::table() noexcept { return attribute_access::kRows; }
std::span<const Row> ObjectAccessError::table() noexcept { return object_access::kRows; }
std::span<const Row> GetAttributesError::table() noexcept { return get_attributes::kRows; }
std::span<const Row> KeyReferenceError::table() noexcept { return key_reference::kRows; }
std::span<const Row> KeyReferenceParseError::table() noexcept { return key_reference_parse::kRows; }
std::span<const Row> KeyReferenceOperationError::table() noexcept { return key_reference_op::kRows; }
std::span<const Row> KeyCreationError::table() noexcept { return key_creation::kRows; }
std::span<const Row> KeyPairCreationError::table() noexcept { return key_pair_creation::kRows; }
std::span<const Row> AttributeTemplateRegistryError::table() noexcept { return attribute_template_registry::kRows; }
std::span<const Row> PersistKeyError::table() noexcept { return persist_key::kRows; }
std::span<const Row> KeyExportError::table() noexcept { return key_export_op::kRows; }
std::span<const Row> KeyFormatError::table() noexcept { return key_format::kRows; }
std::span<const Row> GetKeyInfoError::table() noexcept { return get_key_info::kRows; }
std::span<const Row> KeyShareError::table() noexcept { return key_share::kRows; }
std::span<const Row> KeyTemplateError::table() noexcept { return key_template::kRows; }
std::span<const Row> SubTemplateError::table() noexcept { return sub_template::kRows; }

KeyAvailabilityError key_availability_not_met(std::string key, std::uint64_t required_hsms) {
    return KeyAvailabilityError(KeyAvailabilityError::Kind::KeyAvailabilityNotMet,
                                payload(std::move(key), required_hsms));
}

KeyTemplateError missing_attribute(core::AttributeTag tag) {
    return KeyTemplateError(KeyTemplateError::Kind::MissingAttribute, {core::Field::name(core::kind_of(tag))});
}

KeyTemplateError key_template_error(core::AttributeError error) {
    return KeyTemplateError(KeyTemplateError::Kind::Attribute,
                            {core::Field::value(core::InnerErrorBox(std::move(error)))});
}

const core::AttributeError* attribute_error_of(const KeyTemplateError& error) noexcept {
    return error.payload_as<core::AttributeError>();
}

std::optional<core::AttributeKind> missing_attribute_of(const KeyTemplateError& error) noexcept {
    if (error.kind() != KeyTemplateError::Kind::MissingAttribute || error.fields().empty()) return std::nullopt;
    return error.fields()[0].as_name<core::AttributeKind>();
}

SubTemplateError sub_template_error(SubTemplateErrorKind kind, core::SubTemplateKind which) {
    return SubTemplateError(kind, {core::Field::name(which)});
}

core::AttributeTemplateError key_template_error_block(const KeyTemplateError& error, std::string_view log_target) {
    using Block = core::AttributeTemplateError;
    using BlockKind = core::AttributeTemplateErrorKind;
    const auto* attribute_error = attribute_error_of(error);
    if (attribute_error == nullptr) {
        platform::log(platform::LogLevel::err, log_target, "{}", error.display());
        return Block(BlockKind::IncompleteTemplate);
    }
    const auto* attribute = attribute_error->attribute();
    const std::optional<core::AttributeKind> kind =
        attribute == nullptr ? std::nullopt : std::optional(attribute->kind());
    switch (attribute_error->kind()) {
        case core::AttributeErrorKind::AttributeReadOnly: return Block::about(BlockKind::AttributeReadOnly, kind);
        case core::AttributeErrorKind::UnsupportedAttribute:
            platform::log(platform::LogLevel::err, log_target, "{}", attribute_error->display());
            return Block::about(BlockKind::InvalidAttribute, kind);
        case core::AttributeErrorKind::DuplicateAttribute:
            platform::log(platform::LogLevel::err, log_target, "{}", attribute_error->display());
            return Block(BlockKind::InvalidTemplate);
        case core::AttributeErrorKind::InvalidAttributeValue: break;
    }
    platform::log(platform::LogLevel::err, log_target, "{}", attribute_error->display());
    return Block::about(BlockKind::InvalidAttributeValue, kind);
}

KeyReferenceError too_many_keys_found(std::uint64_t found, std::uint64_t maximum) {
    return KeyReferenceError(KeyReferenceError::Kind::TooManyKeysFound, payload(found, maximum));
}

KeyReferenceError key_reference_error_from(const KeyReferenceParseError& error) {
    return KeyReferenceError(KeyReferenceError::Kind::KeyReferenceParsing, payload(error.display()));
}

}  // namespace velmora::provider
