// An unwrap-key command the codec refuses to build, as the unwrap's error: each refusal of
// the codec (made by the codec itself where it can be) lands on its row, with its ERROR line
// or none.

#include "session/mechanisms/wrap_derive/unwrap_request_conversions.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/attribute.hpp"
#include "core/error_payload.hpp"
#include "marshaling/marshaling_error.hpp"
#include "session/mechanisms/wrap_derive/wrap_derive_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {

namespace unwrap_request_conversions_test {

using codec::UnwrapKeyRequestError;
using codec::UnwrapKeyRequestErrorKind;
using T = core::AttributeTag;

// A template for a secret AES key of 32 bytes that the refusal cases start from. InvalidAttribute
// appends one attribute to it, and SubTemplate passes it unchanged beside a nested template, so
// the addition is what the codec is expected to refuse.
std::vector<core::Attribute> aes_key() {
    return {core::Attribute::of<T::ObjectClass>(core::ObjectClass::SecretKey),
            core::Attribute::of<T::KeyType>(core::KeyType::Aes), core::Attribute::of<T::Size>(std::uint64_t{32}),
            core::Attribute::of<T::Token>(false), core::Attribute::of<T::Decrypt>(true)};
}

// The codec's own refusal of an RSA-OAEP unwrap command.
UnwrapKeyRequestError refused(std::vector<core::Attribute> attributes, codec::SubTemplateMap nested = {}) {
    // Runs the real codec, so the error has the payload the codec itself puts in. Only the
    // attributes and the nested templates vary between calls; the other arguments stay fixed.
    auto made = codec::create_rsa_oaep_unwrap_request(1, codec::Bytes(256, 7), 9, core::DigestMechanism::DigestSha256,
                                                      std::move(attributes), std::move(nested), std::nullopt);
    // A non-fatal check, because a function that returns a value cannot use ASSERT. If the codec
    // does accept the command, the test is marked failed and an Internal error is returned
    // instead, since calling error() on a result that holds a value is undefined behaviour.
    EXPECT_FALSE(made.has_value());
    return made ? UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::Internal) : std::move(made.error());
}

// Builds by hand a Template refusal around a marshaling failure, for rows that set the inner error
// directly. The inner kind decides the row: UnsupportedAttribute, the two value errors and
// DataLengthTooLarge all arrive under the same outer kind yet convert differently.
UnwrapKeyRequestError holding(marshaling::MarshalingError inner) {
    return UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::Template, core::payload(std::move(inner)));
}

// Gives the outer kind and, for data, template and provider payloads, the inner kind after a
// slash. The two value errors appear as plain Internal.
std::string shape_of(const UnwrapError& e) {
    return test_support::error_shape<core::DataError, core::AttributeTemplateError, core::ProviderError>(e);
}

// Builds every refusal first, then converts each under its own log capture and checks the shape,
// the error line and, where one is named, the attribute carried in the payload.
TEST(UnwrapRequestConversion, EveryRefusalOnItsRow) {
    using M = marshaling::MarshalingErrorKind;
    // Passed to refused() by value later, so the codec gets its own copy.
    auto unsupported = aes_key();
    unsupported.push_back(core::Attribute::of<T::SignRecover>(true));
    codec::SubTemplateMap nested;
    // The attribute sits only in the nested template while the outer one stays as aes_key() made
    // it, so the refusal has to be reported as a sub-template error and not as InvalidAttribute.
    nested[core::SubTemplateKind::UnwrapTemplate] = {core::Attribute::of<T::VerifyRecover>(true)};
    // 2^32 is 4294967296, one more than the largest 32-bit value, 4294967295, so it is the
    // smallest length or count that cannot be converted. The expected lines spell out this number.
    const std::uint64_t too_big = std::uint64_t{1} << 32;
    struct Row {
        std::string name;
        UnwrapKeyRequestError error;
        std::string shape;
        std::string line;  // the ERROR line, or none
        // Set only in the rows whose error must name one attribute; the others skip that check.
        std::optional<core::AttributeKind> attribute;
    };
    // The rows are complete before the loop opens a capture, so anything logged while the codec
    // refuses a command is not counted against the conversion.
    const std::vector<Row> rows = {
        {"WrappedKeyLength", UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::WrappedKeyLength, core::payload(too_big)),
         "Data/DataLenRange",
         "Length of wrapped key for RSA PKCS OAEP Unwrap is invalid. Reason: Wrapped key length 4294967296 cannot be "
         "converted to U32",
         std::nullopt},
        {"AttributeCount", UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::AttributeCount, core::payload(too_big)),
         "Attribute/InvalidTemplate", "Attribute count 4294967296 cannot be converted to U32", std::nullopt},
        {"TemplateLength", UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::TemplateLength, core::payload(too_big)),
         "Attribute/InvalidTemplate", "Template length 4294967296 cannot be converted to U32", std::nullopt},
        {"InvalidAttribute", refused(unsupported), "Attribute/InvalidAttribute",
         "Invalid attribute for Ark1. Attribute: SignRecover, Error: ", core::AttributeKind::SignRecover},
        {"UnsupportedAttribute", holding(marshaling::MarshalingError::with_text(M::UnsupportedAttribute, "Label")),
         "Attribute/InvalidAttribute", "Unsupported attribute for Ark1. Attribute: Label", core::AttributeKind::Label},
        {"AccessValue", holding(marshaling::MarshalingError(M::InvalidAccessAttributeValue)), "Internal",
         holding(marshaling::MarshalingError(M::InvalidAccessAttributeValue)).display(), std::nullopt},
        {"ShareUserValue", holding(marshaling::MarshalingError(M::InvalidShareUserValue)), "Internal",
         holding(marshaling::MarshalingError(M::InvalidShareUserValue)).display(), std::nullopt},
        {"OtherTemplateFailure", holding(marshaling::MarshalingError(M::DataLengthTooLarge)), "Provider/InternalError", "",
         std::nullopt},
        {"SubTemplate", refused(aes_key(), nested), "Attribute/InvalidSubTemplate",
         "Invalid sub template UnwrapTemplate for Ark1. Error: ", std::nullopt},
        {"Internal",
         UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::Internal,
                               {core::Field::cause(core::InnerErrorBox(marshaling::MarshalingError(M::CApiMallocFailed)))}),
         "Provider/InternalError", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::LogCapture log;
        // The mechanism text reaches only the WrappedKeyLength line among these rows; no other
        // expected line mentions it.
        const auto converted = unwrap_error_from(row.error, "RSA PKCS OAEP");
        EXPECT_EQ(shape_of(converted), row.shape) << converted.display();
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
            if (r.level == spdlog::level::err) lines.push_back(r.message);
        }
        // A row without a line must stay silent at error level. Such rows are the ones that end in
        // Provider/InternalError.
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty());
            // Boxed whole: the source's own text, or its cause's.
            EXPECT_NE(converted.display(), "");
        } else {
            // Fatal on purpose: front() on an empty vector would be undefined behaviour.
            ASSERT_EQ(lines.size(), 1U);
            // rfind with position 0 can match only at the start, so this is a prefix test. Rows
            // ending in "Error: " need it, because the codec's own text follows and is not pinned
            // here.
            EXPECT_EQ(lines.front().rfind(row.line, 0), 0U) << lines.front();
        }
        if (row.attribute) {
            const auto* carried = converted.payload_as<core::AttributeTemplateError>();
            // payload_as gives a pointer, which is null when the payload is not an attribute
            // error, so the test must stop here before reading through it.
            ASSERT_NE(carried, nullptr);
            EXPECT_EQ(carried->attribute(), row.attribute);
        }
    }
}

// Each unwrap names its own mechanism in the length line; the rest of the table is shared.
TEST(UnwrapRequestConversion, LengthLineNamesTheMechanism) {
    // Again one past the 32-bit range, so the length conversion fails for each name.
    const std::uint64_t too_big = std::uint64_t{1} << 32;
    for (const char* mechanism : {"RSA PKCS", "RSA AES", "AES CBC"}) {
        SCOPED_TRACE(mechanism);
        test_support::LogCapture log;
        const auto converted = unwrap_error_from(
            UnwrapKeyRequestError(UnwrapKeyRequestErrorKind::WrappedKeyLength, core::payload(too_big)), mechanism);
        EXPECT_EQ(shape_of(converted), "Data/DataLenRange");
        // Compares the complete log, with the level as a prefix, so exactly one line may appear,
        // at any level. With "AES CBC" it starts "error|Length of wrapped key for AES CBC Unwrap
        // is invalid."
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error|Length of wrapped key for " + std::string(mechanism) +
                                                        " Unwrap is invalid. Reason: Wrapped key length 4294967296 "
                                                        "cannot be converted to U32"});
    }
}

}  // namespace unwrap_request_conversions_test
}  // namespace velmora::session
