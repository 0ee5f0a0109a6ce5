#include "core/provider_errors.hpp"

namespace velmora::core {
namespace {

namespace find_key {
using Kind = FindKeyErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(Device, "{}", Yes, Payload),
    VELMORA_ROW(Provider, "{}", Payload, Payload),
    VELMORA_ROW(KeyNotFound, "Key not found", No, Yes),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
    VELMORA_ROW(TooManyKeysFound, "UX000: Expected to find utmost 1 key. Found {} keys", Yes, No),
    VELMORA_ROW(UnsupportedAttribute, "Unsupported attribute provided to FindObjects. Attribute: {}.", No, No),
    VELMORA_ROW(InvalidAttribute, "Invalid attribute for Ark1. Attribute: {}, Error: {}", Payload, Payload),
    VELMORA_ROW(InvalidSubTemplate, "Invalid sub template {} for Ark1. Error: {}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace find_key

namespace key_builder {
using Kind = KeyBuilderErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(HsmConnectionRequired, "HsmConnection is needed to build the key", No, No),
    VELMORA_ROW(HsmConnectionDisconnected, "HsmConnection has disconnected. Reason: {}", Payload, Payload),
    VELMORA_ROW(KeyHandleRequired, "KeyHandle is needed to build the key", No, No),
    VELMORA_ROW(InvalidOperationMode, "Invalid OperationMode for key creation.", No, No),
    VELMORA_ROW(InternalError, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace key_builder

namespace key_mitigation {
using Kind = KeyMitigationErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(SessionHandleRetrieval, "Session handle retrieval failed. Reason: {}", Yes, No),
    VELMORA_ROW(ExtractMaskedObject, "Extract masked object failed. Reason: {}", Yes, No),
    VELMORA_ROW(InsertMaskedObject, "Insert masked object failed. Reason: {}", Yes, No),
    VELMORA_ROW(OperationTrackerUnavailable, "Operation tracker is unavailable. Reason: {}", Yes, No),
    VELMORA_ROW(MitigateFutureUnavailable, "UX001: Mitigation future is unavailable after mitigation is complete.", Yes, No),
    VELMORA_ROW(GetProviderConnection, "Unable to get underlying provider connection: {}", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace key_mitigation

namespace operation_tracker {
using Kind = OperationTrackerErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(GetProviderConnection, "Unable to get underlying provider connection: {}", Yes, Yes),
    VELMORA_ROW(KeyUnavailable, "Key with hsm-handle {} is not available on any HSMs.", No, No),
    VELMORA_ROW(MitigationInProgress, "Mitigation is in progress for key with handle {}.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace operation_tracker

namespace key_cache {
using Kind = KeyCacheRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidNodeIdListParameter, "Invalid parameters supplied to the key cache request.", No, No),
    VELMORA_ROW(TypeConversionError, "Type conversion failed during request generation.", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace key_cache

namespace key_type_id {
using Kind = KeyTypeIdErrorKind;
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

namespace attribute_response {
using Kind = AttributeResponseErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DataMalformed, "HSM response could not be interpreted due to {}", Yes, No),
    VELMORA_ROW(UnexpectedHsmAttribute, "HSM response included an unknown attribute ID {}", Yes, No),
    VELMORA_ROW(ConversionError, "Type conversion failed", Yes, No),
    VELMORA_ROW(Overflow, "An overflow was encountered while processing the returned data", Yes, No),
};
static_assert(rows_in_order(kRows));
}  // namespace attribute_response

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

namespace sub_template {
using Kind = SubTemplateEncodingErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(AttributeConversion, "{}", Payload, Payload),
    VELMORA_ROW(ExceededAttributeLimit, "Too many attributes in sub template. Unable to convert {} into u32", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace sub_template

namespace attribute_encoding {
using Kind = AttributeEncodingErrorKind;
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

namespace mldsa {
using Kind = MldsaAlgorithmErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(AlgorithmValueInvalid, "The algorithm value from HSM, {}, is not valid.", Yes, No),
    VELMORA_ROW(UnsupportedAlgorithm, "The algorithm value {} does not map to a supported MLDSA algorithm.", Yes, No),
    VELMORA_ROW(IncorrectAttributeResponse, "The HSM returned the wrong attribute.", Yes, Yes),
};
static_assert(rows_in_order(kRows));
}  // namespace mldsa

}  // namespace

std::span<const Row> FindKeyError::table() noexcept { return find_key::kRows; }
std::span<const Row> KeyBuilderError::table() noexcept { return key_builder::kRows; }
std::span<const Row> KeyMitigationError::table() noexcept { return key_mitigation::kRows; }
std::span<const Row> OperationTrackerError::table() noexcept { return operation_tracker::kRows; }
std::span<const Row> KeyCacheRequestError::table() noexcept { return key_cache::kRows; }
std::span<const Row> KeyTypeIdError::table() noexcept { return key_type_id::kRows; }
std::span<const Row> ObjectClassIdError::table() noexcept { return object_class_id::kRows; }
std::span<const Row> AttributeValueError::table() noexcept { return attribute_value::kRows; }
std::span<const Row> AttributeResponseError::table() noexcept { return attribute_response::kRows; }
std::span<const Row> AttributeConversionError::table() noexcept { return attribute_conversion::kRows; }
std::span<const Row> SubTemplateEncodingError::table() noexcept { return sub_template::kRows; }
std::span<const Row> AttributeEncodingError::table() noexcept { return attribute_encoding::kRows; }
std::span<const Row> MldsaAlgorithmError::table() noexcept { return mldsa::kRows; }

}  // namespace velmora::core
