// How the ECDH operations read the point multiplication's answers, the ECDH-with-KDF
// request builder's refusals and the HSM's answers.

#include "session/mechanisms/wrap_derive/ecdh_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marshaling/marshaling_error.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace ecdh_conversions_test {

// Reduces an error to "Variant/Kind", such as "Device/Throttled", by looking for one of the listed
// payload types. A row that expects another payload type needs that type added here.
template <class E>
std::string ecdh_conv_shape(const E& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::DeviceError,
                                     core::AuthenticationError, core::KeyUsageError>(e);
}

// Keeps only error-level messages, in the order they were logged, so trace or debug lines do not
// disturb the counts and comparisons below.
std::vector<std::string> ecdh_conv_error_lines(const test_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.level == spdlog::level::err) lines.push_back(r.message);
    }
    return lines;
}

// Covers both kinds of multiplication failure: an answer from the firmware and a payload that
// could not be processed. Listed firmware errors are mapped and logged; the others end as an
// internal error without an error line.
TEST(EcdhConversions, PointMultiplicationAnswers) {
    using Fw = core::FirmwareErrorKind;
    using E = codec::EcPointMultResponseError;
    const struct {
        const char* name;
        E error;
        std::string shape;
        // True expects exactly one error line, false expects none; the text of the line is not
        // compared in this test.
        bool logged;
    } rows[] = {
        {"function failed", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::FunctionFailed))}),
         "Provider/FunctionFailed", true},
        {"device failure", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::DeviceFailure))}),
         "Device/DeviceError", true},
        {"not logged in", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::UserNotLoggedIn))}),
         "Authentication/UserNotLoggedIn", true},
        {"invalid object", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::InvalidObject))}),
         "KeyUsage/KeyHandleInvalid", true},
        {"key not found", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::KeyNotFound))}),
         "KeyUsage/KeyHandleInvalid", true},
        {"key type", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::KeyTypeInconsistent))}),
         "KeyUsage/KeyTypeInconsistent", true},
        // Still busy after the driver's retries: the device's throttling, not an internal error.
        {"throttled", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::Throttled))}),
         "Device/Throttled", true},
        // Not listed for the multiplication: kept inside an internal error.
        {"key not permitted", E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::KeyNotPermitted))}),
         "Provider/InternalError", false},
        {"odd payload", E(E::Kind::PayloadProcessing, {core::Field::text("Expected payload length to be divisible by 2.")}),
         "Provider/InternalError", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Created inside the loop so that lines of an earlier row cannot count towards this one.
        test_support::LogCapture log;
        const auto converted = map_point_multiplication_error(row.error);
        EXPECT_EQ(ecdh_conv_shape(converted), row.shape);
        EXPECT_EQ(ecdh_conv_error_lines(log).size(), row.logged ? 1U : 0U);
    }
    // A throttled answer still counts and may be retried, as the answer itself.
    const auto throttled = map_point_multiplication_error(
        E(E::Kind::Firmware, {core::Field::value(core::FirmwareError(Fw::Throttled))}));
    // Compared with what the firmware error itself answers, not with a fixed value, so the test
    // holds if the policy for throttling changes but fails if the conversion loses it.
    EXPECT_EQ(throttled.should_track_error_metric(), core::FirmwareError(Fw::Throttled).should_track_error_metric());
}

// The list differs from that of the multiplication: KeyNotPermitted has a mapping of its own here,
// KeyFunctionNotPermitted, where the multiplication gives an internal error. Template errors
// appear as well, since this command creates a key from a template.
TEST(EcdhConversions, KdfFirmwareAnswers) {
    using Fw = core::FirmwareErrorKind;
    const struct {
        Fw kind;
        std::string shape;
        // Each row here expects its error line; a firmware error that is not listed would need a
        // row with false.
        bool logged;
    } rows[] = {
        {Fw::FunctionFailed, "Provider/FunctionFailed", true},
        {Fw::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted", true},
        {Fw::DeviceFailure, "Device/DeviceError", true},
        {Fw::UserNotLoggedIn, "Authentication/UserNotLoggedIn", true},
        {Fw::InvalidKey, "KeyUsage/KeyHandleInvalid", true},
        {Fw::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent", true},
        {Fw::AttributeValueInvalid, "Attribute/InvalidAttributeValue", true},
        {Fw::AttributeTypeInvalid, "Attribute/InvalidAttribute", true},
        {Fw::AttributeReadOnly, "Attribute/AttributeReadOnly", true},
        {Fw::TemplateInconsistent, "Attribute/InvalidTemplate", true},
        {Fw::Throttled, "Device/Throttled", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(core::FirmwareError(row.kind).debug());
        test_support::LogCapture log;
        EXPECT_EQ(ecdh_conv_shape(map_ecdh_kdf_firmware_error(core::FirmwareError(row.kind))), row.shape);
        EXPECT_EQ(ecdh_conv_error_lines(log).size(), row.logged ? 1U : 0U);
    }
}

// Checks the refusals that arise while the request is built, with the exact log lines and their
// order: the refusal's own text first, then a more specific line where there is one.
TEST(EcdhConversions, KdfRequestRefusals) {
    using K = codec::KeyDerivationRequestErrorKind;
    using E = codec::KeyDerivationRequestError;
    const auto label = core::Attribute::of<core::AttributeTag::Label>("x");
    // The cause is nested as a field, which lets the test see that its text, "Empty public key",
    // reaches the second log line.
    const E empty_point(K::DeriveSymKeyArgsCreation,
                        {core::Field::value(marshaling::MarshalingError(marshaling::MarshalingErrorKind::EmptyPublicKey))});
    const E unsupported(K::UnsupportedAttribute, {core::Field::attribute(label)});
    // A refusal with a bare number and no nested cause or attribute, so a single log line is
    // expected.
    const E limit(K::FfiUnhandledRc, {core::Field::number(9)});
    const struct {
        const char* name;
        // Points to the named errors above, as the expected lines are made from the same objects;
        // those must outlive the table.
        const E* error;
        std::string shape;
        std::vector<std::string> lines;
    } rows[] = {
        {"empty peer point", &empty_point, "Provider/InternalError",
         {empty_point.display(), "Failed to derive symmetric key args: Empty public key"}},
        {"unsupported attribute", &unsupported, "Attribute/InvalidAttribute",
         {unsupported.display(), "Attribute Label is not supported for ECDH with X9.63 key derivation"}},
        {"codec limit", &limit, "Provider/InternalError", {limit.display()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::LogCapture log;
        const auto converted = map_ecdh_kdf_request_error(*row.error);
        EXPECT_EQ(ecdh_conv_shape(converted), row.shape);
        // Compares whole lines and not just their number, so a changed text, a missing line or a
        // swapped order fails.
        EXPECT_EQ(ecdh_conv_error_lines(log), row.lines);
    }
    // The shape shows only "Attribute/InvalidAttribute", so the attribute inside is checked
    // separately: the Label put into the refusal must still be named in the result.
    const auto attribute = map_ecdh_kdf_request_error(unsupported);
    const auto* tmpl = attribute.payload_as<core::AttributeTemplateError>();
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(tmpl, nullptr);
    EXPECT_EQ(tmpl->debug(), "InvalidAttribute(Label)");
}

// A derivation that starts with a point multiplication has to pass on its errors unchanged in
// kind, text and metric behaviour, although the error type is a different one.
TEST(EcdhConversions, PointMultiplicationErrorsKeepTheirKindInTheDerivation) {
    // The first four rows wrap shared error types; the last is a variant of the ECDH error itself
    // with a boxed firmware error, which takes more than moving a shared payload across.
    const EcdhDeriveError rows[] = {
        core::to_operation_error<EcdhDeriveError>(core::DeviceError(core::DeviceErrorKind::Disconnected)),
        core::to_operation_error<EcdhDeriveError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted)),
        core::to_operation_error<EcdhDeriveError>(core::ProviderError::operation_not_implemented("x")),
        core::to_operation_error<EcdhDeriveError>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)),
        EcdhDeriveError(EcdhDeriveError::Kind::EcPointDerDecoding,
                        {core::Field::value(core::InnerErrorBox(core::FirmwareError(core::FirmwareErrorKind::Throttled)))}),
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.debug());
        const auto carried = ecdh_key_derivation_error_from(row);
        // Each property is compared with the source error, so a new row needs no expected values
        // of its own.
        EXPECT_EQ(carried.name(), row.name());
        EXPECT_EQ(carried.display(), row.display());
        // Guards the metric decision separately, since two errors could agree in name and text and
        // still be counted differently.
        EXPECT_EQ(carried.should_track_error_metric(), row.should_track_error_metric());
    }
}

}  // namespace ecdh_conversions_test
}  // namespace velmora::session
