// How the HSM's refusals of AES-CTR and AES-GCM commands become the streams' errors: one
// table over the firmware kinds with the four mappings side by side, where they differ
// on purpose (BadArguments, InvalidInputData, the key kinds), and a still throttled
// answer as Device(Throttled) in all four.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/records/aes_stream_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace aes_stream_errors_test {

using core::FirmwareError;
using F = core::FirmwareErrorKind;

// Reduces an error to "Group/Kind" text, such as "Device/Throttled", so that mappings with
// different error types can be compared with plain strings. A kind that the error holds outside
// the listed groups shows without a prefix, such as "ArgumentsBad".
template <class E>
std::string shape(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// Rows are filled by position and the four expectations share one type, so two swapped columns
// would still compile. The order is CTR encrypt, CTR decrypt, GCM encrypt, GCM decrypt.
struct Row {
    F kind;
    std::string ctr_encrypt, ctr_decrypt, gcm_encrypt, gcm_decrypt;
};

// The two shapes of a boxed firmware error: the CTR mappings hold it one level down, inside the
// provider group, while the GCM encrypt and decrypt mappings hold it directly.
constexpr const char* kBoxedCtr = "Provider/InternalError";
constexpr const char* kBoxedGcm = "InternalError";

TEST(AesStreamErrors, FirmwareRefusalsPerMapping) {
    const std::vector<Row> rows = {
        {F::FunctionFailed, "Provider/FunctionFailed", "Provider/FunctionFailed", "Provider/FunctionFailed",
         "Provider/FunctionFailed"},
        {F::DeviceFailure, "Device/DeviceError", "Device/DeviceError", "Device/DeviceError", "Device/DeviceError"},
        {F::Throttled, "Device/Throttled", "Device/Throttled", "Device/Throttled", "Device/Throttled"},
        {F::UserNotLoggedIn, "Authentication/UserNotLoggedIn", "Authentication/UserNotLoggedIn",
         "Authentication/UserNotLoggedIn", "Authentication/UserNotLoggedIn"},
        {F::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent", "KeyUsage/KeyTypeInconsistent",
         "KeyUsage/KeyTypeInconsistent", "KeyUsage/KeyTypeInconsistent"},
        {F::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyFunctionNotPermitted",
         "KeyUsage/KeyFunctionNotPermitted", kBoxedGcm},
        {F::InvalidKey, "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", kBoxedGcm},
        {F::KeyNotFound, "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", kBoxedGcm},
        {F::BadArguments, kBoxedCtr, kBoxedCtr, "ArgumentsBad", "ArgumentsBad"},
        {F::InvalidInputData, kBoxedCtr, "Data/DataInvalid", kBoxedGcm, "Data/DataInvalid"},
        {F::UseDifferentNode, kBoxedCtr, kBoxedCtr, kBoxedGcm, kBoxedGcm},
        {F::HsmResponseProcessing, kBoxedCtr, kBoxedCtr, kBoxedGcm, kBoxedGcm},
    };
    // The order must match the columns of Row, because a mapping and its expectation are paired by
    // index alone.
    const std::vector<std::function<std::string(FirmwareError)>> mappings = {
        [](FirmwareError e) { return shape(aes_ctr_encrypt_error_from_firmware_error(std::move(e))); },
        [](FirmwareError e) { return shape(aes_ctr_decrypt_error_from_firmware_error(std::move(e))); },
        [](FirmwareError e) { return shape(aes_gcm_encrypt_error_from_firmware_error(std::move(e))); },
        [](FirmwareError e) { return shape(aes_gcm_decrypt_error_from_firmware_error(std::move(e))); },
    };
    for (const auto& row : rows) {
        // Must hold at least as many entries as there are mappings, since the loop below indexes
        // it without a bounds check.
        const std::vector<std::string> expected = {row.ctr_encrypt, row.ctr_decrypt, row.gcm_encrypt, row.gcm_decrypt};
        for (std::size_t m = 0; m < mappings.size(); ++m) {
            SCOPED_TRACE(FirmwareError(row.kind).debug() + " in mapping " + std::to_string(m));
            // A fresh capture for each mapping keeps the counts apart; one shared by the row would
            // add up the lines of all four.
            test_support::LogCapture logs;
            EXPECT_EQ(mappings[m](FirmwareError(row.kind)), expected[m]);
            // A named row is logged with the firmware error's text alone; a boxed one is not.
            const bool boxed = expected[m] == kBoxedCtr || expected[m] == kBoxedGcm;
            // For InvalidKey this asks for one error line from the first three mappings and none
            // from GCM decrypt, which boxes it. The comparison with the boxed constants is by
            // text, as the expectation is a std::string.
            EXPECT_EQ(logs.count(spdlog::level::err, FirmwareError(row.kind).display()), boxed ? 0U : 1U);
        }
    }
}

// A boxed refusal keeps the firmware error's own text and metric answer.
TEST(AesStreamErrors, BoxedRefusalsKeepTheFirmwareErrorsAnswers) {
    // UseDifferentNode is boxed by all four mappings, so it exercises both the GCM and the CTR
    // form. The source is passed as a const lvalue and stays intact for the comparisons that
    // follow.
    const FirmwareError source(F::UseDifferentNode);
    const auto gcm = aes_gcm_encrypt_error_from_firmware_error(source);
    EXPECT_EQ(gcm.display(), source.display());
    EXPECT_EQ(gcm.should_track_error_metric(), source.should_track_error_metric());
    // Here the firmware error sits one level deeper, so its text and metric answer must also pass
    // through the provider error.
    const auto ctr = aes_ctr_decrypt_error_from_firmware_error(source);
    EXPECT_EQ(ctr.display(), source.display());
    EXPECT_EQ(ctr.should_track_error_metric(), source.should_track_error_metric());
    // Throttling counts against the connection on every road.
    EXPECT_TRUE(aes_gcm_decrypt_error_from_firmware_error(FirmwareError(F::Throttled)).should_track_error_metric());
}

// Key wrapping has its own mapping. Unlike GCM decrypt it names KeyNotPermitted, InvalidKey and
// KeyNotFound, and unlike both GCM directions it boxes BadArguments, in the provider form that CTR
// uses.
TEST(AesStreamErrors, WrapRefusals) {
    // Several kinds fold into one answer: InvalidObject, InvalidKey and KeyNotFound all become
    // KeyHandleInvalid, so the logged firmware text is what still tells them apart.
    const std::vector<std::pair<F, std::string>> rows = {
        {F::FunctionFailed, "Provider/FunctionFailed"},
        {F::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted"},
        {F::DeviceFailure, "Device/DeviceError"},
        {F::Throttled, "Device/Throttled"},
        {F::UserNotLoggedIn, "Authentication/UserNotLoggedIn"},
        {F::InvalidObject, "KeyUsage/KeyHandleInvalid"},
        {F::InvalidKey, "KeyUsage/KeyHandleInvalid"},
        {F::KeyNotFound, "KeyUsage/KeyHandleInvalid"},
        {F::InvalidKeyLength, "KeyUsage/KeySizeRange"},
        {F::KeySize, "KeyUsage/KeySizeRange"},
        {F::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent"},
        {F::WrappingKeyInconsistent, "KeyUsage/KeyTypeInconsistent"},
        {F::UnextractableKey, "KeyUnextractable"},
        {F::Policy, "MismatchWrapTemplate"},
        {F::WrappingKeyInvalid, "WrappingKeyInvalid"},
        {F::BadArguments, kBoxedCtr},
        {F::HsmResponseProcessing, kBoxedCtr},
    };
    for (const auto& [kind, expected] : rows) {
        SCOPED_TRACE(FirmwareError(kind).debug());
        test_support::LogCapture logs;
        EXPECT_EQ(shape(aes_gcm_wrap_error_from_firmware_error(FirmwareError(kind))), expected);
        // Testing against the provider form suffices because no row here expects the bare
        // "InternalError"; such a row would be asked for a log line.
        EXPECT_EQ(logs.count(spdlog::level::err, FirmwareError(kind).display()), expected == kBoxedCtr ? 0U : 1U);
    }
}

}  // namespace aes_stream_errors_test
}  // namespace velmora::session
