/*
 * Holds the message text and the metric and retry answers for the building-block errors and the
 * session-opening error, plus the conversions that need more than a line. Each namespace pairs one
 * Kind enumeration with one constant row table, and the matching class hands that table out
 * through table(). Factories supply fields in the order the text's placeholders use them, so a
 * text and its factory have to change together. When a block is carried by an operation error, the
 * shared variant's own row decides whether the block's answers are consulted.
 */
#include "core/operation_error_blocks.hpp"

#include "utils/format.hpp"

namespace velmora::core {
namespace device {
using Kind = DeviceErrorKind;
// The last two columns are the metric answer and the retry answer. The shared Device row fixes the
// metric answer at Yes but takes the retry answer from the payload, so the final column here
// decides whether a device failure inside an operation error is retried.
constexpr Row kRows[] = {
    VELMORA_ROW(Disconnected, "Communication with the device was lost during the execution of the function.", Yes, No),
    VELMORA_ROW(DeviceMemory, "The device does not have sufficient memory to perform the requested function.", Yes, No),
    VELMORA_ROW(DeviceError, "A problem has occurred with the device.", Yes, No),
    VELMORA_ROW(Throttled, "The device has throttled the request.", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace device

namespace session {
using Kind = SessionErrorKind;
// The shared Session row answers No to both questions by itself, so changing an answer here does
// not change what an operation error carrying a SessionError reports.
constexpr Row kRows[] = {
    VELMORA_ROW(SessionHandleInvalid,
                "The specified session handle was invalid at the time that the function was invoked.", No, No),
    VELMORA_ROW(SessionClosed, "The session was closed during the execution of the function.", No, No),
    VELMORA_ROW(SessionReadOnly, "A write operation was attempted on a read-only session", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace session

namespace provider {
using Kind = ProviderErrorKind;
// InternalError prints the boxed error and passes both questions on to it. The shared Provider row
// defers in the same way, so a retryable error boxed by ProviderError::internal is still retryable
// once it sits in an operation error.
constexpr Row kRows[] = {
    VELMORA_ROW(InternalError, "{}", Payload, Payload),
    VELMORA_ROW(HostMemory, "The host does not have sufficient memory to perform the requested function.", Yes, No),
    VELMORA_ROW(FunctionFailed, "The requested function could not be performed.", Yes, No),
    VELMORA_ROW(OperationNotImplemented, "The following operation is not implemented: {}.", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace provider

namespace authentication {
using Kind = AuthenticationErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(PinExpired, "The specified PIN has expired.", No, No),
    VELMORA_ROW(UserNotLoggedIn,
                "The desired action cannot be performed because an appropriate user is not logged in.", No, No),
    VELMORA_ROW(IncorrectUserRole, "The {} role cannot perform the following action: {}. Allowed user roles: {}", No,
                No),
};
static_assert(rows_in_order(kRows));
}  // namespace authentication

namespace key_usage {
using Kind = KeyUsageErrorKind;
// The shared KeyUsage row defers both answers to this table, so an edit here reaches the operation
// errors that carry the block. KeyAvailabilityCheckFailed needs two fields, the key and then the
// HSM count, in the order availability_check_failed gives them.
constexpr Row kRows[] = {
    VELMORA_ROW(KeyAvailabilityCheckFailed,
                "Key {} does not meet the availability requirements - The key must be available on at least {} HSMs "
                "before being used.",
                Yes, Yes),
    VELMORA_ROW(KeyFunctionNotPermitted,
                "An attempt has been made to use a key for a cryptographic purpose that the key's attributes are not "
                "set to allow it to do.",
                No, No),
    VELMORA_ROW(KeyHandleInvalid, "The specified key handle is not valid.", No, No),
    VELMORA_ROW(KeySizeRange, "The supplied key's size is outside the range of key sizes that it can handle.", No, No),
    VELMORA_ROW(KeyTypeInconsistent,
                "The specified key is not the correct type of key to use with the specified mechanism.", No, No),
    VELMORA_ROW(UnsupportedKeyType, "Key type is not supported by this provider", No, No),
    VELMORA_ROW(InadequateKeyPermissions,
                "The current user does not have adequate key permissions to perform the key operation", No, No),
    VELMORA_ROW(KeyNotFound, "Key with matching criteria not found", No, No),
    VELMORA_ROW(KeyNotSynchronized, "The selected key is not synchronized throughout the cluster", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace key_usage

namespace data {
using Kind = DataErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataInvalid, "The input data to the cryptographic operation was invalid.", No, No),
    VELMORA_ROW(DataLenRange, "The input data to a cryptographic operation has a bad length.", No, No),
    VELMORA_ROW(KeyExhausted, "Too many operations requested for the current key.", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace data

namespace mechanism {
using Kind = MechanismErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(MechanismInvalid, "An invalid mechanism was specified to the cryptographic operation.", No, No),
    VELMORA_ROW(MechanismParamInvalid,
                "Invalid parameters were supplied to the mechanism specified to the cryptographic operation.", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace mechanism

namespace signature {
using Kind = SignatureErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SignatureMissing, "The signature was not provided for verification.", No, No),
    VELMORA_ROW(SignatureInvalid, "The supplied signature is invalid.", No, No),
    VELMORA_ROW(SignatureDataLenRange, "Length of signature provided is invalid.", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace signature

namespace attribute_template {
using Kind = AttributeTemplateErrorKind;
// Rows with a placeholder need the field that about, about_set or invalid_sub_template puts in;
// Duplicate, IncompleteTemplate and InvalidTemplate have none and can be built from the kind
// alone.
constexpr Row kRows[] = {
    VELMORA_ROW(AttributeReadOnly, "Read only attribute ({}) cannot be set", No, No),
    VELMORA_ROW(Duplicate, "Duplicate attribute is provided", No, No),
    VELMORA_ROW(DuplicateAttributeSet, "Duplicate attribute(s) for provided for: ({})", No, No),
    VELMORA_ROW(InvalidAttribute, "Attribute ({}) is invalid", No, No),
    VELMORA_ROW(InvalidAttributeValue, "Attribute Value for ({}) is invalid", No, No),
    VELMORA_ROW(InvalidAttributeValueSet, "Attribute Value(s) for attribute(s): ({}) are invalid", No, No),
    VELMORA_ROW(Unsupported, "Unsupported attribute ({})", No, No),
    VELMORA_ROW(InvalidSubTemplate, "SubTemplate ({}) is invalid", No, No),
    VELMORA_ROW(IncompleteTemplate, "Incomplete template", No, No),
    VELMORA_ROW(InvalidTemplate, "Invalid template", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace attribute_template

namespace attribute {
using Kind = AttributeErrorKind;
// UnsupportedAttribute is built with its attribute although the text does not print it;
// to_template_error reads it from there to name the attribute.
constexpr Row kRows[] = {
    // The read-only attribute prints with its value; an invalid one by name alone.
    VELMORA_ROW(AttributeReadOnly, "Attribute {} can not be set by the user.", No, No),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute", No, No),
    VELMORA_ROW(DuplicateAttribute, "Duplicate attribute is provided", No, No),
    VELMORA_ROW(InvalidAttributeValue, "Invalid value for attribute {:n}. Reason: {}", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace attribute

namespace open_session {
using Kind = OpenSessionErrorKind;
// The two rows that are just a placeholder print the boxed error they were built from. Unlike the
// provider's InternalError, this one answers No itself instead of passing the question to the box.
constexpr Row kRows[] = {
    VELMORA_ROW(MaximumSessionReached, "Too many sessions already opened", No, No),
    VELMORA_ROW(ReadOnlySessionOpenDuringCryptoOfficerLogin,
                "Cannot open Read-Only session when Crypto Officer is logged in", No, No),
    VELMORA_ROW(Disconnected, "Underlying connection to provider was lost", No, No),
    VELMORA_ROW(InternalError, "{}", No, No),
    VELMORA_ROW(ReadOnlyConnection,
                "The requested action could not be performed because connection is in ReadOnly mode", No, No),
    VELMORA_ROW(UnsupportedSessionType, "{}", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace open_session

// The spans view constant arrays that live as long as the program, so callers may keep them. Each
// class must return the table written for its own Kind, since every namespace calls its array
// kRows.
std::span<const Row> DeviceError::table() noexcept { return device::kRows; }
std::span<const Row> SessionError::table() noexcept { return session::kRows; }
std::span<const Row> ProviderError::table() noexcept { return provider::kRows; }
std::span<const Row> AuthenticationError::table() noexcept { return authentication::kRows; }
std::span<const Row> KeyUsageError::table() noexcept { return key_usage::kRows; }
std::span<const Row> DataError::table() noexcept { return data::kRows; }
std::span<const Row> MechanismError::table() noexcept { return mechanism::kRows; }
std::span<const Row> SignatureError::table() noexcept { return signature::kRows; }
std::span<const Row> AttributeTemplateError::table() noexcept { return attribute_template::kRows; }
std::span<const Row> AttributeError::table() noexcept { return attribute::kRows; }
std::span<const Row> OpenSessionError::table() noexcept { return open_session::kRows; }

std::string UserRole::display() const {
    switch (kind_) {
        case Kind::Admin: return "Admin";
        case Kind::CryptoUser: return "CryptoUser";
        case Kind::UnactivatedAdmin: return "UnactivatedAdmin";
        case Kind::Internal: return fmt::format("Internal({})", text_);
    }
    // Reached only if kind_ holds a value outside the four enumerators.
    return {};
}

std::string UserRole::debug() const {
    if (kind_ == Kind::Internal) return fmt::format("Internal({})", utils::debug_str(text_));
    return display();
}

// Renders the roles and copies the action to strings at once, so the error does not depend on the
// string_view inside a UserRole or on the caller's span.
AuthenticationError AuthenticationError::incorrect_user_role(UserRole role, std::string_view action,
                                                             std::span<const UserRole> allowed) {
    // The allowed roles use their debug form in both renderings, while the refused role has a
    // separate display form.
    std::string roles = utils::debug_list(allowed, [](const UserRole& r) { return r.debug(); });
    return AuthenticationError(Kind::IncorrectUserRole, {Field::rendered(role.display(), role.debug()),
                                                         Field::text(std::string(action)),
                                                         Field::rendered(roles, roles)});
}

// Undoes about: an absent attribute is stored there as Unknown, and Unknown comes back out as an
// empty optional. The empty check comes first because errors built from the kind alone have no
// field to index.
std::optional<AttributeKind> AttributeTemplateError::attribute() const noexcept {
    if (fields().empty()) return std::nullopt;
    auto k = fields()[0].as_name<AttributeKind>();
    if (k == AttributeKind::Unknown) return std::nullopt;
    return k;
}

AttributeTemplateError AttributeError::to_template_error() const {
    using T = AttributeTemplateError;
    // Null when the error was built without fields, as a DuplicateAttribute made from its kind
    // alone is; k is then empty and about stores Unknown.
    const Attribute* attr = attribute();
    const std::optional<AttributeKind> k = attr ? std::optional(attr->kind()) : std::nullopt;
    switch (kind()) {
        case Kind::AttributeReadOnly: return T::about(T::Kind::AttributeReadOnly, k);
        case Kind::UnsupportedAttribute: return T::about(T::Kind::Unsupported, k);
        // The Duplicate row has no placeholder, so the attribute's kind is dropped here.
        case Kind::DuplicateAttribute: return T(T::Kind::Duplicate);
        case Kind::InvalidAttributeValue: return T::about(T::Kind::InvalidAttributeValue, k);
    }
    return T(T::Kind::InvalidTemplate);
}

}  // namespace velmora::core
