#include "session/keys/key_errors.hpp"

#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::session {

using core::Row;
using core::payload;
using core::rows_complete;
using core::rows_in_order;

namespace {

namespace set_attribute_rows {
using Kind = SetAttributeErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Authentication),
    VELMORA_SHARED_ROW(Attribute),
    VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(KeyUsage),
    VELMORA_SHARED_ROW(Provider),
    VELMORA_ROW(PersistKeyError, "{}", Payload, Payload),
    VELMORA_SHARED_ROW(Session),
    VELMORA_ROW(Approval, "{}", Payload, Payload),
    VELMORA_ROW(TokenDeletion, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::TokenDeletion>(kRows));
}  // namespace set_attribute_rows

namespace key_availability_rows {
using Kind = KeyAvailabilityErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(KeyAvailabilityNotMet,
                "Key {} does not meet the availability requirements - The key must be available on at least {} HSMs "
                "during creation.",
                Yes, Yes),
};
static_assert(rows_complete<Kind::KeyAvailabilityNotMet>(kRows));
}  // namespace key_availability_rows

namespace attribute_access {
using Kind = AttributeAccessErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(AttributeSensitive, "The specified attribute can not be retrieved from the HSM.", No, No),
    VELMORA_ROW(AttributeInvalid, "Requested attribute type is invalid.", No, No),
};
static_assert(rows_complete<Kind::AttributeInvalid>(kRows));
}  // namespace attribute_access

namespace key_reference_rows {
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
}  // namespace key_reference_rows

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
    VELMORA_SHARED_ROW(Provider),
};
static_assert(rows_complete<Kind::Provider>(kRows));
}  // namespace key_reference_parse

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

namespace persist_key_rows {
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
}  // namespace persist_key_rows

namespace single_key_hash_op {
using Kind = GetSingleKeyHashErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(InternalError), VELMORA_SHARED_ROW(KeyUsage),       VELMORA_SHARED_ROW(Device),
    VELMORA_SHARED_ROW(Provider),      VELMORA_SHARED_ROW(Authentication),
};
static_assert(rows_in_order(kRows));
}  // namespace single_key_hash_op

namespace mldsa_algorithm {
using Kind = MldsaAlgorithmErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(AlgorithmValueInvalid, "The algorithm value from HSM, {}, is not valid.", Yes, No),
    VELMORA_ROW(UnsupportedAlgorithm, "The algorithm value {} does not map to a supported MLDSA algorithm.", Yes, No),
    VELMORA_ROW(IncorrectAttributeResponse, "The HSM returned the wrong attribute.", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace mldsa_algorithm

}  // namespace

std::span<const Row> SetAttributeError::table() noexcept { return set_attribute_rows::kRows; }
std::span<const Row> KeyAvailabilityError::table() noexcept { return key_availability_rows::kRows; }
std::span<const Row> AttributeAccessError::table() noexcept { return attribute_access::kRows; }
std::span<const Row> KeyReferenceError::table() noexcept { return key_reference_rows::kRows; }
std::span<const Row> KeyReferenceParseError::table() noexcept { return key_reference_parse::kRows; }
std::span<const Row> KeyReferenceOperationError::table() noexcept { return key_reference_op::kRows; }
std::span<const Row> KeyPairCreationError::table() noexcept { return key_pair_creation::kRows; }
std::span<const Row> PersistKeyError::table() noexcept { return persist_key_rows::kRows; }
std::span<const Row> GetSingleKeyHashError::table() noexcept { return single_key_hash_op::kRows; }
std::span<const Row> MldsaAlgorithmError::table() noexcept { return mldsa_algorithm::kRows; }

KeyAvailabilityError key_availability_not_met(std::string key, std::uint64_t required_hsms) {
    return KeyAvailabilityError(KeyAvailabilityError::Kind::KeyAvailabilityNotMet,
                                payload(std::move(key), required_hsms));
}

KeyReferenceError too_many_keys_found(std::uint64_t found, std::uint64_t maximum) {
    return KeyReferenceError(KeyReferenceError::Kind::TooManyKeysFound, payload(found, maximum));
}

KeyReferenceError key_reference_error_from(const KeyReferenceParseError& error) {
    return KeyReferenceError(KeyReferenceError::Kind::KeyReferenceParsing, payload(error.display()));
}

}  // namespace velmora::session
