/*
 * Checks how the codec's command errors describe themselves and how they steer metrics and
 * retries, in both cases through the common base VelmoraInnerError. Each table row builds a
 * concrete error from a kind and a list of fields, and a loop then compares what the virtual calls
 * return with the row. The first test covers the display text and the second the metric and retry
 * answers. The two tests share no state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "codec/command_errors.hpp"
#include "codec/request_errors.hpp"
#include "core/attribute.hpp"
#include "core/error_catalog.hpp"
#include "core/error_payload.hpp"
#include "core/firmware_error.hpp"

namespace velmora::codec {
namespace command_errors_test {

using namespace velmora::core;

TEST(CommandErrorText, CodesLengthsAndPayloadOrder) {
    // Used by the InvalidAttribute row, which passes the cause first and this attribute second
    // while the text prints the attribute first. The order of the fields is therefore part of each
    // kind's contract and can't be read off its message.
    const auto label = Attribute::of<AttributeTag::Label>("k");
    const struct {
        // Rows hold different concrete types behind one base pointer. The pointers are move-only,
        // so the loop has to take a row by reference.
        std::unique_ptr<VelmoraInnerError> error;
        // Number formatting depends on the kind. Unhandled return codes print as eight upper-case
        // hex digits, so 42 becomes 0000002A, while the response code 0x80000001 prints in
        // unsigned decimal as 2147483649. Text fields differ too: one kind puts its text in
        // quotes, another shows it bare as the whole message.
        std::string text;
    } cases[] = {
        {std::make_unique<CreateRsaSignInitRequestError>(CreateRsaSignInitRequestErrorKind::FfiUnhandledRc,
                                                         Fields{Field::number(42)}),
         "Unhandled return code received from ark1_api. Code: 0000002A."},
        {std::make_unique<CreateDeleteObjectRequestError>(CreateDeleteObjectRequestErrorKind::FfiUnhandledRc,
                                                          Fields{Field::number(0x40000206)}),
         "Unhandled return code received from ark1_api. Code: 40000206."},
        {std::make_unique<CreateEcPointMultiplicationRequestError>(
             CreateEcPointMultiplicationRequestErrorKind::FfiUnhandledRc, Fields{Field::number(0xFFFFFFFF)}),
         "Unhandled return code received when creating ec point multiplication request. Error: FFFFFFFF."},
        {std::make_unique<CreateGenerateRandomRequestError>(CreateGenerateRandomRequestErrorKind::FfiUnhandledRc,
                                                            Fields{Field::text("FfiUnhandledRc(7)")}),
         "Unhandled return code received from quenfd_api. Error: \"FfiUnhandledRc(7)\"."},
        {std::make_unique<GetAttributeResponseError>(GetAttributeResponseErrorKind::HsmOperationFailed,
                                                     Fields{Field::number(0x80000001)}),
         "Response header has a non-zero response code of 2147483649."},
        {std::make_unique<KeyDataEncryptionResponseError>(KeyDataEncryptionResponseErrorKind::PayloadMissingResponseHeader,
                                                          Fields{Field::number(10)}),
         "Payload is missing the encrypt response header. Payload length: 10"},
        {std::make_unique<CreateFindObjectsRequestError>(
             CreateFindObjectsRequestErrorKind::InvalidAttribute,
             Fields{Field::cause(FirmwareError(FirmwareErrorKind::AttributeTypeInvalid)), Field::attribute(label)}),
         "Invalid attribute for Ark1. Attribute: Label(\"k\"), Error: Invalid attribute type in the object template."},
        {std::make_unique<RsaOaepEncryptResponseError>(
             RsaOaepEncryptResponseErrorKind::Firmware, Fields{Field::value(FirmwareError(FirmwareErrorKind::KeySize))}),
         "Unexpected result from HSM, Incorrect key length."},
        {std::make_unique<ExportPublicKeyRequestError>(ExportPublicKeyRequestErrorKind::InvalidBufferLength,
                                                       Fields{Field::text("too short")}),
         "too short"},
        {std::make_unique<ExportPublicKeyRequestError>(
             ExportPublicKeyRequestErrorKind::InternalError,
             Fields{Field::cause(ExportPublicKeyRequestError(ExportPublicKeyRequestErrorKind::InvalidBufferLength,
                                                             {Field::text("too short")}))}),
         "Failed to create ExportPublicKey request. Error: too short"},
    };
    // Rows have no name, so the debug form is what identifies the failing one.
    for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.text) << c.error->debug();
}

// Retrying is decided per kind, not per error type: GetAttributeResponseError is retryable for
// HeaderMalformed and final for ResponseLengthMismatch. A wrapped firmware error can decide as
// well, as with the invalid session that is neither counted nor retried.
TEST(CommandErrorAnswers, FirmwareAndBuildingBlocksDecide) {
    const struct {
        const char* what;
        std::unique_ptr<VelmoraInnerError> error;
        // Expected answer of should_track_error_metric().
        bool counts;
        // Expected answer of is_retryable(). The table has no row that is retried without being
        // counted.
        bool transient;
    } cases[] = {
        {"sign response firmware session",
         std::make_unique<EcdsaSignResponseError>(
             EcdsaSignResponseErrorKind::FirmwareError,
             Fields{Field::value(FirmwareError::with_code(FirmwareErrorKind::InvalidSession, 139))}),
         false, false},
        {"import payload missing header",
         std::make_unique<ImportPublicKeyResponseError>(ImportPublicKeyResponseErrorKind::PayloadMissingResponseHeader,
                                                        Fields{Field::number(3)}),
         true, false},
        {"random internal always transient",
         std::make_unique<CreateGenerateRandomRequestError>(
             CreateGenerateRandomRequestErrorKind::Internal, Fields{Field::cause(FirmwareError(FirmwareErrorKind::KeySize))}),
         true, true},
        {"attribute header malformed is worth retrying",
         std::make_unique<GetAttributeResponseError>(GetAttributeResponseErrorKind::HeaderMalformed,
                                                     Fields{Field::text("short")}),
         true, true},
        {"attribute length mismatch is final",
         std::make_unique<GetAttributeResponseError>(GetAttributeResponseErrorKind::ResponseLengthMismatch,
                                                     Fields{Field::number(5), Field::number(0)}),
         true, false},
        {"public key answer malformed counts and is retried",
         std::make_unique<ExportPublicKeyResponseError>(ExportPublicKeyResponseErrorKind::ResponseMalformed,
                                                        Fields{Field::text("IE000: short")}),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error->should_track_error_metric(), c.counts);
        EXPECT_EQ(c.error->is_retryable(), c.transient);
    }
}

}  // namespace command_errors_test
}  // namespace velmora::codec
