#pragma once
// Errors of the host-side key and signature conversions done with OpenSSL: EC curves,
// points and keys, the ECDSA signature forms, DER and PKCS#8 encodings of private keys,
// Ed25519 keys, the PKCS#1 DigestInfo structure, the RSA-PSS padding step, RSA public
// key components and the signed-token fields.
//
// Payloads: OpenSSL failures as an OpensslErrorStack; lower errors as inner errors
// (every wrapped error is the variant's source); lengths, widths, indices and curve
// ids as numbers; NIDs as Nid; attributes as Attribute.

#include <string>

#include "core/error_catalog.hpp"
#include "core/nid.hpp"

namespace velmora::encoding {

using core::Nid;

// ---------------------------------------------------------------- EC points, groups and keys
// EcCurveToEcGroup always carries an EcGroupFromNidError.
VELMORA_CATALOG_ERROR(EcGroupFromNidError, InvalidNid /* Nid, OpenSSL */);
VELMORA_CATALOG_ERROR(EcPointFromCompressedError, BigNumContextCreation /* OpenSSL */, EcCurveToEcGroup,
                      EcPointCreation /* OpenSSL */, EmptyEcPointValue, InputNotCompressed);
VELMORA_CATALOG_ERROR(EcPointFromUncompressedError, BigNumContextCreation /* OpenSSL */, EcCurveToEcGroup,
                      EcPointCreation /* OpenSSL */, EmptyEcPointValue, InputNotUncompressedEcPoint);
VELMORA_CATALOG_ERROR(EcPointFromDerError, BigNumContextCreation /* OpenSSL */, EcCurveToEcGroup,
                      EcPointCreation /* OpenSSL */, EmptyEcPointValue, DerEncodedEmptyEcPointValue /* inner */,
                      InputNotUncompressedEcPoint, InputNotDerEncodedEcPoint, UnexpectedValidationError /* inner */);
VELMORA_CATALOG_ERROR(EcPointToDerError, EcPointValueRetrieval /* OpenSSL */, OctetStringCreationFailed /* inner */,
                      DerEncodingFailed /* inner */);
VELMORA_CATALOG_ERROR(EcPointEncodeError, BigNumContextCreation /* OpenSSL */, Encoding /* OpenSSL */);
VELMORA_CATALOG_ERROR(Asn1OctetStringFromBytesError, DerToObject /* OpenSSL */, BufferTooLarge /* length */);
VELMORA_CATALOG_ERROR(EcPointOctetStringError, Asn1OctetStringCreation /* Asn1OctetStringFromBytesError */,
                      EncodingValidationFailed /* inner */, InputNotDerEncoded, InputDataIsEmpty);
VELMORA_CATALOG_ERROR(Asn1OctetStringDecodeError, DecodingDerEncodingAsn1String /* inner */,
                      NoDataPresentInEncodedAsn1OctetString);
VELMORA_CATALOG_ERROR(EcPublicKeyFromPointError, BigNumCreation /* OpenSSL */, EcPublicKeyCreation /* OpenSSL */,
                      EcCurveToEcGroup, EcPointCreation /* OpenSSL */);
VELMORA_CATALOG_ERROR(EcPublicKeyVerifyError, PublicKeyCreation /* inner */, PublicKeyVerification /* inner */);
VELMORA_CATALOG_ERROR(EcPrivateKeyImportError, BigNumConversion /* inner */, EcCurveToEcGroup,
                      EcPointCreation /* inner */, BigNumContextCreation /* inner */, PrivateKeyCreation /* inner */,
                      PrivateKeyVerification /* inner */, PublicKeyPointCalculation /* inner */);
VELMORA_CATALOG_ERROR(EcPrimeError, BigNumContextCreation /* inner */, BigNumCreation /* inner */, EcCurveToEcGroup,
                      PrimeRetrieval /* inner */);
VELMORA_CATALOG_ERROR(EcAffineCoordinatesError, AffineCoordinatesRetrieval /* inner */,
                      BigNumContextCreation /* inner */, BigNumCreation /* inner */);
VELMORA_CATALOG_ERROR(EcPointDecodeError, BigNumContextCreation /* inner */, EcCurveToEcGroup,
                      EcPointCreation /* inner */);
VELMORA_CATALOG_ERROR(EcParamToNidError, EcParamToNid);
VELMORA_CATALOG_ERROR(CurveIdError, CurveIdInvalid /* 32-bit curve id */, NidInvalid /* Nid */,
                      IncorrectAttributeResponse);
VELMORA_CATALOG_ERROR(EcParamsAttributeError, CreateGetAttributesBuilder /* reason */, AddAttribute /* reason */,
                      GetAttribute /* reason */, NoAttributeFound /* attribute */, NidNotSupported /* 32-bit NID */,
                      GetWrongAttribute /* attribute */, UnsupportedEcParams /* text */);

// ---------------------------------------------------------------- ECDSA signature structure
VELMORA_CATALOG_ERROR(EcdsaSignatureDerError, RToBigNumber /* OpenSSL */, SToBigNumber /* OpenSSL */,
                      EcdsaSigCreation /* OpenSSL */, DerEncoding /* OpenSSL */);

// ---------------------------------------------------------------- private key encodings
// Reading the encoded key back from its memory buffer.
VELMORA_CATALOG_ERROR(ReadBioError, SliceExtractionError /* the slice conversion error */,
                      InvalidDataLength /* length */);
VELMORA_CATALOG_ERROR(PkeyDerEncodeError, MemBioInit /* inner */, ReadBioError /* ReadBioError */,
                      DerEncoding /* OpenSSL */, NullPKeyPointer);
VELMORA_CATALOG_ERROR(PkeyEncodeError, MemBioInit /* inner */, ReadBioError /* ReadBioError */, NullPKeyPointer,
                      Encoding /* OpenSSL */);
VELMORA_CATALOG_ERROR(RsaPrivateKeyDerError, RsaPrivateKeyCreation /* OpenSSL */, PKeyInitialization /* OpenSSL */,
                      BigNumConversion /* OpenSSL */, Encoding /* PkeyDerEncodeError */, InconsistentComponents);
VELMORA_CATALOG_ERROR(EcPrivateKeyDerError, Encoding /* PkeyDerEncodeError */, PKeyInitialization /* OpenSSL */);
VELMORA_CATALOG_ERROR(Ed25519KeyError, PKeyInitialization /* inner */, InputNotDerEncoded, InputNotUnencoded,
                      InputDataIsEmpty, KeyValidationFailed /* inner */, InvalidKeyType);

// ---------------------------------------------------------------- PKCS#1 DigestInfo
VELMORA_CATALOG_ERROR(SetDigestValueError, SetDigestValue /* OpenSSL */);
VELMORA_CATALOG_ERROR(X509AlgorithmError, SetObjectAndType /* OpenSSL */, GetObject, InternalError /* inner */,
                      Initialization /* OpenSSL */, ParameterEncoding /* OpenSSL */, DerConversion /* OpenSSL */,
                      DerEncodingLengthConversion);
VELMORA_CATALOG_ERROR(X509SignatureError, Initialization /* OpenSSL */, AlgorithmNotInitialized,
                      OctetStringNotInitialized, DerEncodingLengthConversion,
                      DerEncodingLengthLargerThanExpected /* actual, expected */, DerConversion /* OpenSSL */,
                      Asn1StringUpdateFailed /* SetDigestValueError */,
                      X509AlgorithmUpdateFailed /* X509AlgorithmError */, BufferTooLarge /* length */);

// ---------------------------------------------------------------- EC curves
// CurveConversion: a copy of the EC parameters, printed as a list of byte values.
VELMORA_CATALOG_ERROR(CurveConversionError, CurveConversion /* bytes */);

// ---------------------------------------------------------------- ECDSA signature forms
// EcKeyCurveToEcGroup carries an EcGroupFromNidError.
VELMORA_CATALOG_ERROR(EcdsaSignatureCheckError, EcKeyCurveToEcGroup, BigNumberInitialization /* OpenSSL */,
                      BigNumberContextInitialization /* OpenSSL */, GetOrderFromEcGroup /* OpenSSL */,
                      RToBigNumber /* OpenSSL */, SToBigNumber /* OpenSSL */, RIsNotPositive, SIsNotPositive,
                      InvalidRComparingToOrder, InvalidSComparingToOrder);
// InvalidLength: the reason; SignatureCheck: an EcdsaSignatureCheckError.
VELMORA_CATALOG_ERROR(DecodedSignatureError, InvalidLength /* reason */, SignatureCheck, NotCanonicalDer);

// ---------------------------------------------------------------- Ed25519 keys
VELMORA_CATALOG_ERROR(Ed25519PointError, NotOnCurve, PublicKeyMismatch);
// WrongLength carries an Ed25519KeyError (InputDataIsEmpty or InputNotUnencoded).
VELMORA_CATALOG_ERROR(Ed25519PointExtractionError, KeyNotPublic, Extraction /* OpenSSL */, NullPKeyPointer,
                      WrongLength);

// ---------------------------------------------------------------- PKCS#1 v1.5 DigestInfo for a key
// Encoding carries an X509SignatureError.
VELMORA_CATALOG_ERROR(Pkcs1DigestInfoError, DigestLength /* actual, expected */,
                      TooLargeForModulus /* DigestInfo length, modulus length */, Encoding);

// ---------------------------------------------------------------- RSA-PSS padding
VELMORA_CATALOG_ERROR(PssKeyBuildError, ObjectAllocation /* object name, OpenSSL */, KeyBuilder /* OpenSSL */,
                      SetBit /* OpenSSL */, ModulusSize /* OpenSSL */, ModulusBitsToInt /* bits */,
                      ModulusBits /* bits */);
VELMORA_CATALOG_ERROR(PssPaddingError, KeyBuild /* PssKeyBuildError */, ModulusSizeToUsize /* size */,
                      SaltLengthToInt /* salt length */, DigestLengthMismatch /* actual, expected */,
                      Padding /* OpenSSL */, DigestTooLarge /* length, modulus size */,
                      InvalidSaltLength /* salt length */);

// ---------------------------------------------------------------- RSA public keys and token fields
VELMORA_CATALOG_ERROR(RsaPublicKeyComponentsError, PemRead /* OpenSSL */, EmptyComponent /* component name */);
VELMORA_CATALOG_ERROR(InvalidHashLength, InvalidHashLength /* actual, expected */);
VELMORA_CATALOG_ERROR(InvalidSignatureLength, InvalidSignatureLength /* actual, expected */);

// Every error a conversion wraps is its source.
VELMORA_SOURCE_RULE(EcGroupFromNidError, Wrapped);
VELMORA_SOURCE_RULE(EcPointFromCompressedError, Wrapped);
VELMORA_SOURCE_RULE(EcPointFromUncompressedError, Wrapped);
VELMORA_SOURCE_RULE(EcPointFromDerError, Wrapped);
VELMORA_SOURCE_RULE(EcPointToDerError, Wrapped);
VELMORA_SOURCE_RULE(EcPointEncodeError, Wrapped);
VELMORA_SOURCE_RULE(Asn1OctetStringFromBytesError, Wrapped);
VELMORA_SOURCE_RULE(EcPointOctetStringError, Wrapped);
VELMORA_SOURCE_RULE(Asn1OctetStringDecodeError, Wrapped);
VELMORA_SOURCE_RULE(EcPublicKeyFromPointError, Wrapped);
VELMORA_SOURCE_RULE(EcPublicKeyVerifyError, Wrapped);
VELMORA_SOURCE_RULE(EcPrivateKeyImportError, Wrapped);
VELMORA_SOURCE_RULE(EcPrimeError, Wrapped);
VELMORA_SOURCE_RULE(EcAffineCoordinatesError, Wrapped);
VELMORA_SOURCE_RULE(EcPointDecodeError, Wrapped);
VELMORA_SOURCE_RULE(EcParamToNidError, Wrapped);
VELMORA_SOURCE_RULE(CurveIdError, Wrapped);
VELMORA_SOURCE_RULE(EcParamsAttributeError, Wrapped);
VELMORA_SOURCE_RULE(EcdsaSignatureDerError, Wrapped);
VELMORA_SOURCE_RULE(ReadBioError, Wrapped);
VELMORA_SOURCE_RULE(PkeyDerEncodeError, Wrapped);
VELMORA_SOURCE_RULE(PkeyEncodeError, Wrapped);
VELMORA_SOURCE_RULE(RsaPrivateKeyDerError, Wrapped);
VELMORA_SOURCE_RULE(EcPrivateKeyDerError, Wrapped);
VELMORA_SOURCE_RULE(Ed25519KeyError, Wrapped);
VELMORA_SOURCE_RULE(SetDigestValueError, Wrapped);
VELMORA_SOURCE_RULE(X509AlgorithmError, Wrapped);
VELMORA_SOURCE_RULE(X509SignatureError, Wrapped);

VELMORA_SOURCE_RULE(CurveConversionError, Wrapped);
VELMORA_SOURCE_RULE(EcdsaSignatureCheckError, Wrapped);
VELMORA_SOURCE_RULE(DecodedSignatureError, Wrapped);
VELMORA_SOURCE_RULE(Ed25519PointError, Wrapped);
VELMORA_SOURCE_RULE(Ed25519PointExtractionError, Wrapped);
VELMORA_SOURCE_RULE(Pkcs1DigestInfoError, Wrapped);
VELMORA_SOURCE_RULE(PssKeyBuildError, Wrapped);
VELMORA_SOURCE_RULE(PssPaddingError, Wrapped);
VELMORA_SOURCE_RULE(RsaPublicKeyComponentsError, Wrapped);

}  // namespace velmora::encoding
