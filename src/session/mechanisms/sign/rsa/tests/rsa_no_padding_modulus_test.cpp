// The failures of reading a key's modulus for raw RSA: a key, login, device or session
// failure keeps its kind, anything else becomes a message (which the operations then report
// as Provider(FunctionFailed) after an ERROR line with its text).

#include "session/mechanisms/sign/rsa/rsa_no_padding_modulus.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_payload.hpp"
#include "session/records/key_operation_errors.hpp"
#include "support/error_shape.hpp"

namespace velmora::session {
namespace rsa_no_padding_modulus_test {

using session::GetAttributesUtilError;
using session::GetAttributesUtilErrorKind;

// The template list decides which payload types are told apart by kind. An error holding none of
// the four is expected to read as its own variant name, which is how the rows with "Message"
// match.
std::string shape_of(const RsaNoPaddingModulusError& e) {
    return test_support::error_shape<core::DeviceError, core::KeyUsageError, core::AuthenticationError,
                                     core::SessionError>(e);
}

// Wraps the failure one level deep, as GetObjectAttributes. The conversion therefore has to look
// inside the wrapper to find the kind the rows expect.
GetAttributesUtilError read_failed(GetAttributesError error) {
    return GetAttributesUtilError(GetAttributesUtilErrorKind::GetObjectAttributes, core::payload(std::move(error)));
}

// Puts a typed error in as the single field of the payload, so that the Device, KeyUsage and
// Session rows have an inner kind to pass on.
template <class Block>
GetAttributesError carrying(GetAttributesErrorKind kind, Block block) {
    return GetAttributesError(kind, {core::Field::value(std::move(block))});
}

TEST(RawRsaModulusRead, FailuresKeepTheirKindOrBecomeAMessage) {
    struct Row {
        std::string name;
        GetAttributesUtilError error;
        std::string shape;
    };
    // The first three rows have no inner error, so the kind itself is translated: InvalidObject
    // becomes KeyHandleInvalid. The next three must hand on what they carry, so Throttled stays
    // Throttled. The last two fit no category.
    const std::vector<Row> rows = {
        {"InvalidObject", read_failed(GetAttributesError(GetAttributesErrorKind::InvalidObject)),
         "KeyUsage/KeyHandleInvalid"},
        {"UserNotLoggedIn", read_failed(GetAttributesError(GetAttributesErrorKind::UserNotLoggedIn)),
         "Authentication/UserNotLoggedIn"},
        {"Disconnected", read_failed(GetAttributesError(GetAttributesErrorKind::Disconnected)), "Device/Disconnected"},
        {"Device", read_failed(carrying(GetAttributesErrorKind::Device, core::DeviceError(core::DeviceErrorKind::Throttled))),
         "Device/Throttled"},
        {"KeyUsage",
         read_failed(carrying(GetAttributesErrorKind::KeyUsage, core::KeyUsageError(core::KeyUsageErrorKind::KeyNotSynchronized))),
         "KeyUsage/KeyNotSynchronized"},
        {"Session",
         read_failed(carrying(GetAttributesErrorKind::Session, core::SessionError(core::SessionErrorKind::SessionClosed))),
         "Session/SessionClosed"},
        {"Unexpected",
         read_failed(GetAttributesError(GetAttributesErrorKind::UnexpectedError, {core::Field::text("odd answer")})),
         "Message"},
        {"CountOfAnswers", GetAttributesUtilError(GetAttributesUtilErrorKind::UnexpectedNumberOfResponse, core::payload(1U, 0U)),
         "Message"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto converted = rsa_no_padding_modulus_error(row.error);
        EXPECT_EQ(shape_of(converted), row.shape);
        // A message has no kind left to inspect, so its text must equal the display of the whole
        // source error, wrapper included.
        if (row.shape == "Message") {
            EXPECT_EQ(converted.display(), row.error.display());
        }
    }
}

}  // namespace rsa_no_padding_modulus_test
}  // namespace velmora::session
