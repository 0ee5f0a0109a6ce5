// The shared frame of the raw RSA operations: pieces against the maximum length (a refusal
// spoils the operation for good), the data and caller's modulus against the key's modulus,
// the HSM's output against the modulus length, and the error conversions of the family.

#include "session/mechanisms/sign/rsa/rsa_no_padding_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace rsa_no_padding_frame_test {

using boost::asio::awaitable;
using test_support::LogCapture;
using test_support::run_sync;

// Reduces an error to text such as "Data/DataLenRange", so that different error classes can be
// held against the same expected string. The types listed are the payloads it can name; an error
// that holds only a message shows as "Message".
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::SessionError>(e);
}

// Keeps the messages of error level in the order they were logged and drops the rest, so trace
// lines don't disturb the comparisons and an empty result means no error was logged.
std::vector<std::string> error_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.level == spdlog::level::err) out.push_back(r.message);
    }
    return out;
}

// ---------------------------------------------------------------- pieces and the final input
struct PiecesCase {
    std::string name;
    // The limit for the sum of all pieces, handed to each append; a single piece is not measured
    // on its own.
    std::size_t maximum;
    // Sizes only; run_pieces fills the pieces with one fixed byte, since the content plays no
    // part.
    std::vector<std::size_t> pieces;
    std::vector<std::string> answers;  // per piece: "ok" or the error's shape
    std::string final_input;           // "ok:<length>" or the error's shape
    std::size_t held_after;            // what the length calculator sees before the final step
    // Error lines of the whole run, so a refusal that logged again on a later piece would break
    // the match.
    std::vector<std::string> logged;
};

// Carries what the coroutine saw back to the test body, where it is compared.
struct PiecesRun {
    std::vector<std::string> answers;
    std::size_t held_after = 0;
    std::string final_input;
    // The buffer's length after the final input was asked for; 0 if it was handed out.
    std::size_t held_at_end = 0;
};

// Feeds one pending record piece by piece and then asks for the final input. It goes on after a
// refusal on purpose: the later answers show whether the refusal lasts. Err appears in no
// parameter, so callers must name it.
template <class Err>
awaitable<PiecesRun> run_pieces(std::size_t maximum, std::vector<std::size_t> pieces) {
    RawRsaPending pending;
    PiecesRun run;
    for (const auto n : pieces) {
        auto answer = co_await raw_rsa_append<Err>(pending, StreamBytes(n, 0x5A), maximum);
        run.answers.push_back(answer ? "ok" : shape_of(answer.error()));
    }
    // Read before the input is taken, because a successful take empties the buffer.
    run.held_after = co_await pending_length(pending.buffer);
    auto input = co_await raw_rsa_take_input<Err>(pending);
    run.final_input = input ? "ok:" + std::to_string(input->size()) : shape_of(input.error());
    run.held_at_end = co_await pending_length(pending.buffer);
    co_return run;
}

class RawRsaPiecesTest : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(RawRsaPiecesTest, AnswersEachPieceAndTheFinalInput) {
    const auto& c = GetParam();
    // Must exist before the run, or the lines logged by the appends would be lost.
    LogCapture log;
    const auto run = run_sync(run_pieces<RawRsaError>(c.maximum, c.pieces));
    EXPECT_EQ(run.answers, c.answers);
    EXPECT_EQ(run.held_after, c.held_after);
    EXPECT_EQ(run.final_input, c.final_input);
    EXPECT_EQ(error_lines(log), c.logged);
    // Taken data leaves the buffer; spoilt data stays where the calculator sees it.
    EXPECT_EQ(run.held_at_end, c.final_input.starts_with("ok") ? 0U : c.held_after);
}

const std::string kLenRange = "Data/DataLenRange";

// In RefusalIsSticky, 200 + 100 = 300 exceeds 256 and the piece is not stored, so 200 bytes stay
// held. The next 10 would make 210 and fit, yet they and even an empty piece are refused, with no
// second log line. FirstPieceTooLong leaves the buffer as empty as NoData does, but its final
// input is refused while NoData gives "ok:0"; the refusal must therefore be remembered apart from
// the held bytes. An empty piece is accepted even at a full limit, since 4 + 0 is still 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, RawRsaPiecesTest,
    ::testing::Values(
        PiecesCase{"NoData", 256, {}, {}, "ok:0", 0, {}},
        PiecesCase{"PiecesUpToTheModulus", 256, {100, 156}, {"ok", "ok"}, "ok:256", 256, {}},
        PiecesCase{"UncheckedCeilingHoldsFiveHundredTwelve", kRawRsaUncheckedMaximumLength, {512}, {"ok"}, "ok:512",
                   512, {}},
        PiecesCase{"OneByteOverTheCeiling",
                   kRawRsaUncheckedMaximumLength,
                   {512, 1},
                   {"ok", kLenRange},
                   kLenRange,
                   512,
                   {"Data length 513 for this operation is larger than expected 512"}},
        // A refusal is final: a piece that would fit afterwards is refused too, and nothing
        // is left to send.
        PiecesCase{"RefusalIsSticky",
                   256,
                   {200, 100, 10, 0},
                   {"ok", kLenRange, kLenRange, kLenRange},
                   kLenRange,
                   200,
                   {"Data length 300 for this operation is larger than expected 256"}},
        PiecesCase{"FirstPieceTooLong",
                   128,
                   {129},
                   {kLenRange},
                   kLenRange,
                   0,
                   {"Data length 129 for this operation is larger than expected 128"}},
        PiecesCase{"EmptyPiecesAreKept", 4, {0, 4, 0}, {"ok", "ok", "ok"}, "ok:4", 4, {}}),
    [](const auto& info) { return info.param.name; });

// Repeats the lasting refusal with two other error types, since the helpers are templates over the
// error.
TEST(RawRsaPiecesKinds, EveryStreamErrorOfTheFamilyRefusesAlike) {
    // 3 bytes exceed the limit of 2 at once; the single byte after them would fit but is refused
    // too.
    const auto sign = run_sync(run_pieces<session::RawRsaSignError>(2, {3, 1}));
    EXPECT_EQ(sign.answers, (std::vector<std::string>{kLenRange, kLenRange}));
    EXPECT_EQ(sign.final_input, kLenRange);
    // Here the first piece fills the limit exactly, and the next byte makes 3.
    const auto verify = run_sync(run_pieces<session::RawRsaPublicDecryptError>(2, {2, 1}));
    EXPECT_EQ(verify.answers, (std::vector<std::string>{"ok", kLenRange}));
    EXPECT_EQ(verify.final_input, kLenRange);
}

// ---------------------------------------------------------------- data and modulus
struct ModulusCase {
    std::string name;
    // Big-endian, like the modulus: the first byte weighs most.
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> modulus;
    // A modulus that can't be used, or doesn't match, gives "Message", while data that is too
    // large gives the length error.
    std::string result;  // "ok" or the error's shape
};

class DataBelowModulusTest : public ::testing::TestWithParam<ModulusCase> {};

TEST_P(DataBelowModulusTest, ComparesAsNumbersAndLengths) {
    const auto& c = GetParam();
    const auto r = check_data_below_modulus(c.data, c.modulus);
    EXPECT_EQ(r ? "ok" : shape_of(r.error()), c.result);
}

// 0xC34F is 49999 and 0xC350 is 50000, so the data must be strictly below the modulus; equality is
// refused. 0xC400 against 0xC3FF is 50176 against 50175, which a comparison of the last bytes
// alone would get wrong. Empty data counts as zero and passes. A modulus that is zero or empty is
// reported as its own fault, not as a data length error.
INSTANTIATE_TEST_SUITE_P(
    Rows, DataBelowModulusTest,
    ::testing::Values(ModulusCase{"OneBelow", {0xC3, 0x4F}, {0xC3, 0x50}, "ok"},
                      ModulusCase{"Equal", {0xC3, 0x50}, {0xC3, 0x50}, kLenRange},
                      ModulusCase{"OneAbove", {0xC3, 0x51}, {0xC3, 0x50}, kLenRange},
                      ModulusCase{"HighByteDecides", {0xC4, 0x00}, {0xC3, 0xFF}, kLenRange},
                      ModulusCase{"Shorter", {0xFF}, {0xC3, 0x50}, "ok"},
                      ModulusCase{"LeadingZerosWithinTheLength", {0x00, 0x01}, {0xC3, 0x50}, "ok"},
                      // Numerically below, yet longer than the modulus: refused.
                      ModulusCase{"LongerWithLeadingZeros", {0x00, 0x00, 0x01}, {0xC3, 0x50}, kLenRange},
                      ModulusCase{"ModulusWithLeadingZero", {0xC3, 0x4F}, {0x00, 0xC3, 0x50}, "ok"},
                      ModulusCase{"NoData", {}, {0xC3, 0x50}, "ok"},
                      ModulusCase{"ZeroModulus", {}, {0x00, 0x00}, "Message"},
                      ModulusCase{"EmptyModulus", {0x01}, {}, "Message"}),
    [](const auto& info) { return info.param.name; });

class CallerModulusTest : public ::testing::TestWithParam<ModulusCase> {};

TEST_P(CallerModulusTest, MustBeTheKeysModulus) {
    const auto& c = GetParam();  // data: the caller's modulus; modulus: the key's
    const auto r = check_caller_modulus(c.data, c.modulus);
    EXPECT_EQ(r ? "ok" : shape_of(r.error()), c.result);
    // A refusal has to bring a text, because the conversion to the operation's error logs it.
    if (!r) {
        EXPECT_FALSE(r.error().display().empty());
    }
}

// The comparison is by value, so 00 C3 50 equals C3 50, while a truncated or absent modulus is a
// mismatch. In KeyModulusZero both sides are the same and it is still refused: equality alone does
// not make a modulus usable.
INSTANTIATE_TEST_SUITE_P(Rows, CallerModulusTest,
                         ::testing::Values(ModulusCase{"Same", {0xC3, 0x50}, {0xC3, 0x50}, "ok"},
                                           ModulusCase{"SameWithLeadingZero", {0x00, 0xC3, 0x50}, {0xC3, 0x50}, "ok"},
                                           ModulusCase{"LastByteDiffers", {0xC3, 0x51}, {0xC3, 0x50}, "Message"},
                                           ModulusCase{"Truncated", {0xC3}, {0xC3, 0x50}, "Message"},
                                           ModulusCase{"NoCallerModulus", {}, {0xC3, 0x50}, "Message"},
                                           ModulusCase{"KeyModulusZero", {0x00}, {0x00}, "Message"}),
                         [](const auto& info) { return info.param.name; });

// 00 00 80 01 has two leading zero bytes, which leaves a length of 2; an empty modulus has length
// 0 and must not be read past its end.
TEST(RawRsaModulusLength, LeadingZeroBytesDoNotCount) {
    const std::vector<std::uint8_t> m = {0x00, 0x00, 0x80, 0x01};
    EXPECT_EQ(modulus_length(m), 2U);
    EXPECT_EQ(modulus_length(std::vector<std::uint8_t>{}), 0U);
}

// ---------------------------------------------------------------- the HSM's output
TEST(RawRsaOutput, LongerThanTheModulusIsRefused) {
    // The modulus length is an upper bound only: exactly 256 bytes pass, and so does the empty
    // output below.
    EXPECT_EQ(raw_rsa_output<RawRsaError>(StreamBytes(256, 1), 256)->size(), 256U);
    EXPECT_EQ(raw_rsa_output<RawRsaError>(StreamBytes(), 256)->size(), 0U);

    const auto longer = raw_rsa_output<RawRsaError>(StreamBytes(257, 1), 256);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(shape_of(longer.error()), "Provider/InternalError");
    EXPECT_EQ(longer.error().display(), "Output of 257 bytes is longer than the modulus length 256.");
    // Output that is too long is counted in the error metric, unlike a plain refusal whose shape
    // is all that is checked here.
    EXPECT_TRUE(longer.error().should_track_error_metric());

    const auto sign = raw_rsa_output<session::RawRsaSignError>(StreamBytes(513, 1), 512);
    ASSERT_FALSE(sign.has_value());
    EXPECT_EQ(shape_of(sign.error()), "Provider/InternalError");
}

// ---------------------------------------------------------------- conversions
TEST(RawRsaModulusConversion, MessageBecomesFunctionFailedAfterItsLine) {
    // One capture spans both conversions, so the second one's line is looked up at the back.
    LogCapture log;
    const auto mismatch = check_caller_modulus(std::vector<std::uint8_t>{0x01}, std::vector<std::uint8_t>{0x02});
    ASSERT_FALSE(mismatch.has_value());
    const auto converted = rsa_no_padding_error_convert<RawRsaError>(mismatch.error());
    EXPECT_EQ(shape_of(converted), "Provider/FunctionFailed");
    // Comparing the whole list shows that the check logs no error itself; the single line comes
    // from the conversion and repeats the mismatch's text.
    EXPECT_EQ(error_lines(log), std::vector<std::string>{mismatch.error().display()});

    // Empty data against a zero modulus: the data can't be at fault, so the message must be about
    // the modulus.
    const auto zero = check_data_below_modulus(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x00});
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(shape_of(rsa_no_padding_error_convert<session::RawRsaSignError>(zero.error())),
              "Provider/FunctionFailed");
    EXPECT_EQ(error_lines(log).back(), "Failed to convert modulus to BIGNUM");
}

TEST(RawRsaModulusConversion, OtherKindsKeepTheirKind) {
    LogCapture log;
    // Paired with the shapes below by position; a row added to one list needs its partner in the
    // other.
    const std::vector<RsaNoPaddingModulusError> errors = {
        core::to_operation_error<RsaNoPaddingModulusError>(core::DataError(core::DataErrorKind::DataLenRange)),
        core::to_operation_error<RsaNoPaddingModulusError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid)),
        core::to_operation_error<RsaNoPaddingModulusError>(
            core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)),
        core::to_operation_error<RsaNoPaddingModulusError>(core::DeviceError(core::DeviceErrorKind::Disconnected)),
        core::to_operation_error<RsaNoPaddingModulusError>(core::SessionError(core::SessionErrorKind::SessionClosed)),
    };
    const std::vector<std::string> shapes = {kLenRange, "KeyUsage/KeyHandleInvalid", "Authentication/UserNotLoggedIn",
                                             "Device/Disconnected", "Session/SessionClosed"};
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(shape_of(rsa_no_padding_error_convert<RawRsaError>(errors[i])), shapes[i]);
        EXPECT_EQ(shape_of(rsa_no_padding_error_convert<session::RawRsaSignError>(errors[i])), shapes[i]);
    }
    // After ten conversions, five errors into two types, no error line may exist: only the message
    // kind is logged on conversion.
    EXPECT_TRUE(error_lines(log).empty());
}

struct FirmwareCase {
    core::FirmwareErrorKind kind;
    std::string shape;
};

TEST(RawRsaFirmwareTable, StreamColumn) {
    using F = core::FirmwareErrorKind;
    // This table differs from the key check's reading of the same statuses. BadArguments becomes
    // ArgumentsBad there but Provider/InternalError here, and InvalidLength, unnamed there, is a
    // data length error here. The last two rows are statuses that have no reading of their own.
    const std::vector<FirmwareCase> rows = {
        {F::FunctionFailed, "Provider/FunctionFailed"},
        {F::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted"},
        {F::DeviceFailure, "Device/DeviceError"},
        {F::InvalidLength, kLenRange},
        {F::UserNotLoggedIn, "Authentication/UserNotLoggedIn"},
        {F::InvalidObject, "KeyUsage/KeyHandleInvalid"},
        {F::InvalidKey, "KeyUsage/KeyHandleInvalid"},
        {F::KeyNotFound, "KeyUsage/KeyHandleInvalid"},
        {F::InvalidKeyLength, "KeyUsage/KeySizeRange"},
        {F::KeySize, "KeyUsage/KeySizeRange"},
        {F::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent"},
        {F::BadArguments, "Provider/InternalError"},
        {F::InvalidSession, "Provider/InternalError"},
    };
    for (const auto& row : rows) {
        // A fresh capture for each row makes front() the line of this row's first conversion and
        // not one left by an earlier row.
        LogCapture log;
        const core::FirmwareError firmware(row.kind);
        const auto error = raw_rsa_error_from_firmware_error<RawRsaError>(firmware);
        EXPECT_EQ(shape_of(error), row.shape) << firmware.display();
        // The same status is converted for the signing error as well, so both types must agree on
        // every row.
        EXPECT_EQ(shape_of(raw_rsa_error_from_firmware_error<session::RawRsaSignError>(firmware)), row.shape);
        EXPECT_EQ(error_lines(log).front(), "Operation failed on the HSM. Error: " + firmware.display());
        // A refusal the table does not name reaches the caller with its own text.
        if (row.shape == "Provider/InternalError") {
            EXPECT_EQ(error.display(), firmware.display());
        }
    }
}

}  // namespace rsa_no_padding_frame_test
}  // namespace velmora::session
