/*
 * Holds the message tables behind three error types: key cache requests, attribute responses and
 * sub-template encoding. Each table sits in its own namespace, where a local Kind alias ties its
 * rows to one error type, and a table() method hands it out as a span over constant data. The
 * namespaces let three arrays share the name kRows.
 */
#include "codec/provider_request_errors.hpp"

#include "core/error_catalog.hpp"

namespace velmora::codec {

using core::Row;
using core::rows_in_order;

namespace {

namespace key_cache_request_error {
using Kind = KeyCacheRequestErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidNodeIdListParameter, "Invalid parameters supplied to the key cache request.", No, No),
    VELMORA_ROW(TypeConversionError, "Type conversion failed during request generation.", Yes, No),
};
// Rows follow the order of the names in the header's VELMORA_CATALOG_ERROR list. A new kind needs
// an entry in both places, or the build may stop here.
static_assert(rows_in_order(kRows));
}  // namespace key_cache_request_error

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

namespace sub_template {
using Kind = SubTemplateEncodingErrorKind;
// AttributeConversion and Internal wrap another error, so their text is just that error and both
// flags say Payload instead of a fixed Yes or No.
constexpr Row kRows[] = {
    VELMORA_ROW(AttributeConversion, "{}", Payload, Payload),
    VELMORA_ROW(ExceededAttributeLimit, "Too many attributes in sub template. Unable to convert {} into u32", No, No),
    VELMORA_ROW(Internal, "{}", Payload, Payload),
};
static_assert(rows_in_order(kRows));
}  // namespace sub_template

}  // namespace

std::span<const Row> KeyCacheRequestError::table() noexcept { return key_cache_request_error::kRows; }
std::span<const Row> AttributeResponseError::table() noexcept { return attribute_response::kRows; }
std::span<const Row> SubTemplateEncodingError::table() noexcept { return sub_template::kRows; }

}  // namespace velmora::codec
