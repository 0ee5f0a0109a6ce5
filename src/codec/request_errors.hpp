#pragma once
// Errors of small request builders: ML-DSA verify probe, RSA-OAEP decrypt, key object
// information, all attributes and public key export.

#include <cstdint>
#include <span>

#include "codec/request_creation_error.hpp"
#include "core/error_catalog.hpp"

namespace velmora::codec {

// ---------------------------------------------------------------- small requests and responses
VELMORA_CATALOG_ERROR(MldsaVerifyInitRequestError, Internal /* inner */, TypeConversion, KeyTypeConversion);
VELMORA_CATALOG_ERROR(RsaOaepDecryptRequestError, TypeConversion, FfiError /* inner */);
VELMORA_CATALOG_ERROR(GetAllAttributesRequestError, InternalError /* inner */);
VELMORA_CATALOG_ERROR(ExportPublicKeyRequestError, InvalidBufferLength /* message */, InternalError /* inner */);

}  // namespace velmora::codec
