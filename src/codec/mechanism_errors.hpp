#pragma once
// Errors of the request builders of the mechanism commands and of the initialisation
// probes that must not answer with plain success.
//
// Payloads, in the order of each text's placeholders: lengths and counts as numbers,
// return codes as 32-bit numbers (printed as eight hexadecimal digits), the request
// wrapper's or any other lower error as an inner error, FirmwareError, Attribute,
// SubTemplateKind and KeyTypeId values. Every wrapped error (inner or firmware) is the
// variant's source, however it was passed.

#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/firmware_error.hpp"

namespace velmora::codec {

using core::FirmwareError;
using core::KeyTypeId;

// ---------------------------------------------------------------- signature request builders
VELMORA_CATALOG_ERROR(CreateEcdsaSignRequestError, DataBufferTooLarge, DataBufferLengthInvalid, Internal);
VELMORA_CATALOG_ERROR(CreateEcdsaVerifyRequestError, DataBufferTooLarge /* length */, DataBufferLengthInvalid,
                      Internal);
VELMORA_CATALOG_ERROR(CreateEddsaSignRequestError, DataBufferTooLarge, DataBufferLengthInvalid, Internal);
VELMORA_CATALOG_ERROR(CreateMldsaSignRequestError, DataBufferTooLarge, SignatureBufferTooLarge, DataBufferLengthInvalid,
                      KeyTypeConversion, Internal);
VELMORA_CATALOG_ERROR(CreateMldsaVerifyRequestError, DataBufferTooLarge /* length */, SignatureTooLarge /* length */,
                      DataBufferLengthInvalid, KeyTypeConversion, Internal);

VELMORA_CATALOG_ERROR(CreateRsaPkcsSignRequestError, DataBufferTooLarge, ModulusSizeTooLarge /* length */, Internal,
                      FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaNoPaddingEncryptRequestError, DataBufferTooLarge, ModulusSizeTooLarge /* length */,
                      Internal, FfiUnhandledRc /* code */);
// PlaintextLengthTooLarge keeps its length but never prints it.
VELMORA_CATALOG_ERROR(CreateRsaPkcsVerifyRequestError, InvalidDataLength /* length */, DataBufferTooLarge,
                      PlaintextLengthTooLarge /* length */, Internal, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaNoPaddingDecryptRequestError, InvalidDataLength /* length */, DataBufferTooLarge,
                      ModulusSizeTooLarge /* length */, Internal, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaNoPaddingPrivateDecryptRequestError, Internal, DataBufferTooLarge);
VELMORA_CATALOG_ERROR(CreateRsaPssSignRequestError, DataBufferTooLarge, SaltLengthTooLarge /* length */,
                      ModulusSizeTooLarge /* length */, Internal, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaPssVerifyRequestError, InvalidDigestLength /* actual, expected */,
                      InvalidSignatureLength /* actual, expected */, DataBufferTooLarge /* length */,
                      SignatureBufferTooLarge /* length */, SaltLengthTooLarge /* length */, Internal,
                      FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateRsaOaepRequestError, FfiError, InvalidModulusLength /* length */,
                      InvalidPlainTextLength /* length */);

VELMORA_CATALOG_ERROR(CreateCmacSignRequestError, DataBufferTooLarge, Internal, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateCmacVerifyRequestError, SignatureBufferTooLarge /* length */,
                      MessageBufferTooLarge /* length */, Internal, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateHmacRequestError, ImplementationError /* text */, UnsupportedAlgorithm /* text */,
                      DataBufferTooLarge, Internal, FfiUnhandledRc /* code */);

// ---------------------------------------------------------------- cipher, wrapping, import, object builders
VELMORA_CATALOG_ERROR(CreateAesGcmEncryptRequestError, FfiUnhandledRc /* code */, TypeConversion, Internal,
                      InvalidIvLength /* provided, expected */);
VELMORA_CATALOG_ERROR(CreateAesGcmDecryptRequestError, InvalidIvLength /* provided, expected */,
                      FfiUnhandledRc /* code */, TypeConversion, Internal, HsmOperationFailed);
VELMORA_CATALOG_ERROR(CreateAesGcmUnwrapRequestError, FfiUnhandledRc /* code */, Internal, TypeConversion /* text */,
                      InvalidAttribute /* attribute, inner */, UnsupportedAttribute /* text */,
                      InvalidSubTemplate /* sub-template kind, inner */, InvalidWrappedKeyLength /* reason */,
                      InvalidTagLength /* reason */);
VELMORA_CATALOG_ERROR(CreateWrapKeyRequestError, FfiUnhandledRc /* code */, InvalidKeyLength /* 32-bit length */,
                      InvalidIVLength /* length */, Internal);
VELMORA_CATALOG_ERROR(CreateKeyImportRequestError, DataBufferTooLarge, Internal, FfiUnhandledRc /* code */,
                      InvalidAttribute /* attribute, inner */, TypeConversionTou32 /* length */, KeyTypeNotSpecified,
                      KeyTypeConversion, UnsupportedAttribute /* attribute */,
                      InvalidSubTemplate /* sub-template kind, inner */);
// InvalidKeyType keeps the HSM key type (KeyTypeId) but does not print it.
VELMORA_CATALOG_ERROR(CreatePublicKeyImportRequestError, DataBufferTooLarge, Internal, FfiUnhandledRc /* code */,
                      InvalidAttribute /* attribute, inner */, UnsupportedAttribute /* attribute */,
                      InvalidSubTemplate /* sub-template kind, inner */, TypeConversionTou32 /* length */,
                      KeyTypeNotSpecified, InvalidKeyType /* KeyTypeId */, KeyTypeConversion);
VELMORA_CATALOG_ERROR(KeyTemplateEncodeError, UnsupportedAttribute /* attribute */, InvalidAccessAttributeValue,
                      InvalidShareUserValue, InvalidAttribute /* attribute, inner */);
VELMORA_CATALOG_ERROR(CreateKeyEncryptRequestError, Padding, DataBufferTooLarge /* length */,
                      CiphertextLengthConversion /* length */, Internal, FfiUnhandledRc /* code */);
VELMORA_CATALOG_ERROR(CreateExtractMaskedObjectRequestError, FfiUnhandledRc /* code */,
                      InvalidObjectDataSize /* length, lowest, highest */, InternalError);
VELMORA_CATALOG_ERROR(CreateGetAttributeRequestError, TypeCastFailed, DataBufferTooLarge, Internal, DataBufferTooSmall,
                      FfiUnhandledRc /* code */, UnsupportedAttribute /* attribute */);
// FfiUnhandledRc carries the request wrapper's error, whatever it is.
VELMORA_CATALOG_ERROR(KeyExportRequestError, FfiUnhandledRc /* wrapper error */, DataBufferLen /* length */);

// ---------------------------------------------------------------- initialisation probes
// The probe expects a particular refusal; plain success is itself the failure.
VELMORA_CATALOG_ERROR(CmacSignInitResponseError, UnexpectedSignSuccess, FirmwareError);
VELMORA_CATALOG_ERROR(CmacVerifyInitResponseError, UnexpectedVerifySuccess, FirmwareError);
VELMORA_CATALOG_ERROR(EcVerifyInitResponseError, UnexpectedVerifySuccess, FirmwareError);
VELMORA_CATALOG_ERROR(EddsaVerifyInitResponseError, UnexpectedVerifySuccess, FirmwareError);
VELMORA_CATALOG_ERROR(MldsaVerifyInitResponseError, UnexpectedVerifySuccess, FirmwareError);
VELMORA_CATALOG_ERROR(SignInitResponseError, UnexpectedSignSuccess, PayloadProcessing, FirmwareError);
VELMORA_CATALOG_ERROR(VerifyInitResponseError, UnexpectedVerifySuccess, PayloadProcessing, FirmwareError);
VELMORA_CATALOG_ERROR(DecryptInitResponseError, UnexpectedDecryptSuccess, PayloadProcessing, Firmware);

// The request builders and probes report every error they wrap as their source.
VELMORA_SOURCE_RULE(CreateEcdsaSignRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateEcdsaVerifyRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateEddsaSignRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateMldsaSignRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateMldsaVerifyRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaPkcsSignRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaNoPaddingEncryptRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaPkcsVerifyRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaNoPaddingDecryptRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaNoPaddingPrivateDecryptRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaPssSignRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaPssVerifyRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateRsaOaepRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateCmacSignRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateCmacVerifyRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateHmacRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateAesGcmEncryptRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateAesGcmDecryptRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateAesGcmUnwrapRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateWrapKeyRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateKeyImportRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreatePublicKeyImportRequestError, Wrapped);
VELMORA_SOURCE_RULE(KeyTemplateEncodeError, Wrapped);
VELMORA_SOURCE_RULE(CreateKeyEncryptRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateExtractMaskedObjectRequestError, Wrapped);
VELMORA_SOURCE_RULE(CreateGetAttributeRequestError, Wrapped);
VELMORA_SOURCE_RULE(KeyExportRequestError, Wrapped);
VELMORA_SOURCE_RULE(CmacSignInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(CmacVerifyInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(EcVerifyInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(EddsaVerifyInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(MldsaVerifyInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(SignInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(VerifyInitResponseError, Wrapped);
VELMORA_SOURCE_RULE(DecryptInitResponseError, Wrapped);

}  // namespace velmora::codec
