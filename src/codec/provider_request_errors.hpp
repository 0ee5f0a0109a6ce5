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
