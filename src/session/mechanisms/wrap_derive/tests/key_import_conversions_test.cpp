// How an import reads the failures below it: which are the caller's template, which the
// device's or the login's, which stay ours, and which are logged on the way.

#include "session/mechanisms/wrap_derive/key_import_conversions.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/records/key_operation_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace key_import_conversions_test {

using Fw = core::FirmwareErrorKind;

// Reduces an error to its group and kind, such as "Attribute/InvalidTemplate", so one string
// comparison checks both who is held responsible and for what. The types listed are the groups
// that the tables below expect.
std::string import_conv_shape(const KeyCreationError& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::DeviceError,
                                     core::AuthenticationError>(e);
}

// Keeps the messages logged at error level, in order, so lines at other levels don't affect the
// counts below.
std::vector<std::string> import_conv_errors(const test_support::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.level == spdlog::level::err) out.push_back(r.message);
    }
    return out;
}

TEST(KeyImportConversions, FirmwareAnswersOfTheImportAndOfTheKeyDataEncryption) {
    // Each row sends one firmware kind through both conversions. Answers about sizes, attributes
    // or the template point to the caller's template during the import, but become a provider
    // InternalError when they come from encrypting the key data. KeySize, for example, gives
    // Attribute/InvalidAttributeValue on the first path and Provider/InternalError on the second.
    // Login, device and throttling answers read the same on both.
    const struct {
        Fw kind;
        std::string import_shape;
        std::string key_data_shape;
    } rows[] = {
        {Fw::FunctionFailed, "Provider/FunctionFailed", "Provider/FunctionFailed"},
        {Fw::DeviceFailure, "Device/DeviceError", "Device/DeviceError"},
        {Fw::UserNotLoggedIn, "Authentication/UserNotLoggedIn", "Authentication/UserNotLoggedIn"},
        {Fw::KeySize, "Attribute/InvalidAttributeValue", "Provider/InternalError"},
        {Fw::AttributeValueInvalid, "Attribute/InvalidAttributeValue", "Provider/InternalError"},
        {Fw::AttributeTypeInvalid, "Attribute/InvalidAttribute", "Provider/InternalError"},
        {Fw::AttributeReadOnly, "Attribute/AttributeReadOnly", "Provider/InternalError"},
        {Fw::TemplateInconsistent, "Attribute/InvalidTemplate", "Provider/InternalError"},
        {Fw::Throttled, "Device/Throttled", "Device/Throttled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(core::FirmwareError(row.kind).debug());
        const core::FirmwareError firmware(row.kind);
        {
            // Each conversion gets its own block and capture, so a line from the import can't be
            // counted against the key data encryption.
            test_support::LogCapture log;
            // The firmware error travels as a boxed field of the response error, and the
            // conversion has to open that box to find the kind.
            const auto converted = import_error_from_response_error(codec::ImportEncryptedKeyResponseError(
                codec::ImportEncryptedKeyResponseErrorKind::FirmwareError, {core::Field::value(core::InnerErrorBox(firmware))}));
            EXPECT_EQ(import_conv_shape(converted), row.import_shape);
            // One line with the firmware's own text is expected for each kind, including those
            // that become provider or device errors.
            EXPECT_EQ(import_conv_errors(log), std::vector<std::string>{firmware.display()}) << "always logged first";
        }
        {
            test_support::LogCapture log;
            const auto converted = import_error_from_key_data_encryption_response_error(codec::KeyDataEncryptionResponseError(
                codec::KeyDataEncryptionResponseErrorKind::FirmwareError, {core::Field::value(core::InnerErrorBox(firmware))}));
            EXPECT_EQ(import_conv_shape(converted), row.key_data_shape);
            EXPECT_TRUE(import_conv_errors(log).empty()) << "never logged";
        }
    }
}

TEST(KeyImportConversions, CodecRefusalsOfTheTemplate) {
    using K = codec::ImportPublicKeyRequestErrorKind;
    const auto label = core::Attribute::of<core::AttributeTag::Label>("x");
    // The line column has three meanings: nullopt expects no error line, an empty string expects
    // one line with any text, and other text must begin the single line.
    const struct {
        const char* name;
        codec::ImportPublicKeyRequestError error;
        std::string shape;
        std::optional<std::string> line;
    } rows[] = {
        {"unsupported attribute", codec::ImportPublicKeyRequestError(K::UnsupportedAttribute, {core::Field::attribute(label)}),
         "Attribute/InvalidAttribute", "Attribute Label is not supported for import key operation"},
        {"no key type", codec::ImportPublicKeyRequestError(K::KeyTypeNotSpecified), "Attribute/IncompleteTemplate", ""},
        {"key type", codec::ImportPublicKeyRequestError(K::InvalidKeyType), "Attribute/InvalidAttributeValue",
         "Invalid key type specified: "},
        {"data too large", codec::ImportPublicKeyRequestError(K::DataBufferTooLarge), "Internal", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::LogCapture log;
        const auto converted = import_error_from_public_key_import_codec_error(row.error);
        EXPECT_EQ(import_conv_shape(converted), row.shape);
        const auto lines = import_conv_errors(log);
        if (!row.line) {
            // A buffer that is too large is not blamed on the template, so it stays an internal
            // error and leaves no line.
            EXPECT_TRUE(lines.empty());
        } else {
            // This has to be an ASSERT, because front() on an empty vector is undefined.
            ASSERT_EQ(lines.size(), 1U);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It lets the key type line go on with details after "specified: ".
            EXPECT_EQ(lines.front().rfind(*row.line, 0), 0U) << lines.front();
        }
    }
}

TEST(KeyImportConversions, KeyMaterialEncodings) {
    // One capture spans the four conversions below, and the count at the end relies on that.
    test_support::LogCapture log;
    // RSA components that contradict each other can't be pinned on a single attribute, hence the
    // ValueSet kind rather than InvalidAttributeValue.
    EXPECT_EQ(import_conv_shape(import_error_from_rsa_private_key_error(
                  encoding::RsaPrivateKeyDerError(encoding::RsaPrivateKeyDerErrorKind::InconsistentComponents))),
              "Attribute/InvalidAttributeValueSet");
    EXPECT_EQ(import_conv_shape(import_error_from_ec_point_encoding_error(
                  encoding::EcPointEncodeError(encoding::EcPointEncodeErrorKind::Encoding))),
              "Attribute/InvalidAttributeValue");
    // This error and the next have the same type, and the kind decides. A curve with no matching
    // group comes from the caller's template, while failing to create a big number context is the
    // provider's own trouble.
    EXPECT_EQ(import_conv_shape(import_error_from_ec_private_key_error(
                  encoding::EcPrivateKeyImportError(encoding::EcPrivateKeyImportErrorKind::EcCurveToEcGroup))),
              "Attribute/InvalidAttributeValue");
    EXPECT_EQ(import_conv_shape(import_error_from_ec_private_key_error(
                  encoding::EcPrivateKeyImportError(encoding::EcPrivateKeyImportErrorKind::BigNumContextCreation))),
              "Provider/InternalError");
    // Four conversions ran and three lines are expected, so the provider error at the end must not
    // have logged one.
    EXPECT_EQ(import_conv_errors(log).size(), 3U) << "template problems only";
}

}  // namespace key_import_conversions_test
}  // namespace velmora::session
