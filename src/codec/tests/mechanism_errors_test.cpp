#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <system_error>

#include "codec/host_encoding_errors.hpp"
#include "codec/mechanism_errors.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"
#include "core/nid.hpp"
#include "core/io_error.hpp"
#include "core/tests/answer_cases.hpp"
#include "utils/conversion.hpp"

namespace velmora::codec {
namespace mechanism_errors_test {

using namespace velmora::core;

IoError reset() { return IoError(std::make_error_code(std::errc::connection_reset)); }

using core::testing::AnswerCase;

using core::testing::expect_answers;

TEST(MechanismRequestErrors, ReturnCodesPrintAsEightHexDigits) {
    struct Case {
        InnerErrorBox error;
        std::string text;
    };
    const Case cases[] = {
        {CreateRsaPssSignRequestError(CreateRsaPssSignRequestErrorKind::FfiUnhandledRc, payload(std::uint32_t{31})),
         "Unhandled return code received from ark1_api. Code: 0000001F."},
        {CreateWrapKeyRequestError(CreateWrapKeyRequestErrorKind::FfiUnhandledRc, payload(std::uint32_t{0x80000001})),
         "Unhandled return code received from ark1_api. Code: 80000001."},
        {CreateGetAttributeRequestError(CreateGetAttributeRequestErrorKind::FfiUnhandledRc,
                                        payload(std::uint32_t{0x4000021C})),
         "Unhandled return code received from ark1_api. Code: 4000021C."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text);
}

TEST(MechanismRequestErrors, EdgeTextsKeepTheSystemsWording) {
    for (std::uint64_t length : {0ull, 4096ull, 18446744073709551615ull}) {
        EXPECT_EQ(CreateRsaPkcsVerifyRequestError(CreateRsaPkcsVerifyRequestErrorKind::PlaintextLengthTooLarge,
                                                  payload(length))
                      .display(),
                  "UX000: Plaintext length is too large (0).");
    }
    EXPECT_EQ(CreateRsaPkcsSignRequestError(CreateRsaPkcsSignRequestErrorKind::ModulusSizeTooLarge,
                                            payload(std::uint64_t{4096}))
                  .display(),
              "Modulus provided 4096 is too larger for Rsa Pkcs sign request.");
    EXPECT_EQ(CreateExtractMaskedObjectRequestError(CreateExtractMaskedObjectRequestErrorKind::InvalidObjectDataSize,
                                                    payload(9000u, 16u, 8192u))
                  .display(),
              "Object Data Len 9000 not in range 16-8192");

    // Two variants, one text: only the debug form tells them apart.
    const IoError inner(IoErrorKind::Other, "asn1 failure");
    const X509AlgorithmError set(X509AlgorithmErrorKind::SetObjectAndType,
                                 payload(OpensslErrorStack{{"asn1 failure"}}));
    const X509AlgorithmError internal(X509AlgorithmErrorKind::InternalError, payload(inner));
    EXPECT_EQ(set.display(), internal.display());
    EXPECT_NE(set.debug(), internal.debug());
    const EcPointToDerError octet(EcPointToDerErrorKind::OctetStringCreationFailed, payload(inner));
    const EcPointToDerError der(EcPointToDerErrorKind::DerEncodingFailed, payload(inner));
    EXPECT_EQ(octet.display(), der.display());
    EXPECT_EQ(octet.display(), "EcPoint DER encoding failed. Reason: asn1 failure");
}

TEST(MechanismRequestErrors, WrappedErrorIsTheSourceAndItsTextIsEmbedded) {
    const IoError wrapper(IoErrorKind::Other, "payload too long");
    const CreateEcdsaSignRequestError error(CreateEcdsaSignRequestErrorKind::Internal, payload(cause(wrapper)));
    EXPECT_EQ(error.display(), "ECDSA sign request creation failed with payload too long");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->display(), "payload too long");
}

TEST(MechanismRequestErrors, AnswersPerRow) {
    const FirmwareError throttled(FirmwareErrorKind::Throttled);
    const AnswerCase cases[] = {
        {"pss verify: internal",
         CreateRsaPssVerifyRequestError(CreateRsaPssVerifyRequestErrorKind::Internal, payload(reset())), true, true},
        {"pss verify: unhandled code",
         CreateRsaPssVerifyRequestError(CreateRsaPssVerifyRequestErrorKind::FfiUnhandledRc, payload(1u)), true, false},
        {"pss verify: salt too large",
         CreateRsaPssVerifyRequestError(CreateRsaPssVerifyRequestErrorKind::SaltLengthTooLarge, payload(1u)), false,
         false},
        {"get attribute request: unsupported attribute",
         CreateGetAttributeRequestError(CreateGetAttributeRequestErrorKind::UnsupportedAttribute,
                                        payload(Attribute::of<AttributeTag::Label>("x"))),
         false, false},
        {"get attribute request: cast failed",
         CreateGetAttributeRequestError(CreateGetAttributeRequestErrorKind::TypeCastFailed), true, false},
        {"hmac: unsupported algorithm",
         CreateHmacRequestError(CreateHmacRequestErrorKind::UnsupportedAlgorithm, payload("md5")), false, false},
        {"hmac: buffer too large", CreateHmacRequestError(CreateHmacRequestErrorKind::DataBufferTooLarge), true, true},
        {"hmac: unhandled code", CreateHmacRequestError(CreateHmacRequestErrorKind::FfiUnhandledRc, payload(1u)), true,
         false},
        {"ml-dsa sign request: key type",
         CreateMldsaSignRequestError(CreateMldsaSignRequestErrorKind::KeyTypeConversion), true, false},
        {"ml-dsa sign request: reset below",
         CreateMldsaSignRequestError(CreateMldsaSignRequestErrorKind::Internal, payload(reset())), false, true},
        {"probe: plain success", EcVerifyInitResponseError(EcVerifyInitResponseErrorKind::UnexpectedVerifySuccess),
         true, false},
        {"probe: firmware answer",
         EcVerifyInitResponseError(EcVerifyInitResponseErrorKind::FirmwareError, payload(throttled)),
         throttled.should_track_error_metric(), throttled.is_retryable()},
    };
    expect_answers(cases);
}

TEST(HostEncodingErrors, AnswersFollowTheNestedEncodingErrors) {
    const auto slice = utils::ConversionError::empty_slice();
    const auto bio_length = ReadBioError(ReadBioErrorKind::InvalidDataLength, payload(std::uint64_t{5}));
    const auto bio_slice = ReadBioError(ReadBioErrorKind::SliceExtractionError, payload(slice));
    const AnswerCase cases[] = {
        {"pkey: unreadable length", PkeyEncodeError(PkeyEncodeErrorKind::ReadBioError, payload(bio_length)), true,
         true},
        {"pkey: slice extraction", PkeyEncodeError(PkeyEncodeErrorKind::ReadBioError, payload(bio_slice)), false,
         false},
        {"pkey: null key", PkeyEncodeError(PkeyEncodeErrorKind::NullPKeyPointer), false, false},
        {"rsa der: memory buffer",
         RsaPrivateKeyDerError(RsaPrivateKeyDerErrorKind::Encoding,
                               payload(PkeyDerEncodeError(PkeyDerEncodeErrorKind::MemBioInit, payload(reset())))),
         true, true},
        {"ec der: unreadable length two levels down",
         EcPrivateKeyDerError(EcPrivateKeyDerErrorKind::Encoding,
                              payload(PkeyDerEncodeError(PkeyDerEncodeErrorKind::ReadBioError, payload(bio_length)))),
         true, true},
        {"ec der: null key",
         EcPrivateKeyDerError(EcPrivateKeyDerErrorKind::Encoding,
                              payload(PkeyDerEncodeError(PkeyDerEncodeErrorKind::NullPKeyPointer))),
         false, false},
        {"octet string: buffer too large",
         EcPointOctetStringError(
             EcPointOctetStringErrorKind::Asn1OctetStringCreation,
             payload(Asn1OctetStringFromBytesError(Asn1OctetStringFromBytesErrorKind::BufferTooLarge, payload(1u)))),
         true, false},
        {"octet string: der to object",
         EcPointOctetStringError(EcPointOctetStringErrorKind::Asn1OctetStringCreation,
                                 payload(Asn1OctetStringFromBytesError(Asn1OctetStringFromBytesErrorKind::DerToObject,
                                                                       payload(OpensslErrorStack{})))),
         false, false},
        {"ecdsa r", EcdsaSignatureDerError(EcdsaSignatureDerErrorKind::RToBigNumber, payload(OpensslErrorStack{})),
         true, false},
        {"ecdsa s", EcdsaSignatureDerError(EcdsaSignatureDerErrorKind::SToBigNumber, payload(OpensslErrorStack{})),
         false, false},
        {"public key creation",
         EcPublicKeyFromPointError(EcPublicKeyFromPointErrorKind::EcPublicKeyCreation, payload(OpensslErrorStack{})),
         false, false},
        {"ed25519 validation below", Ed25519KeyError(Ed25519KeyErrorKind::KeyValidationFailed, payload(reset())), false,
         true},
        {"decode with no data",
         Asn1OctetStringDecodeError(Asn1OctetStringDecodeErrorKind::NoDataPresentInEncodedAsn1OctetString), true,
         false},
    };
    expect_answers(cases);
}

TEST(HostEncodingErrors, NidsAndOpensslStacksInTexts) {
    const Nid prime256v1{415};
    EXPECT_EQ(EcGroupFromNidError(EcGroupFromNidErrorKind::InvalidNid,
                                  payload(prime256v1, OpensslErrorStack{{"error:10000080:unknown group"}}))
                  .display(),
              "Failed to create EcGroup from provided Nid: Nid(0x19F). Reason: error:10000080:unknown group");
    EXPECT_EQ(CurveIdError(CurveIdErrorKind::NidInvalid, payload(prime256v1)).display(),
              "Nid 415 could not be converted to CurveId.");
    EXPECT_EQ(
        RsaPrivateKeyDerError(RsaPrivateKeyDerErrorKind::RsaPrivateKeyCreation, payload(OpensslErrorStack{})).display(),
        "Failed to create RSA private key object for DER encoding: OpenSSL error");
    EXPECT_EQ(EcdsaSignatureDerError(EcdsaSignatureDerErrorKind::RToBigNumber, payload(OpensslErrorStack{{"a", "b"}}))
                  .display(),
              "Failed to convert padded `r` to big number. Error: a, b.");
}

}  // namespace mechanism_errors_test
}  // namespace velmora::codec
