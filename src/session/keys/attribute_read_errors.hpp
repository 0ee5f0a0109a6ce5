#pragma once
// The error of reading typed attribute values of one key for code that needs them (the
// modulus of an RSA key, the class of an object).

#include "core/error_catalog.hpp"

namespace velmora::session {

// GetObjectAttributes: the GetAttributesError of the read; UnexpectedNumberOfResponse:
// expected and found counts; Provider: a ProviderError boxing the failure of the query or
// of the one attribute.
VELMORA_CATALOG_ERROR(GetAttributesUtilError, GetObjectAttributes, UnexpectedNumberOfResponse, Provider);

}  // namespace velmora::session
