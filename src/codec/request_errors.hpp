#pragma once
// Errors of provider operations built from the shared variants (RSA-OAEP, raw RSA
// signing, key validations, single key hash), of the digest streams, and of small
// request builders and response readers.

#include <cstdint>
#include <span>

#include "core/error_catalog.hpp"

namespace velmora::codec {

// ---------------------------------------------------------------- small requests and responses
VELMORA_CATALOG_ERROR(MldsaVerifyInitRequestError, Internal /* inner */, TypeConversion, KeyTypeConversion);
VELMORA_CATALOG_ERROR(RsaOaepDecryptRequestError, TypeConversion, FfiError /* inner */);
VELMORA_CATALOG_ERROR(KeyInfoRequestError, InternalError /* inner */);
VELMORA_CATALOG_ERROR(GetAllAttributesRequestError, InternalError /* inner */);
VELMORA_CATALOG_ERROR(ExportPublicKeyRequestError, InvalidBufferLength /* message */, InternalError /* inner */);

}  // namespace velmora::codec
