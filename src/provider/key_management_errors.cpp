/*
 * Holds the texts of two error types as constant arrays, and the two table() functions return
 * views of them. The arrays have static storage, so a returned span stays valid for the whole run.
 */
#include "provider/key_management_errors.hpp"

#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Row;
using core::rows_complete;

namespace {

namespace object_access {
using Kind = ObjectAccessErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(InvalidSession, "The session provided is not valid", No, No),
    VELMORA_ROW(InvalidObject, "The provided object is not valid for this HSM", No, No),
    VELMORA_ROW(UnsupportedObject, "This type of object is not supported for this HSM", No, No),
};
// Names the last kind of the header's list, so a kind appended there must take its place here and
// get a row of its own.
static_assert(rows_complete<Kind::UnsupportedObject>(kRows));
}  // namespace object_access

namespace attribute_template_registry {
using Kind = AttributeTemplateRegistryErrorKind;
constexpr Row kRows[] = {
    VELMORA_SHARED_ROW(Internal),
    VELMORA_ROW(AlreadyExists, "{} Attribute Template already exists", No, No),
    VELMORA_ROW(NotSupported, "Template for {} {} not supported", No, No),
};
static_assert(rows_complete<Kind::NotSupported>(kRows));
}  // namespace attribute_template_registry

}  // namespace

std::span<const Row> ObjectAccessError::table() noexcept { return object_access::kRows; }
std::span<const Row> AttributeTemplateRegistryError::table() noexcept { return attribute_template_registry::kRows; }

}  // namespace velmora::provider
