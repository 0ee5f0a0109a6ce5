#pragma once
// Errors of the provider layer: key search and key building, key mitigation and its
// operation tracker, the server key cache, and reading and writing attributes.
//
// Payload fields, in the order the kinds' comments give (Field, core/error_catalog.hpp):
// attributes as Field::attribute, key types / classes / sub-template kinds as
// Field::name, reasons as Field::optional_text, boxed errors as Field::value.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"

namespace velmora::core {

// Key search by attributes, by handle and of all keys.
VELMORA_CATALOG_ERROR(FindKeyError, Device /* DeviceError */, Provider /* ProviderError */, KeyNotFound,
                      Internal /* inner */, TooManyKeysFound /* count */, UnsupportedAttribute /* attribute */,
                      InvalidAttribute /* attribute, inner */, InvalidSubTemplate /* sub-template kind, inner */);

// Turning a connection, a key handle and an operation mode into a key object.
VELMORA_CATALOG_ERROR(KeyBuilderError, HsmConnectionRequired, HsmConnectionDisconnected /* inner */,
                      KeyHandleRequired, InvalidOperationMode, InternalError /* inner */);

// Mitigation of a session key that the chosen HSM lacks.
VELMORA_CATALOG_ERROR(KeyMitigationError, SessionHandleRetrieval /* reason */, ExtractMaskedObject /* reason */,
                      InsertMaskedObject /* reason */, OperationTrackerUnavailable /* OperationTrackerError */,
                      MitigateFutureUnavailable, GetProviderConnection /* reason */);

// Whether an operation on a key may proceed.
VELMORA_CATALOG_ERROR(OperationTrackerError, GetProviderConnection /* reason */, KeyUnavailable /* key handle */,
                      MitigationInProgress /* key handle */);

// Building the server key cache requests.
VELMORA_CATALOG_ERROR(KeyCacheRequestError, InvalidNodeIdListParameter, TypeConversionError);

// A key-type or object-class number from the HSM that is not accepted.
VELMORA_CATALOG_ERROR(KeyTypeIdError, InvalidKeyTypeId /* number */, UnsupportedKeyTypeId /* number */);
VELMORA_CATALOG_ERROR(ObjectClassIdError, InvalidObjectClassId /* number */, UnsupportedObjectClassId /* number */);

// A value the HSM returned for a requested attribute that cannot become an Attribute.
VELMORA_CATALOG_ERROR(AttributeValueError, KeyType /* KeyTypeIdError */, ObjectClass /* ObjectClassIdError */,
                      InvalidString /* message */, DataWrongSize, InvalidBoolean /* byte */,
                      UnsupportedAttribute /* attribute */);

// An attribute response of the HSM that cannot be taken apart.
VELMORA_CATALOG_ERROR(AttributeResponseError, DataMalformed /* message */, UnexpectedHsmAttribute /* attribute id */,
                      ConversionError, Overflow);

// One attribute that cannot become a request record.
VELMORA_CATALOG_ERROR(AttributeConversionError, ConversionToBufferFailed, InvalidAttributeValue /* attribute */,
                      TypeConversionTou32 /* length */, TypeConversionTousize /* number */,
                      UnsupportedAttribute /* attribute */, Internal /* inner */);

// A sub-template (wrap or unwrap template) that cannot be encoded.
VELMORA_CATALOG_ERROR(SubTemplateEncodingError, AttributeConversion /* AttributeConversionError */,
                      ExceededAttributeLimit /* count */, Internal /* inner */);

// Attributes written into a set-attribute request.
VELMORA_CATALOG_ERROR(AttributeEncodingError, UnsupportedAttribute /* attribute */,
                      AttributeValueTooLarge /* attribute, length */, NullInLabel, InternalError /* inner */,
                      UnsupportedKeyType /* KeyType */, KeyTypeConversionError /* KeyTypeId */,
                      UnsupportedObjectClass /* ObjectClass */, ObjectClassConversionError /* ObjectClassId */,
                      SubtemplateAttributeError /* SubTemplateEncodingError */);

// Reading the ML-DSA parameter set of a key.
VELMORA_CATALOG_ERROR(MldsaAlgorithmError, AlgorithmValueInvalid /* number */, UnsupportedAlgorithm /* number */,
                      IncorrectAttributeResponse);

struct TrackerUnavailableSpec {
    static constexpr std::string_view name = "TrackerUnavailable";
    static constexpr std::string_view text = "Persistent key mitigation tracker is unavailable.";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
struct UnexpectedNumberOfResponseSpec {
    static constexpr std::string_view name = "UnexpectedNumberOfResponse";
    static constexpr std::string_view text =
        "Unexpected number of responses received for authentication operation on cluster.";
    static constexpr bool metric = true;
    static constexpr bool retryable = false;
};
// A persistent-key mitigation answer arrived after its tracker was gone.
using TrackerUnavailable = UnitError<TrackerUnavailableSpec>;
// The cluster-wide logout got another number of answers than it expected.
using UnexpectedNumberOfResponse = UnitError<UnexpectedNumberOfResponseSpec>;

}  // namespace velmora::core
