#pragma once
// Errors of attribute values as the HSM numbers and encodes them: key-type and
// object-class numbers, one attribute's value, attribute and template records.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/value_types.hpp"

namespace velmora::core {

// A key-type or object-class number from the HSM that is not accepted.
VELMORA_CATALOG_ERROR(KeyTypeIdError, InvalidKeyTypeId /* number */, UnsupportedKeyTypeId /* number */);
VELMORA_CATALOG_ERROR(ObjectClassIdError, InvalidObjectClassId /* number */, UnsupportedObjectClassId /* number */);

// A value the HSM returned for a requested attribute that cannot become an Attribute.
VELMORA_CATALOG_ERROR(AttributeValueError, KeyType /* KeyTypeIdError */, ObjectClass /* ObjectClassIdError */,
                      InvalidString /* message */, DataWrongSize, InvalidBoolean /* byte */,
                      UnsupportedAttribute /* attribute */);

// One attribute that cannot become a request record.
VELMORA_CATALOG_ERROR(AttributeConversionError, ConversionToBufferFailed, InvalidAttributeValue /* attribute */,
                      TypeConversionTou32 /* length */, TypeConversionTousize /* number */,
                      UnsupportedAttribute /* attribute */, Internal /* inner */);

// Attributes written into a set-attribute request.
VELMORA_CATALOG_ERROR(AttributeEncodingError, UnsupportedAttribute /* attribute */,
                      AttributeValueTooLarge /* attribute, length */, NullInLabel, InternalError /* inner */,
                      UnsupportedKeyType /* KeyType */, KeyTypeConversionError /* KeyTypeId */,
                      UnsupportedObjectClass /* ObjectClass */, ObjectClassConversionError /* ObjectClassId */,
                      SubtemplateAttributeError /* SubTemplateEncodingError */);

}  // namespace velmora::core
