/*
 * Holds the message text and two policy answers for the error kinds of the encoding layer, from EC
 * points and private keys to ECDSA signatures, DigestInfo and PSS padding. An error class reaches
 * its rows through its static table(), which returns a view of a constexpr array in a namespace of
 * its own. Beside each array a static_assert runs a completeness check, so a mismatch stops the
 * build instead of surfacing while an error is being reported. Nothing here is mutable or built at
 * run time, so the tables need no set-up order and no locking. A new error class needs three
 * things together: an array, its assertion and a table() definition.
 */
#include "encoding/encoding_errors.hpp"

#include "core/error_payload.hpp"

#include <fmt/format.h>

namespace velmora::encoding {

using core::Row;
using core::rows_complete;

namespace {

// The texts from here to kLengthToUsize are templates whose {} markers are filled in order with
// the values an error carries. This one is used by eight tables, so a change of wording or of the
// number of markers reaches all eight and the values their errors supply.
constexpr std::string_view kBigNumContext = "Failed to create BigNum Context. Reason: {}";
constexpr std::string_view kBigNum = "Failed to create BigNum. Reason: {}";
// Shared by six tables. The EC public key table words the same failure differently ("EC curve to
// EC Group") and keeps its own literal, so an edit here does not reach it.
constexpr std::string_view kCurveToGroup = "Failed to convert Ec Params to Ec Group. Reason: {}";
constexpr std::string_view kPointCreation = "Failed to create Ec Point. Reason: {}";
// Has no marker, so the message is the same whatever the error carries. The compressed,
// uncompressed and DER point tables share it, and a caller tells them apart by the error's type,
// not by the text.
constexpr std::string_view kEmptyPoint = "Ec Point value is empty. A value must be provided.";
constexpr std::string_view kNotUncompressed = "Input data provided does not represent a uncompressed point.";
constexpr std::string_view kInputEmpty = "Input data provided is empty.";
// Used for both EC and RSA private key components. The marker stands for the failure reason; the
// text does not say which component failed.
constexpr std::string_view kToBigNum = "Failed to convert private key component to BigNum: {}";
constexpr std::string_view kMemBio = "Failed to initialize Asn1Type. Error: {}.";
constexpr std::string_view kNullPKey = "Null pkey provided for encoding operation not permitted.";
// The marker takes the buffer's length. Two tables share this text but answer differently: for an
// octet string built from bytes the failure counts, for an X509 signature it does not. The answers
// therefore belong to the row and cannot be derived from the message.
constexpr std::string_view kBufferTooLarge =
    "Buffer (length: {}) provided for DER encoding is too large for conversion.";
// Used by the X509 algorithm table. The X509 signature table has the same sentence behind a prefix
// as a separate literal, so a rewording has to be made in both places to keep them alike.
constexpr std::string_view kLengthToUsize =
    "Length returned by DER encoding conversion could not be converted to usize.";

// ------------------------------------------------------------ EC points, groups and keys
namespace ec_group_from_nid {
using Kind = EcGroupFromNidErrorKind;
// A row is a kind, its message and two answers. As the notes beside later tables use them, the
// first says whether the failure counts against the connection and the second whether another
// attempt may pass; Payload in place of Yes or No leaves that answer to the wrapped error. In fmt,
// {:?} is the debug form, which puts quotes around a string and escapes it, so a value abc appears
// as "abc".
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidNid, "Failed to create EcGroup from provided Nid: {:?}. Reason: {}", Yes, No),
};
// Evaluated by the compiler, which is possible because kRows is constexpr. The template argument
// names the kind in the table's last row, here and in every assertion below, so appending a kind
// means adding its row and moving this argument to the new last kind.
static_assert(rows_complete<Kind::InvalidNid>(kRows));
}  // namespace ec_group_from_nid

namespace ec_point_from_compressed {
using Kind = EcPointFromCompressedErrorKind;
// The split in the answers follows the source of the failure. A library step that fails (context,
// group, point) counts, while an empty or wrongly formed input does not, because the same bytes
// would fail on any connection. None of the five is worth another attempt.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(EcCurveToEcGroup, kCurveToGroup, Yes, No),
    VELMORA_ROW(EcPointCreation, kPointCreation, Yes, No),
    VELMORA_ROW(EmptyEcPointValue, kEmptyPoint, No, No),
    VELMORA_ROW(InputNotCompressed, "Input data provided does not represent a compressed point.", No, No),
};
static_assert(rows_complete<Kind::InputNotCompressed>(kRows));
}  // namespace ec_point_from_compressed

namespace ec_point_from_uncompressed {
using Kind = EcPointFromUncompressedErrorKind;
// Kept row for row in step with the compressed table; the last row differs, naming the opposite
// form. The namespaces let both use the names Kind and kRows without a clash.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(EcCurveToEcGroup, kCurveToGroup, Yes, No),
    VELMORA_ROW(EcPointCreation, kPointCreation, Yes, No),
    VELMORA_ROW(EmptyEcPointValue, kEmptyPoint, No, No),
    VELMORA_ROW(InputNotUncompressedEcPoint, kNotUncompressed, No, No),
};
static_assert(rows_complete<Kind::InputNotUncompressedEcPoint>(kRows));
}  // namespace ec_point_from_uncompressed

// Answered like its compressed and uncompressed siblings; the boxed failures answer
// for themselves.
namespace ec_point_from_der {
using Kind = EcPointFromDerErrorKind;
// Two rows deal with an empty point. EmptyEcPointValue has fixed answers, whereas
// DerEncodedEmptyEcPointValue wraps another error and takes both answers from it, so whether it
// counts depends on the reason inside and cannot be read from this table.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(EcCurveToEcGroup, kCurveToGroup, Yes, No),
    VELMORA_ROW(EcPointCreation, kPointCreation, Yes, No),
    VELMORA_ROW(EmptyEcPointValue, kEmptyPoint, No, No),
    VELMORA_ROW(DerEncodedEmptyEcPointValue, "Empty ec point value provided in DER encoding. Reason: {}", Payload,
                Payload),
    VELMORA_ROW(InputNotUncompressedEcPoint, kNotUncompressed, No, No),
    VELMORA_ROW(InputNotDerEncodedEcPoint, "Input data provided does not represent a DER encoded point.", No, No),
    VELMORA_ROW(UnexpectedValidationError, "Unexpected validation error. Reason: {}", Payload, Payload),
};
static_assert(rows_complete<Kind::UnexpectedValidationError>(kRows));
}  // namespace ec_point_from_der

namespace ec_point_to_der {
using Kind = EcPointToDerErrorKind;
// The last two kinds render the same text, so a log line does not tell a failed octet string
// creation from a failed DER encoding unless the reason does. Code that must distinguish them has
// to look at the kind.
constexpr Row kRows[] = {
    VELMORA_ROW(EcPointValueRetrieval, "Failed to retrieve Ec point as buffer. Reason: {}", Yes, No),
    VELMORA_ROW(OctetStringCreationFailed, "EcPoint DER encoding failed. Reason: {}", Yes, No),
    VELMORA_ROW(DerEncodingFailed, "EcPoint DER encoding failed. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::DerEncodingFailed>(kRows));
}  // namespace ec_point_to_der

namespace ec_point_encode {
using Kind = EcPointEncodeErrorKind;
// Both failures come from steps on a point that already exists, not from parsing a caller's input,
// and both count without asking for another attempt.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(Encoding, "Failed to encode EC point to uncompressed binary representation. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::Encoding>(kRows));
}  // namespace ec_point_encode

// A buffer too large to convert is the connection's fault (it came from the HSM).
namespace asn1_octet_string_from_bytes {
using Kind = Asn1OctetStringFromBytesErrorKind;
constexpr Row kRows[] = {
    VELMORA_ROW(DerToObject, "Failed to create Asn1OctetString object from provided byte slice. Error: {}", No, No),
    VELMORA_ROW(BufferTooLarge, kBufferTooLarge, Yes, No),
};
static_assert(rows_complete<Kind::BufferTooLarge>(kRows));
}  // namespace asn1_octet_string_from_bytes

namespace ec_point_octet_string {
using Kind = EcPointOctetStringErrorKind;
// Asn1OctetStringCreation mixes the two styles: whether it counts comes from the wrapped error,
// but the second answer is a fixed No. Even a wrapped error that would allow another attempt loses
// that answer here, unlike in the EncodingValidationFailed row, which passes both on.
constexpr Row kRows[] = {
    VELMORA_ROW(Asn1OctetStringCreation, "Failed to create Asn1OctetString from provided EC Point. Reason: {}", Payload,
                No),
    VELMORA_ROW(EncodingValidationFailed, "Failed to validate the encoding of the Ec Point. Reason: {}", Payload,
                Payload),
    VELMORA_ROW(InputNotDerEncoded, "Input data provided doesn't represent a DER encoded Ec Point.", No, No),
    VELMORA_ROW(InputDataIsEmpty, kInputEmpty, No, No),
};
static_assert(rows_complete<Kind::InputDataIsEmpty>(kRows));
}  // namespace ec_point_octet_string

namespace asn1_octet_string_decode {
using Kind = Asn1OctetStringDecodeErrorKind;
// An octet string that decodes but holds no data counts, while the empty input of the table above
// does not: here the encoding was readable and the key point inside it was missing.
constexpr Row kRows[] = {
    VELMORA_ROW(DecodingDerEncodingAsn1String, "Failed to decode der encoded Asn1 String. Reason: {}", Payload,
                Payload),
    VELMORA_ROW(NoDataPresentInEncodedAsn1OctetString, "Decoded Public Key point contains no data.", Yes, No),
};
static_assert(rows_complete<Kind::NoDataPresentInEncodedAsn1OctetString>(kRows));
}  // namespace asn1_octet_string_decode

namespace ec_public_key_from_point {
using Kind = EcPublicKeyFromPointErrorKind;
// EcPublicKeyCreation is the one row here that does not count. The group, the point and the big
// numbers are made before a key can be assembled from them, and their failures do count.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumCreation, kBigNum, Yes, No),
    VELMORA_ROW(EcPublicKeyCreation, "Failed to create EC public key. Reason: {}", No, No),
    VELMORA_ROW(EcCurveToEcGroup, "Failed to convert EC curve to EC Group. Reason: {}", Yes, No),
    VELMORA_ROW(EcPointCreation, kPointCreation, Yes, No),
};
static_assert(rows_complete<Kind::EcPointCreation>(kRows));
}  // namespace ec_public_key_from_point

namespace ec_public_key_verify {
using Kind = EcPublicKeyVerifyErrorKind;
// PublicKeyCreation counts here, although the similar EcPublicKeyCreation in the table above does
// not. The answer depends on which operation failed, so rows with similar names must not be merged
// or copied across without checking both answers.
constexpr Row kRows[] = {
    VELMORA_ROW(PublicKeyCreation, "Failed to create Ec public key. Reason: {}", Yes, No),
    VELMORA_ROW(PublicKeyVerification, "Public Key data verification failed. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::PublicKeyVerification>(kRows));
}  // namespace ec_public_key_verify

namespace ec_private_key_import {
using Kind = EcPrivateKeyImportErrorKind;
// Every row counts and none suggests another attempt, including the two verification texts.
// Checking the key data is thus treated like a failed library step, not like the malformed inputs
// of the point tables.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumConversion, kToBigNum, Yes, No),
    VELMORA_ROW(EcCurveToEcGroup, kCurveToGroup, Yes, No),
    VELMORA_ROW(EcPointCreation, kPointCreation, Yes, No),
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(PrivateKeyCreation, "Failed to create Ec Private Key. Reason: {}", Yes, No),
    VELMORA_ROW(PrivateKeyVerification, "Private Key data verification failed. Reason: {}", Yes, No),
    VELMORA_ROW(PublicKeyPointCalculation, "Public Key data verification failed. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::PublicKeyPointCalculation>(kRows));
}  // namespace ec_private_key_import

namespace ec_prime {
using Kind = EcPrimeErrorKind;
// The prime's byte length is what the signature code uses as the width of one half, so a failure
// here also leaves a caller without the size needed to split or pad a raw signature.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(BigNumCreation, kBigNum, Yes, No),
    VELMORA_ROW(EcCurveToEcGroup, kCurveToGroup, Yes, No),
    VELMORA_ROW(PrimeRetrieval, "Failed to retrieve the prime parameter set for Ec Group. Reason: {}", Yes, No),
};
static_assert(rows_complete<Kind::PrimeRetrieval>(kRows));
}  // namespace ec_prime

namespace ec_affine_coordinates {
using Kind = EcAffineCoordinatesErrorKind;
// The rows stand in the order AffineCoordinatesRetrieval, BigNumContextCreation, BigNumCreation,
// so the assertion below names BigNumCreation although retrieval is the final step of the work.
// Reordering the rows by the course of the work would change the last kind and with it that
// argument.
constexpr Row kRows[] = {
    VELMORA_ROW(AffineCoordinatesRetrieval, "Failed to retrieve affine coordinates of the curve. Reason: {}", Yes, No),
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(BigNumCreation, kBigNum, Yes, No),
};
static_assert(rows_complete<Kind::BigNumCreation>(kRows));
}  // namespace ec_affine_coordinates

namespace ec_point_decode {
using Kind = EcPointDecodeErrorKind;
// Has no row for an empty or wrongly formed input, unlike the three point parsing tables. A point
// rejected while it is being decoded has to be reported as EcPointCreation, which counts.
constexpr Row kRows[] = {
    VELMORA_ROW(BigNumContextCreation, kBigNumContext, Yes, No),
    VELMORA_ROW(EcCurveToEcGroup, kCurveToGroup, Yes, No),
    VELMORA_ROW(EcPointCreation, kPointCreation, Yes, No),
};
static_assert(rows_complete<Kind::EcPointCreation>(kRows));
}  // namespace ec_point_decode

namespace ec_param_to_nid {
using Kind = EcParamToNidErrorKind;
// The message has no marker, so the rejected parameter does not show up in it. The curve
// conversion table further down covers a similar failure and does print the parameter.
constexpr Row kRows[] = {
    VELMORA_ROW(EcParamToNid, "Ec parameter attribute conversion to NID failed.", No, No),
};
static_assert(rows_complete<Kind::EcParamToNid>(kRows));
}  // namespace ec_param_to_nid

namespace curve_id {
using Kind = CurveIdErrorKind;
// These values come back from the HSM, which is why an unknown id or an attribute of the wrong
// type counts. The table above answers No for a parameter that could not be converted.
constexpr Row kRows[] = {
    VELMORA_ROW(CurveIdInvalid, "The curve id from HSM, {}, is not valid.", Yes, No),
    VELMORA_ROW(NidInvalid, "Nid {} could not be converted to CurveId.", Yes, No),
    VELMORA_ROW(IncorrectAttributeResponse, "The HSM returned the wrong attribute.", Yes, No),
};
static_assert(rows_complete<Kind::IncorrectAttributeResponse>(kRows));
}  // namespace curve_id

namespace ec_params_attribute {
using Kind = EcParamsAttributeErrorKind;
// Covers the whole attribute query: building the request, sending it and judging the reply. Each
// step counts, and none is offered for another attempt. UnsupportedEcParams has a bare {} as its
// text, so the message is entirely that of the value it carries, but its answers are fixed and do
// not follow that value.
constexpr Row kRows[] = {
    VELMORA_ROW(CreateGetAttributesBuilder, "Failed to create GetAttributesBuilder. Reason: {}", Yes, No),
    VELMORA_ROW(AddAttribute, "Failed to add attribute to builder. Reason: {}", Yes, No),
    VELMORA_ROW(GetAttribute, "Failed to get attribute from HSM. Reason: {}", Yes, No),
    VELMORA_ROW(NoAttributeFound, "Unable to get attribute {} from HSM", Yes, No),
    VELMORA_ROW(NidNotSupported, "HSM returned EC NID {} which is not supported", Yes, No),
    VELMORA_ROW(GetWrongAttribute, "Expected to get attribute ModulusBits, but got {}", Yes, No),
    VELMORA_ROW(UnsupportedEcParams, "{}", Yes, No),
};
static_assert(rows_complete<Kind::UnsupportedEcParams>(kRows));
}  // namespace ec_params_attribute

// ------------------------------------------------------------ ECDSA signature structure
namespace ecdsa_signature_der {
using Kind = EcdsaSignatureDerErrorKind;
// The kinds follow the course of the encoding: r and s become big numbers, the two go into a
// signature structure, and that is written as DER. Because the halves become numbers first,
// leading zero bytes disappear: 00 00 05 and 05 both encode as the integer 5.
constexpr Row kRows[] = {
    VELMORA_ROW(RToBigNumber, "Failed to convert padded `r` to big number. Error: {}.", Yes, No),
    VELMORA_ROW(SToBigNumber, "Failed to convert padded `s` to big number. Error: {}.", No, No),
    VELMORA_ROW(EcdsaSigCreation, "Failed to create a new EcdsaSig. Error: {}.", No, No),
    VELMORA_ROW(DerEncoding, "Failed to DER encode EcdsaSig structure. Error: {}.", No, No),
};
static_assert(rows_complete<Kind::DerEncoding>(kRows));
}  // namespace ecdsa_signature_der

// ------------------------------------------------------------ private key encodings
// A length the platform cannot represent counts and may pass on another attempt.
namespace read_bio {
using Kind = ReadBioErrorKind;
// SliceExtractionError prints just its reason and is final. InvalidDataLength prints the length
// that could not be converted and answers Yes twice, and the two encoding tables below let that
// pair through.
constexpr Row kRows[] = {
    VELMORA_ROW(SliceExtractionError, "{}", No, No),
    VELMORA_ROW(InvalidDataLength, "Failed to convert data length {} to u64.", Yes, Yes),
};
static_assert(rows_complete<Kind::InvalidDataLength>(kRows));
}  // namespace read_bio

namespace pkey_der_encode {
using Kind = PkeyDerEncodeErrorKind;
// ReadBioError adds no words or answers of its own. With an InvalidDataLength from the table above
// inside, it prints that message and answers Yes and Yes; with a SliceExtractionError it answers
// No and No. A null key is the caller's mistake and does not count.
constexpr Row kRows[] = {
    VELMORA_ROW(MemBioInit, kMemBio, Yes, Yes),
    VELMORA_ROW(ReadBioError, "{}", Payload, Payload),
    VELMORA_ROW(DerEncoding, "Der encoding of PKey failed: {}", Yes, No),
    VELMORA_ROW(NullPKeyPointer, kNullPKey, No, No),
};
static_assert(rows_complete<Kind::NullPKeyPointer>(kRows));
}  // namespace pkey_der_encode

namespace pkey_encode {
using Kind = PkeyEncodeErrorKind;
// Differs from the DER table above in its general encoding failure, which does not name a format,
// and in the row order; hence the assertion below names Encoding and not NullPKeyPointer.
constexpr Row kRows[] = {
    VELMORA_ROW(MemBioInit, kMemBio, Yes, Yes),
    VELMORA_ROW(ReadBioError, "{}", Payload, Payload),
    VELMORA_ROW(NullPKeyPointer, kNullPKey, No, No),
    VELMORA_ROW(Encoding, "Encoding of PKey failed: {}", Yes, No),
};
static_assert(rows_complete<Kind::Encoding>(kRows));
}  // namespace pkey_encode

namespace rsa_private_key_der {
using Kind = RsaPrivateKeyDerErrorKind;
// InconsistentComponents stands apart from the other rows. The numbers could be read but do not
// belong to one key, which is a property of the data, so it neither counts nor gains from another
// attempt. Encoding hands over the text and both answers of the wrapped encoder error.
constexpr Row kRows[] = {
    VELMORA_ROW(RsaPrivateKeyCreation, "Failed to create RSA private key object for DER encoding: {}", Yes, No),
    VELMORA_ROW(PKeyInitialization, "Failed to initialize private object from RSA key: {}", Yes, No),
    VELMORA_ROW(BigNumConversion, kToBigNum, Yes, No),
    VELMORA_ROW(Encoding, "{}", Payload, Payload),
    VELMORA_ROW(InconsistentComponents, "The RSA private key components do not make one key", No, No),
};
static_assert(rows_complete<Kind::InconsistentComponents>(kRows));
}  // namespace rsa_private_key_der

namespace ec_private_key_der {
using Kind = EcPrivateKeyDerErrorKind;
// The Encoding row is transparent: wrapping an encoder error in it changes the type the caller
// sees, but not the message or the answers.
constexpr Row kRows[] = {
    VELMORA_ROW(Encoding, "{}", Payload, Payload),
    VELMORA_ROW(PKeyInitialization, "Failed to initialize private object from EC key: {}", Yes, No),
};
static_assert(rows_complete<Kind::PKeyInitialization>(kRows));
}  // namespace ec_private_key_der

namespace ed25519_key {
using Kind = Ed25519KeyErrorKind;
// The two format rows tell apart which form was expected, DER or raw bytes. InvalidKeyType is for
// input that can be read as a key but is not an Ed25519 one. Those three and the empty input do
// not count, since they describe the bytes handed in.
constexpr Row kRows[] = {
    VELMORA_ROW(PKeyInitialization, "Failed to initialize PKey object: {}", Yes, No),
    VELMORA_ROW(InputNotDerEncoded, "Input data provided doesn't represent a DER encoded Ed25519 key.", No, No),
    VELMORA_ROW(InputNotUnencoded, "Input data provided doesn't represent a raw Ed25519 key.", No, No),
    VELMORA_ROW(InputDataIsEmpty, kInputEmpty, No, No),
    VELMORA_ROW(KeyValidationFailed, "{}", Payload, Payload),
    VELMORA_ROW(InvalidKeyType, "Input data doesn't represent a Ed25519 key.", No, No),
};
static_assert(rows_complete<Kind::InvalidKeyType>(kRows));
}  // namespace ed25519_key

// ------------------------------------------------------------ PKCS#1 DigestInfo
namespace set_digest_value {
using Kind = SetDigestValueErrorKind;
// A table of one kind still needs its assertion, so that a second kind cannot be added without a
// row for it.
constexpr Row kRows[] = {
    VELMORA_ROW(SetDigestValue, "Failed to initialize Asn1OctetString. Error: {}.", No, No),
};
static_assert(rows_complete<Kind::SetDigestValue>(kRows));
}  // namespace set_digest_value

namespace x509_algorithm {
using Kind = X509AlgorithmErrorKind;
// SetObjectAndType and InternalError share one text but not their answers: the first is fixed at
// No and No, the second takes both from the wrapped error. GetObject carries no reason, so its
// message has no marker.
constexpr Row kRows[] = {
    VELMORA_ROW(SetObjectAndType, "Failed to initialize X509Algorithm. Error: {}.", No, No),
    VELMORA_ROW(GetObject, "Failed to get object from X509Algorithm.", No, No),
    VELMORA_ROW(InternalError, "Failed to initialize X509Algorithm. Error: {}.", Payload, Payload),
    VELMORA_ROW(Initialization, "Failed to allocate X509Algorithm structure. Error: {}.", No, No),
    VELMORA_ROW(ParameterEncoding, "Failed to set the AlgorithmIdentifier parameter. Error: {}.", No, No),
    VELMORA_ROW(DerConversion, "X509Algorithm conversion to DER encoding failed. Error: {}.", No, No),
    VELMORA_ROW(DerEncodingLengthConversion, kLengthToUsize, No, No),
};
static_assert(rows_complete<Kind::DerEncodingLengthConversion>(kRows));
}  // namespace x509_algorithm

// The DigestInfo error of the RSA PKCS#1 signing asks these rows for both answers.
namespace x509_signature {
using Kind = X509SignatureErrorKind;
// Answers vary more here than in the other tables. Allocation, conversion and update failures
// count and may pass on another attempt. A null pointer inside a structure that was already
// initialised counts but is final, since repeating the call would meet the same state.
// DerEncodingLengthLargerThanExpected does not count yet allows another attempt; its markers take
// the actual length first, then the expected one.
constexpr Row kRows[] = {
    VELMORA_ROW(Initialization, "Failed to initialize X509Signature. Error: {}.", Yes, Yes),
    VELMORA_ROW(AlgorithmNotInitialized, "UX001: Algorithm pointer retrieved was null for initialized structure.", Yes,
                No),
    VELMORA_ROW(OctetStringNotInitialized, "UX001: Octet string pointer retrieved was null for initialized structure.",
                Yes, No),
    VELMORA_ROW(DerEncodingLengthConversion,
                "UX001: Length returned by DER encoding conversion could not be converted to usize.", Yes, No),
    VELMORA_ROW(DerEncodingLengthLargerThanExpected, "Final DER Encoding length {} is larger than expected: {}.", No,
                Yes),
    VELMORA_ROW(DerConversion, "X509Signature conversion to DER encoding failed. Error: {}.", Yes, Yes),
    VELMORA_ROW(Asn1StringUpdateFailed, "Failed to update the ASN1_OCTET_STRING in X509_SIG structure. Error: {}.", Yes,
                Yes),
    VELMORA_ROW(X509AlgorithmUpdateFailed, "Failed to update the X509_ALGOR in X509_SIG structure. Error: {}.", Yes,
                Yes),
    VELMORA_ROW(BufferTooLarge, kBufferTooLarge, No, No),
};
static_assert(rows_complete<Kind::BufferTooLarge>(kRows));
}  // namespace x509_signature

// ------------------------------------------------------------ EC curves
namespace curve_conversion {
using Kind = CurveConversionErrorKind;
// Prints the parameter that matched no curve. It does not count, because the parameter itself is
// what could not be used.
constexpr Row kRows[] = {
    VELMORA_ROW(CurveConversion, "Ec parameter attribute conversion to Curve Id failed. Ec parameter: {}", No, No),
};
static_assert(rows_complete<Kind::CurveConversion>(kRows));
}  // namespace curve_conversion

// ------------------------------------------------------------ ECDSA signature forms
namespace ecdsa_signature_check {
using Kind = EcdsaSignatureCheckErrorKind;
// The last four kinds mark the two ends of the permitted range, 0 < r < order and the same for s.
// With a small order of 7 as an example, r = 0 is RIsNotPositive, r = 7 is already
// InvalidRComparingToOrder because equality is not smaller, and 1 to 6 pass. Separate kinds for r
// and s tell the reader which half was wrong.
constexpr Row kRows[] = {
    VELMORA_ROW(EcKeyCurveToEcGroup, "{}", Payload, Payload),
    VELMORA_ROW(BigNumberInitialization, "Failed to create new BigNumber. Error: {}.", No, No),
    VELMORA_ROW(BigNumberContextInitialization, "Failed to create new BigNumberContext. Error: {}.", No, No),
    VELMORA_ROW(GetOrderFromEcGroup, "Failed to get order from EC group. Error: {}.", No, No),
    VELMORA_ROW(RToBigNumber, "Failed to convert padded `r` to big number. Error: {}.", No, No),
    VELMORA_ROW(SToBigNumber, "Failed to convert padded `s` to big number. Error: {}.", No, No),
    VELMORA_ROW(RIsNotPositive, "`r` is invalid because it is not positive", No, No),
    VELMORA_ROW(SIsNotPositive, "`s` is invalid because it is not positive", No, No),
    VELMORA_ROW(InvalidRComparingToOrder, "`r` is invalid because it should be smaller than order", No, No),
    VELMORA_ROW(InvalidSComparingToOrder, "`s` is invalid because it should be smaller than order", No, No),
};
static_assert(rows_complete<Kind::InvalidSComparingToOrder>(kRows));
}  // namespace ecdsa_signature_check

namespace decoded_signature {
using Kind = DecodedSignatureErrorKind;
// A raw signature must be exactly twice the prime length: on a curve with a 32-byte prime that is
// 64 bytes, and 63 or 65 will not do. SignatureCheck hands on the range errors of the table above
// unchanged, text and answers alike, so a half that is zero or too large still does not count.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidLength, "The length of signature is invalid. Reason: {}", No, No),
    VELMORA_ROW(SignatureCheck, "{}", Payload, Payload),
    VELMORA_ROW(NotCanonicalDer, "The signature is not a canonical DER ECDSA-Sig-Value.", No, No),
};
static_assert(rows_complete<Kind::NotCanonicalDer>(kRows));
}  // namespace decoded_signature

// ------------------------------------------------------------ Ed25519 keys
namespace ed25519_point {
using Kind = Ed25519PointErrorKind;
// The two kinds reject different things. NotOnCurve concerns the public key by itself, while
// PublicKeyMismatch concerns a public key that may be a good point but was not derived from the
// private key it came with.
constexpr Row kRows[] = {
    VELMORA_ROW(NotOnCurve, "Ed25519 public key is not a point of the curve.", No, No),
    VELMORA_ROW(PublicKeyMismatch, "Ed25519 public key attached to the private key does not belong to it.", No, No),
};
static_assert(rows_complete<Kind::PublicKeyMismatch>(kRows));
}  // namespace ed25519_point

namespace ed25519_point_extraction {
using Kind = Ed25519PointExtractionErrorKind;
// Extraction and WrongLength separate a failed read from a read that gave a point of the wrong
// size. No kind here counts, even the library failure, in contrast to the EC point tables.
constexpr Row kRows[] = {
    VELMORA_ROW(KeyNotPublic, "Key provided for extraction operation not permitted.", No, No),
    VELMORA_ROW(Extraction, "Extraction of decoded point failed: {}", No, No),
    VELMORA_ROW(NullPKeyPointer, "Null pkey provided extracting operation not permitted.", No, No),
    VELMORA_ROW(WrongLength, "Extracted point format validation failed: {}", No, No),
};
static_assert(rows_complete<Kind::WrongLength>(kRows));
}  // namespace ed25519_point_extraction

// ------------------------------------------------------------ PKCS#1 v1.5 DigestInfo for a key
namespace pkcs1_digest_info {
using Kind = Pkcs1DigestInfoErrorKind;
// The two length rows take two numbers, the one found first. A 20-byte digest under a mechanism
// that makes 32 bytes reads "Length of digested message 20 doesn't match expected length generated
// by mechanism: 32." Swapped values would still format without an error and simply mislead.
constexpr Row kRows[] = {
    VELMORA_ROW(DigestLength, "Length of digested message {} doesn't match expected length generated by mechanism: {}.",
                No, No),
    VELMORA_ROW(TooLargeForModulus, "Digested data buffer length {} is too large for use with key of modulus size {}.",
                No, No),
    VELMORA_ROW(Encoding, "{}", Payload, Payload),
};
static_assert(rows_complete<Kind::Encoding>(kRows));
}  // namespace pkcs1_digest_info

// ------------------------------------------------------------ RSA-PSS padding
namespace pss_key_build {
using Kind = PssKeyBuildErrorKind;
// ObjectAllocation takes the name of the object first and the error second, so one kind serves for
// several objects. ModulusBitsToInt is for a bit count that does not fit a C int; with a 32-bit
// int the first such value is 2147483648.
constexpr Row kRows[] = {
    VELMORA_ROW(ObjectAllocation, "Failed to allocate {} object during PSS Sign Padding operation. Error: {}", No, No),
    VELMORA_ROW(KeyBuilder, "Failed to create RSA key builder. Error: {}", No, No),
    VELMORA_ROW(SetBit, "Failed to set bit in modulus. Error: {}", No, No),
    VELMORA_ROW(ModulusSize, "Failed to set the modulus size. Error: {}", No, No),
    VELMORA_ROW(ModulusBitsToInt, "Failed to convert modulus bits {} to c_int.", No, No),
    VELMORA_ROW(ModulusBits, "Failed to calculate the modulus bits {} needed for RSA PKCS PSS Padding.", No, No),
};
static_assert(rows_complete<Kind::ModulusBits>(kRows));
}  // namespace pss_key_build

namespace pss_padding {
using Kind = PssPaddingErrorKind;
// KeyBuild passes on the errors of the table above. DigestLengthMismatch and DigestTooLarge repeat
// the wording of the DigestInfo table as literals of their own, so an edit there does not reach
// them. SaltLengthToInt is about a length that does not fit the C int OpenSSL takes,
// InvalidSaltLength about one that is not acceptable for the operation.
constexpr Row kRows[] = {
    VELMORA_ROW(KeyBuild, "{}", Payload, Payload),
    VELMORA_ROW(ModulusSizeToUsize, "Failed to convert modulus size {} to usize.", No, No),
    VELMORA_ROW(SaltLengthToInt, "Failed to convert salt length {} to c_int.", No, No),
    VELMORA_ROW(DigestLengthMismatch,
                "Length of digested message {} doesn't match expected length generated by mechanism: {}.", No, No),
    VELMORA_ROW(Padding, "Failed to add RSA PKCS PSS Padding. Error: {}", No, No),
    VELMORA_ROW(DigestTooLarge, "Digested data buffer length {} is too large for use with key of modulus size {}.",
                No, No),
    VELMORA_ROW(InvalidSaltLength, "Invalid Salt length {} provided for Rsa Pkcs Pss operation.", No, No),
};
static_assert(rows_complete<Kind::InvalidSaltLength>(kRows));
}  // namespace pss_padding

// ------------------------------------------------------------ RSA public keys and token fields
namespace rsa_public_key_components {
using Kind = RsaPublicKeyComponentsErrorKind;
// EmptyComponent takes the name of the component, so the modulus and the exponent can share one
// kind.
constexpr Row kRows[] = {
    VELMORA_ROW(PemRead, "Failed to read the RSA public key from PEM. Reason: {}", No, No),
    VELMORA_ROW(EmptyComponent, "The RSA public key component {} is empty.", No, No),
};
static_assert(rows_complete<Kind::EmptyComponent>(kRows));
}  // namespace rsa_public_key_components

namespace invalid_hash_length {
using Kind = InvalidHashLengthKind;
// The length found comes first, then the expected one in bytes, as in "Invalid hash length: 20.
// Expected hash length: 32 bytes."
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidHashLength, "Invalid hash length: {}. Expected hash length: {} bytes.", No, No),
};
static_assert(rows_complete<Kind::InvalidHashLength>(kRows));
}  // namespace invalid_hash_length

namespace invalid_signature_length {
using Kind = InvalidSignatureLengthKind;
// Same order as the hash length row: the length received, then the valid one.
constexpr Row kRows[] = {
    VELMORA_ROW(InvalidSignatureLength, "Invalid signature length: {}. The valid size is: {}", No, No),
};
static_assert(rows_complete<Kind::InvalidSignatureLength>(kRows));
}  // namespace invalid_signature_length

}  // namespace

// The definitions from here on are the way out of the unnamed namespace, whose arrays cannot be
// named from another source file. The returned span points at an array with static storage, so it
// stays valid for the whole run and copies nothing. Every table() has the same return type, so the
// compiler accepts a span of the wrong array, and the assertions above do not look at this
// pairing: check the class against the namespace when adding a line.
std::span<const Row> CurveConversionError::table() noexcept { return curve_conversion::kRows; }
std::span<const Row> EcdsaSignatureCheckError::table() noexcept { return ecdsa_signature_check::kRows; }
std::span<const Row> DecodedSignatureError::table() noexcept { return decoded_signature::kRows; }
std::span<const Row> Ed25519PointError::table() noexcept { return ed25519_point::kRows; }
std::span<const Row> Ed25519PointExtractionError::table() noexcept { return ed25519_point_extraction::kRows; }
std::span<const Row> Pkcs1DigestInfoError::table() noexcept { return pkcs1_digest_info::kRows; }
std::span<const Row> PssKeyBuildError::table() noexcept { return pss_key_build::kRows; }
std::span<const Row> PssPaddingError::table() noexcept { return pss_padding::kRows; }
std::span<const Row> RsaPublicKeyComponentsError::table() noexcept { return rsa_public_key_components::kRows; }
// This class and the next have no Error suffix, and their enums end in Kind instead of ErrorKind,
// but they are connected to their rows like the others.
std::span<const Row> InvalidHashLength::table() noexcept { return invalid_hash_length::kRows; }
std::span<const Row> InvalidSignatureLength::table() noexcept { return invalid_signature_length::kRows; }
// The order of these definitions has no effect and does not follow the order of the arrays above,
// so search by name when looking for a pair.
std::span<const Row> EcGroupFromNidError::table() noexcept { return ec_group_from_nid::kRows; }
std::span<const Row> EcPointFromCompressedError::table() noexcept { return ec_point_from_compressed::kRows; }
std::span<const Row> EcPointFromUncompressedError::table() noexcept { return ec_point_from_uncompressed::kRows; }
std::span<const Row> EcPointFromDerError::table() noexcept { return ec_point_from_der::kRows; }
std::span<const Row> EcPointToDerError::table() noexcept { return ec_point_to_der::kRows; }
std::span<const Row> EcPointEncodeError::table() noexcept { return ec_point_encode::kRows; }
std::span<const Row> Asn1OctetStringFromBytesError::table() noexcept { return asn1_octet_string_from_bytes::kRows; }
std::span<const Row> EcPointOctetStringError::table() noexcept { return ec_point_octet_string::kRows; }
std::span<const Row> Asn1OctetStringDecodeError::table() noexcept { return asn1_octet_string_decode::kRows; }
std::span<const Row> EcPublicKeyFromPointError::table() noexcept { return ec_public_key_from_point::kRows; }
std::span<const Row> EcPublicKeyVerifyError::table() noexcept { return ec_public_key_verify::kRows; }
std::span<const Row> EcPrivateKeyImportError::table() noexcept { return ec_private_key_import::kRows; }
std::span<const Row> EcPrimeError::table() noexcept { return ec_prime::kRows; }
std::span<const Row> EcAffineCoordinatesError::table() noexcept { return ec_affine_coordinates::kRows; }
std::span<const Row> EcPointDecodeError::table() noexcept { return ec_point_decode::kRows; }
std::span<const Row> EcParamToNidError::table() noexcept { return ec_param_to_nid::kRows; }
std::span<const Row> CurveIdError::table() noexcept { return curve_id::kRows; }
std::span<const Row> EcParamsAttributeError::table() noexcept { return ec_params_attribute::kRows; }
std::span<const Row> EcdsaSignatureDerError::table() noexcept { return ecdsa_signature_der::kRows; }
std::span<const Row> ReadBioError::table() noexcept { return read_bio::kRows; }
std::span<const Row> PkeyDerEncodeError::table() noexcept { return pkey_der_encode::kRows; }
std::span<const Row> PkeyEncodeError::table() noexcept { return pkey_encode::kRows; }
std::span<const Row> RsaPrivateKeyDerError::table() noexcept { return rsa_private_key_der::kRows; }
std::span<const Row> EcPrivateKeyDerError::table() noexcept { return ec_private_key_der::kRows; }
std::span<const Row> Ed25519KeyError::table() noexcept { return ed25519_key::kRows; }
std::span<const Row> SetDigestValueError::table() noexcept { return set_digest_value::kRows; }
std::span<const Row> X509AlgorithmError::table() noexcept { return x509_algorithm::kRows; }
// The DigestInfo error of the RSA PKCS#1 signing relies on these rows for its answers, so changing
// Yes or No there alters how that signing treats a failure as well.
std::span<const Row> X509SignatureError::table() noexcept { return x509_signature::kRows; }

}  // namespace velmora::encoding
