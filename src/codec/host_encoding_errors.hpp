#pragma once
// Errors of the SP 800-108 parameters the derive commands encode on the host. The
// errors of the OpenSSL encodings the codec also raises come with them.
//
// Payloads: widths and lengths as numbers; lower errors as inner errors.

#include "core/error_catalog.hpp"
#include "encoding/encoding_errors.hpp"

namespace velmora::codec {

// The encodings' errors are part of the codec's vocabulary.
using namespace encoding;  // NOLINT(google-build-using-namespace)

// ---------------------------------------------------------------- SP 800-108 parameters
// UnsupportedKdfType: the KDF type's text (Hmac with its digest, or AesCmac).
VELMORA_CATALOG_ERROR(Sp800108ParameterError, ContextLengthToU32 /* length */, EncInfoLengthToU32 /* length */,
                      LabelLengthToU32 /* length */, CounterWidthError /* width */, DKMWidthError /* width */,
                      UnsupportedKdfType /* KDF type */);
VELMORA_CATALOG_ERROR(Sp800108DataError, Internal /* inner */, InvalidEncodingData);

VELMORA_SOURCE_RULE(Sp800108ParameterError, Wrapped);
VELMORA_SOURCE_RULE(Sp800108DataError, Wrapped);

}  // namespace velmora::codec
