#pragma once
// Errors of the server key cache requests and of reading and writing attribute lists
// and nested templates.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/attribute_value_errors.hpp"
#include "core/error_catalog.hpp"

namespace velmora::codec {

using core::AttributeConversionError;

// Building the server key cache requests.
VELMORA_CATALOG_ERROR(KeyCacheRequestError, InvalidNodeIdListParameter, TypeConversionError);

// An attribute response of the HSM that cannot be taken apart.
VELMORA_CATALOG_ERROR(AttributeResponseError, DataMalformed /* message */, UnexpectedHsmAttribute /* attribute id */,
                      ConversionError, Overflow);

// A sub-template (wrap or unwrap template) that cannot be encoded.
VELMORA_CATALOG_ERROR(SubTemplateEncodingError, AttributeConversion /* AttributeConversionError */,
                      ExceededAttributeLimit /* count */, Internal /* inner */);

}  // namespace velmora::codec
