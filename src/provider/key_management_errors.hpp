#pragma once
// Errors of the key management and attribute operations the provider keeps: the HSM's
// refusal of a single-attribute read and the attribute template registry.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"

namespace velmora::provider {

using core::Attribute;

// The HSM's refusal of the session or object of a single-attribute read. Reports its
// Internal variant's boxed error as its source, however it was built (internal_error,
// carry_over, payload).
VELMORA_CATALOG_ERROR(ObjectAccessError, Internal, InvalidSession, InvalidObject, UnsupportedObject);
VELMORA_SOURCE_RULE(ObjectAccessError, Internal);
using ObjectError = ObjectAccessError;

// Predefined attribute templates. AlreadyExists: the template name;
// NotSupported: KeyType, ObjectClass.
VELMORA_CATALOG_ERROR(AttributeTemplateRegistryError, Internal, AlreadyExists, NotSupported);

}  // namespace velmora::provider
