/*
 * Supplies the message tables behind five error types for attribute values: key-type and
 * object-class numbers, a value read from the HSM, a request record, and a set-attribute request.
 * Each error type has its own namespace with a Kind alias and a kRows array, so a name such as
 * UnsupportedAttribute can appear in three tables with different wording. A compile-time check
 * follows each array, and the table() functions at the end hand the arrays out as spans.
 */
#include "core/attribute_value_errors.hpp"

#include "core/error_catalog.hpp"

namespace velmora::core {

namespace {

namespace key_type_id {
using Kind = KeyTypeIdErrorKind;
// Rows stand in the order in which the header declares the kinds, so a new kind needs its row at
// the same position.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidKeyTypeId, "The key type id ({}) supplied to the function is invalid.", No, No),
    VELMORA_ROW(UnsupportedKeyTypeId, "The key type id ({}) supplied to the function is unsupported.", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace key_type_id

namespace object_class_id {
using Kind = ObjectClassIdErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidObjectClassId, "The object class id ({}) supplied to the function is invalid.", No, No),
    VELMORA_ROW(UnsupportedObjectClassId, "The object id ({}) supplied to the function is unsupported.", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace object_class_id

namespace attribute_value {
using Kind = AttributeValueErrorKind;
// KeyType and ObjectClass add no words of their own, because the nested number error already forms
// the whole sentence. InvalidString ends with a reason from the parser, for instance "invalid
// digit found in string".
constexpr Row kRows[] = {
    VELMORA_ROW(KeyType, "{}", No, No),
    VELMORA_ROW(ObjectClass, "{}", No, No),
    VELMORA_ROW(InvalidString, "The String provided could not be converted to this attribute due to {}", No, No),
    VELMORA_ROW(DataWrongSize, "The data provided for this attribute is not valid due to it's length", No, No),
    VELMORA_ROW(InvalidBoolean, "The data provided by the HSM, {}, was not expected.", No, No),
    VELMORA_ROW(UnsupportedAttribute, "Provider does not support attribute {}", No, No),
};
static_assert(rows_in_order(kRows));
}  // namespace attribute_value

namespace attribute_conversion {
using Kind = AttributeConversionErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(ConversionToBufferFailed, "UX000: Failed to create Attribute request.", Yes, No),
    VELMORA_ROW(InvalidAttributeValue, "Invalid Attribute Value: {}", No, No),
    VELMORA_ROW(TypeConversionTou32, "UX000: Failed to convert {} to u32", No, No),
    VELMORA_ROW(TypeConversionTousize, "UX000: Failed to convert {} to usize", No, No),
    VELMORA_ROW(UnsupportedAttribute, "Provider does not support Attribute: {}", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace attribute_conversion

namespace attribute_encoding {
using Kind = AttributeEncodingErrorKind;
// Placeholders are filled in payload order: AttributeValueTooLarge takes the attribute first and
// the length second, as its declaration lists them.
constexpr Row kRows[] = {
    VELMORA_ROW(UnsupportedAttribute, "Attribute {} is not supported in SetAttribute of ARK1", No, No),
    VELMORA_ROW(AttributeValueTooLarge, "Value of attribute {} with length {} is too large for SetAttribute of ARK1.", No, No),
    VELMORA_ROW(NullInLabel, "Invalid label: label contains null bytes", No, No),
    VELMORA_ROW(InternalError, "IE000: SetAttribute request creation failed with internal error: {}", Payload, Payload),
    VELMORA_ROW(UnsupportedKeyType, "Unknown ark1 provider key type {}", No, No),
    VELMORA_ROW(KeyTypeConversionError, "Ark1 key type {} could not be converted to a u32.", No, No),
    VELMORA_ROW(UnsupportedObjectClass, "Unsupported Object Class {}", No, No),
    VELMORA_ROW(ObjectClassConversionError, "Ark1 key class {} could not be converted to a u32.", No, No),
    VELMORA_ROW(SubtemplateAttributeError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace attribute_encoding

}  // namespace

// The span refers to a constexpr array with static storage, so it stays valid for the whole run
// and nothing is copied.
std::span<const Row> KeyTypeIdError::table() noexcept { return key_type_id::kRows; }
std::span<const Row> ObjectClassIdError::table() noexcept { return object_class_id::kRows; }
std::span<const Row> AttributeValueError::table() noexcept { return attribute_value::kRows; }
std::span<const Row> AttributeConversionError::table() noexcept { return attribute_conversion::kRows; }
std::span<const Row> AttributeEncodingError::table() noexcept { return attribute_encoding::kRows; }

}  // namespace velmora::core
