#pragma once
// Errors of single HSM commands: building a request through the per-command wrapper
// and reading its response.
//
// Payloads (see the comments): return codes and lengths as Field::number, texts as
// Field::text, attributes as Field::attribute, key types and sub-template kinds as
// Field::name, boxed errors (their source) as Field::cause, firmware errors and
// building blocks as Field::value.

#include <cstdint>
#include <span>

#include "codec/request_creation_error.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/value_types.hpp"

namespace velmora::codec {

using core::FirmwareError;
using core::KeyType;
using core::payload;

// ---------------------------------------------------------------- request makers
VELMORA_CATALOG_ERROR(CreateRsaSignInitRequestError, Internal /* inner */, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaVerifyInitRequestError, Internal /* inner */, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaDecryptInitRequestError, Internal /* inner */, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateEcPointMultiplicationRequestError, Internal /* inner */, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateDes3EcbDecryptRequestError, FfiUnhandledRc /* code */, TypeConversion /* length */,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateDes3EcbEncryptRequestError, FfiUnhandledRc /* code */, TypeConversion /* length */,
                      Internal /* inner */);
VELMORA_CATALOG_ERROR(CreateDecryptAesCtrRequestError, FfiUnhandledRc /* code */, TypeConversion /* text */,
                      Internal /* inner */, HsmOperationFailed /* inner */);
VELMORA_CATALOG_ERROR(CreateGenerateRandomRequestError, Internal /* inner */, FfiUnhandledRc /* text */);
VELMORA_CATALOG_ERROR(CreateFindObjectsRequestError, FfiUnhandledRc /* code */, UnsupportedAttribute /* attribute */,
                      InvalidAttribute /* inner, attribute */, InvalidSubTemplate /* inner, sub-template kind */,
                      InternalError /* inner */, TypeConversionTou32 /* length */, TypeConversionTousize /* number */);
VELMORA_CATALOG_ERROR(CreateGenerateSymmetricKeyRequestError, FfiUnhandledRc /* code */, TypeConversionTou32 /* length */,
                      KeyTypeNotSpecified, KeyTypeConversion, KeySizeNotSpecified, KeySizeConversion,
                      InvalidKeyType /* KeyType */, AttributesToBuffer /* inner */, SubTemplateToBuffer /* inner */,
                      InvalidAttribute /* inner, attribute */, UnsupportedAttribute /* attribute */,
                      InvalidSubTemplate /* inner, sub-template kind */, Internal /* inner */);

// ---------------------------------------------------------------- response parsers
VELMORA_CATALOG_ERROR(EcdsaSignResponseError, PayloadProcessing /* text */, UnexpectedFailure /* text */,
                      FirmwareError /* firmware */);
VELMORA_CATALOG_ERROR(EddsaSignResponseError, PayloadProcessing /* text */, UnexpectedFailure /* text */,
                      FirmwareError /* firmware */);
VELMORA_CATALOG_ERROR(MldsaSignResponseError, PayloadProcessing /* inner */, ResponseHeaderParsingFailed,
                      FirmwareError /* firmware */);
VELMORA_CATALOG_ERROR(RsaPkcsSignResponseError, FirmwareError /* firmware */, PayloadProcessing /* inner */);
VELMORA_CATALOG_ERROR(RsaPkcsVerifyRecoverResponseError, FirmwareError /* firmware */, PayloadProcessing /* inner */);
VELMORA_CATALOG_ERROR(RsaPssSignResponseError, FirmwareError /* firmware */, PayloadProcessing /* inner */);
VELMORA_CATALOG_ERROR(RsaPssVerifyResponseError, FirmwareError /* firmware */, PayloadProcessing /* inner */);
VELMORA_CATALOG_ERROR(RsaOaepDecryptResponseError, FirmwareError /* firmware */, PayloadProcessing /* inner */);
VELMORA_CATALOG_ERROR(RsaOaepEncryptResponseError, InternalError /* inner */, Firmware /* firmware */);
VELMORA_CATALOG_ERROR(CmacSignResponseError, FirmwareError /* firmware */, UnexpectedFailure /* text */);
VELMORA_CATALOG_ERROR(CmacVerifyResponseError, FirmwareError /* firmware */, UnexpectedFailure /* text */);
VELMORA_CATALOG_ERROR(EcPointMultiplicationResponseError, Firmware /* firmware */, PayloadProcessing /* text */);
// An answer of another length than asked is refused, so a short answer never passes for
// fresh random data.
VELMORA_CATALOG_ERROR(GenerateRandomResponseError, FirmwareError /* firmware */,
                      ResponseLengthMismatch /* expected, received */);
VELMORA_CATALOG_ERROR(ExportPublicKeyResponseError, Firmware /* firmware */, ResponseMalformed /* text */);
VELMORA_CATALOG_ERROR(GetAttributeResponseError, TypeCastFailed, HeaderMalformed /* text */,
                      HsmOperationFailed /* response code */, ResponseLengthMismatch /* expected, found */,
                      DataBufferTooSmall, FirmwareError /* firmware */);
VELMORA_CATALOG_ERROR(ImportPublicKeyResponseError, FirmwareError /* firmware */,
                      PayloadMissingResponseHeader /* payload length */, ResponseProcessingFailed /* inner */);
VELMORA_CATALOG_ERROR(ImportEncryptedKeyResponseError, FirmwareError /* firmware */,
                      PayloadMissingResponseHeader /* payload length */, ResponseProcessingFailed /* inner */);
VELMORA_CATALOG_ERROR(KeyDataEncryptionResponseError, FirmwareError /* firmware */,
                      PayloadMissingResponseHeader /* payload length */,
                      PayloadMissingResponsePayload /* payload length, minimum */, ResponseProcessingFailed /* inner */,
                      PayloadLengthTooLarge /* length */);
VELMORA_CATALOG_ERROR(KeyExportResponseError, Firmware /* firmware */, Internal /* inner */,
                      PayloadMissingResponseHeader /* payload length */,
                      PayloadMissingResponsePayload /* payload length, minimum */, ResponseProcessingFailed /* inner */,
                      PayloadLengthTooLarge /* length */);

}  // namespace velmora::codec
