// How an SP 800-108 derivation reads its request builder's refusals and the HSM's answers.

#include "session/mechanisms/wrap_derive/sp800_108_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace sp800_108_conversions_test {

// Reduces a derive error to its outer kind and, for the payload types listed here, the kind held
// inside, as in Device/Throttled. An error that carries none of these payloads shows its outer
// kind alone, as InvalidSp800_108Data does. The comparison therefore covers the classification and
// leaves the texts to the log checks.
std::string sp800_108_conv_shape(const Sp800108DeriveError& e) {
    return test_support::error_shape<core::AttributeTemplateError, core::ProviderError, core::DeviceError,
                                     core::AuthenticationError, core::KeyUsageError>(e);
}

// Counts the records at error level only, so a line logged at another level neither satisfies nor
// breaks a row.
std::size_t sp800_108_conv_errors(const test_support::LogCapture& log) {
    std::size_t n = 0;
    for (const auto& r : log.records()) n += r.level == spdlog::level::err ? 1 : 0;
    return n;
}

// Each firmware kind is converted on its own and must give its shape and exactly one error line.
// Three kinds, InvalidObject, InvalidKey and KeyNotFound, fold into the same KeyHandleInvalid.
TEST(Sp800108Conversions, FirmwareAnswers) {
    using Fw = core::FirmwareErrorKind;
    const struct {
        Fw kind;
        std::string shape;
        // True in every row, throttling included: this conversion has no silent answer among the
        // kinds listed.
        bool logged;
    } rows[] = {
        {Fw::FunctionFailed, "Provider/FunctionFailed", true},
        {Fw::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted", true},
        {Fw::DeviceFailure, "Device/DeviceError", true},
        {Fw::UserNotLoggedIn, "Authentication/UserNotLoggedIn", true},
        {Fw::InvalidObject, "KeyUsage/KeyHandleInvalid", true},
        {Fw::InvalidKey, "KeyUsage/KeyHandleInvalid", true},
        {Fw::KeyNotFound, "KeyUsage/KeyHandleInvalid", true},
        {Fw::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent", true},
        {Fw::AttributeValueInvalid, "Attribute/InvalidAttributeValue", true},
        {Fw::AttributeTypeInvalid, "Attribute/InvalidAttribute", true},
        {Fw::AttributeReadOnly, "Attribute/AttributeReadOnly", true},
        {Fw::TemplateInconsistent, "Attribute/InvalidTemplate", true},
        {Fw::Throttled, "Device/Throttled", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(core::FirmwareError(row.kind).debug());
        // A fresh capture for each row, made before the conversion runs, keeps earlier rows' lines
        // out of the count.
        test_support::LogCapture log;
        EXPECT_EQ(sp800_108_conv_shape(sp800_108_error_from_firmware_error(core::FirmwareError(row.kind))), row.shape);
        EXPECT_EQ(sp800_108_conv_errors(log), row.logged ? 1U : 0U);
    }
}

TEST(Sp800108Conversions, RequestRefusals) {
    using K = codec::Sp800108DeriveRequestErrorKind;
    // The value "x" must not matter: the expected line names the attribute by its tag, Label, and
    // nothing else.
    const auto label = core::Attribute::of<core::AttributeTag::Label>("x");
    const struct {
        const char* name;
        codec::Sp800108DeriveRequestError error;
        std::string shape;
        // Empty when the refusal must leave no error line; otherwise the full text of the single
        // line.
        std::string line;
    } rows[] = {
        {"unsupported attribute", codec::Sp800108DeriveRequestError(K::UnsupportedAttribute, {core::Field::attribute(label)}),
         "Attribute/InvalidAttribute", "Attribute Label is not supported for SP800-108 key derivation"},
        {"refused parameters", codec::Sp800108DeriveRequestError(K::InvalidSp800_108Data, {core::Field::number(3)}),
         "InvalidSp800_108Data", ""},
        {"codec limit", codec::Sp800108DeriveRequestError(K::FfiUnhandledRc, {core::Field::number(9)}), "Internal", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::LogCapture log;
        EXPECT_EQ(sp800_108_conv_shape(sp800_108_error_from_request_error(row.error)), row.shape);
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
            if (r.level == spdlog::level::err) lines.push_back(r.message);
        }
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Comparing the whole list also fails on a second error line, not just on a wrong
            // text.
            EXPECT_EQ(lines, std::vector<std::string>{row.line});
        }
    }
}

}  // namespace sp800_108_conversions_test
}  // namespace velmora::session
