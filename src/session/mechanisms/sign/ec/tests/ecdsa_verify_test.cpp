// The parts of ECDSA verification that need no HSM: the update steps, the length calculators
// and the reading of a failed attribute read.

#include "session/mechanisms/sign/ec/ecdsa_verify.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/operation_error_blocks.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ec_lengths.hpp"
#include "session/records/key_operation_errors.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace ecdsa_verify_test {

using boost::asio::awaitable;
using test_support::LogCapture;
using test_support::run_sync;

// Besides the families a verification can end in, this list has authentication and session errors,
// which the attribute table at the end of the file expects.
template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError, core::DataError,
                                     core::SignatureError, core::AuthenticationError, core::SessionError>(r);
}

// The fill byte marks where bytes came from: parts expected to be refused use 0xEE, so one kept by
// mistake would show up in the buffer comparison.
VerifyMessage data(std::size_t n, std::uint8_t fill = 0xD0) {
    return {VerifyMessage::Kind::Data, StreamBytes(n, fill)};
}
VerifyMessage sig(std::size_t n, std::uint8_t fill) { return {VerifyMessage::Kind::Signature, StreamBytes(n, fill)}; }

// Builds the expected buffer from (count, byte) runs: {{3, 0x01}, {2, 0x02}} becomes 01 01 01 02
// 02. Joining parts in the wrong order therefore fails the comparison, even when the total length
// is right.
StreamBytes bytes_of(std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
    StreamBytes out;
    for (auto [n, fill] : runs) out.insert(out.end(), n, fill);
    return out;
}

// Each message's outcome in order, then what the two buffers hold.
struct Fed {
    std::vector<std::string> outcomes;
    StreamBytes data;
    StreamBytes signature;
};

// Takes the messages by value, so the coroutine owns its copy and moving parts out of it leaves
// the test table intact. Feeding goes on after a refused part, which lets a row show that a later,
// shorter part is still accepted.
awaitable<Fed> feed_without_digest(std::vector<VerifyMessage> messages) {
    auto data_buffer = make_pending_buffer();
    auto signature_buffer = make_pending_buffer();
    Fed fed;
    for (auto& m : messages) {
        fed.outcomes.push_back(shape(co_await ecdsa_verify_no_digest_update(std::move(m), data_buffer, signature_buffer,
                                                                            kEcdsaVerifyMaxInputLength)));
    }
    // The contents are copied out because the buffers are local to this coroutine, while the test
    // compares them after it has finished.
    fed.data = data_buffer->bytes;
    fed.signature = signature_buffer->bytes;
    co_return fed;
}

// The limit applies to the running total, not to a single part: 32 + 32 = 64 is accepted and one
// more byte makes 65. A refused part does not count towards the total, so 32 bytes still fit after
// 65 were turned away. Data and signature parts may be interleaved freely, as each kind is
// appended to its own buffer.
TEST(EcdsaVerifyUpdate, WithoutDigestDataStaysWithinSixtyFourBytesAndSignaturePartsJoin) {
    const std::string too_long = "Data/DataLenRange";
    const struct {
        const char* what;
        std::vector<VerifyMessage> messages;
        std::vector<std::string> outcomes;
        StreamBytes data;
        StreamBytes signature;
        std::vector<std::string> errors;
    } cases[] = {
        {"32 and 32 fill it", {data(32), data(32)}, {"ok", "ok"}, bytes_of({{64, 0xD0}}), {}, {}},
        // A part that would pass the maximum is refused and not kept.
        {"one byte more", {data(32), data(32), data(1, 0xEE)}, {"ok", "ok", too_long}, bytes_of({{64, 0xD0}}), {},
         {"Data length 65 for operation is larger than expected 64"}},
        {"65 at once, then 32", {data(65, 0xEE), data(32)}, {too_long, "ok"}, bytes_of({{32, 0xD0}}), {},
         {"Data length 65 for operation is larger than expected 64"}},
        {"signature before, between and after the data",
         {sig(3, 0x01), data(10), sig(2, 0x02), data(10, 0xD1), sig(1, 0x03)},
         {"ok", "ok", "ok", "ok", "ok"},
         bytes_of({{10, 0xD0}, {10, 0xD1}}),
         bytes_of({{3, 0x01}, {2, 0x02}, {1, 0x03}}),
         {}},
        // No signature on any curve is longer than 141 bytes (DER on P-521): past that, a part
        // is refused and not kept.
        {"signature parts stop at the longest signature", {sig(140, 0x01), sig(1, 0x02), sig(1, 0x03)},
         {"ok", "ok", "Signature/SignatureDataLenRange"}, {}, bytes_of({{140, 0x01}, {1, 0x02}}), {}},
        {"an empty data part", {data(0)}, {"ok"}, {}, {}, {}},
    };
    // Each row gets new buffers and its own log capture, so neither bytes nor messages carry over
    // from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const Fed fed = run_sync(feed_without_digest(c.messages));
        EXPECT_EQ(fed.outcomes, c.outcomes);
        EXPECT_EQ(fed.data, c.data);
        EXPECT_EQ(fed.signature, c.signature);
        // Only error lines are collected, and the list is compared as a whole, so an unexpected
        // extra error fails the row too. The row with the refused signature part expects an empty
        // list: that refusal is returned but not logged as an error.
        std::vector<std::string> errors;
        for (const auto& r : log.records()) {
            if (r.level == spdlog::level::err) errors.push_back(r.message);
        }
        EXPECT_EQ(errors, c.errors);
    }
}

// Looks for one trace line per kind of part. The data line carries the size of the part, here 20,
// while the signature line has none.
TEST(EcdsaVerifyUpdate, TraceLinesOfEachPartKind) {
    LogCapture log;
    (void)run_sync(feed_without_digest({data(20), sig(64, 0x01)}));
    EXPECT_TRUE(log.contains("trace|Updating the data buffer with additional data with size 20"));
    EXPECT_TRUE(log.contains("trace|Updating signature used for ECDSA verification"));
}

// With digest: data parts, an empty one included, go to the digest; signature parts to
// their buffer.
TEST(EcdsaVerifyUpdate, WithDigestDataGoesToTheDigest) {
    // The digest task is spawned on the executor of the running coroutine, so creation, updates
    // and finalizing all happen inside this one coroutine, and only the two byte strings leave it.
    const auto fed = run_sync([]() -> awaitable<std::pair<StreamBytes, StreamBytes>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        auto digest = std::make_shared<DigestStreams>(spawn_digest_task(executor, core::DigestMechanism::DigestSha256));
        auto signature = make_pending_buffer();
        // The data parts are "a", an empty one and "bc", with signature parts in between. The
        // digest must therefore equal that of "abc", which shows that the empty part changes
        // nothing and that no signature byte reaches the digest.
        const std::vector<VerifyMessage> messages = {
            {VerifyMessage::Kind::Data, {'a'}}, sig(2, 0x05), {VerifyMessage::Kind::Data, {}},
            {VerifyMessage::Kind::Data, {'b', 'c'}}, sig(1, 0x06)};
        for (const auto& m : messages) {
            // EXPECT is used here because the ASSERT macros contain a plain return, which a
            // coroutine does not allow.
            auto step = co_await ecdsa_verify_with_digest_update(m, digest, signature);
            EXPECT_TRUE(step.has_value());
        }
        // Finalizing comes after the last part, as the digest has to cover all the data. If it
        // fails, the empty fallback below makes the later comparison fail instead of throwing.
        auto out = co_await finalize_digest(digest);
        EXPECT_TRUE(out.has_value());
        co_return std::pair{out.value_or(StreamBytes{}), signature->bytes};
    }());
    StreamBytes expected(SHA256_DIGEST_LENGTH);
    // An array of characters rather than a string literal, so sizeof gives 3 and no terminating
    // zero is hashed.
    const unsigned char abc[] = {'a', 'b', 'c'};
    SHA256(abc, sizeof abc, expected.data());
    EXPECT_EQ(fed.first, expected);
    EXPECT_EQ(fed.second, bytes_of({{2, 0x05}, {1, 0x06}}));
}

// ---------------------------------------------------------------- calculators
TEST(EcdsaVerifyCalculators, AVerificationHasNoOutputAndTheDigestStaysWithinItsMaximum) {
    // Puts held bytes in the buffer first, since the calculator judges what is already pending
    // together with the new input: 60 + 4 = 64 passes, 60 + 5 = 65 does not.
    const auto without = [](std::size_t held, std::size_t input, bool is_final) {
        auto buffer = make_pending_buffer();
        buffer->bytes.assign(held, 0xAB);
        auto calc = std::make_shared<EcdsaVerifyWithNoDigestExpectedLengthCalculator>(kEcdsaVerifyMaxInputLength, buffer);
        return shape(run_sync(calc->expected_output_length(input, is_final)));
    };
    // This calculator takes neither a maximum nor a buffer, so 100000 bytes of input are accepted.
    const auto with = [](std::size_t input, bool is_final) {
        auto calc = std::make_shared<EcdsaVerifyWithDigestExpectedLengthCalculator>();
        return shape(run_sync(calc->expected_output_length(input, is_final)));
    };
    // The queries are stored as functions so that they run inside the loop, once the log capture
    // exists. In the overflow row a plain sum of 60 and the largest size_t would wrap round to 59
    // and look acceptable, so the addition itself has to be guarded. That row also expects no log
    // line, unlike the ordinary refusal.
    const struct {
        const char* what;
        std::function<std::string()> query;
        std::string outcome;
        std::vector<std::string> lines;
    } cases[] = {
        {"60 held, 4 more", [&] { return without(60, 4, true); }, "ok:0",
         {"trace|Expected verify length: 0, Expected Input Length: 4, is_final: true"}},
        {"60 held, 5 more", [&] { return without(60, 5, false); }, "Data/DataLenRange",
         {"error|Data length 65 for operation is larger than expected 64"}},
        {"the total overflows", [&] { return without(60, std::numeric_limits<std::size_t>::max(), true); },
         "Data/DataLenRange", {}},
        {"with digest, any length", [&] { return with(100000, false); }, "ok:0",
         {"trace|Expected signature length: 0, is_final: false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(c.query(), c.outcome);
        // Compares the complete log, trace lines included, so an added or reworded message fails
        // the row.
        EXPECT_EQ(log.lines(), c.lines);
    }
    // The debug text gives the number of pending bytes, not their contents.
    auto buffer = make_pending_buffer();
    buffer->bytes.assign(3, 0);
    EXPECT_EQ(EcdsaVerifyWithNoDigestExpectedLengthCalculator(64, buffer).debug(),
              "EcdsaVerifyWithNoDigestExpectedLengthCalculator { maximum_input_length: 64, pending_data: 3 bytes }");
    EXPECT_EQ(EcdsaVerifyWithDigestExpectedLengthCalculator().debug(), "EcdsaVerifyWithDigestExpectedLengthCalculator");
}

// ---------------------------------------------------------------- attribute reads
TEST(EcdsaVerifyAttributes, AFailedReadOfAllAttributes) {
    using G = session::GetAttributesError;
    // The rows build the error in three ways: around an inner error, from a bare kind, or from an
    // error of another family. Those from another family keep their family and kind, as
    // Device/Throttled does. An invalid object, in contrast, is reported as an unsupported key
    // type, and an unexpected error becomes a provider internal error.
    const struct {
        const char* what;
        G error;
        std::string outcome;
    } cases[] = {
        {"internal", core::internal_error<G>(core::InnerErrorBox(core::DataError(core::DataErrorKind::DataInvalid))),
         "Provider/InternalError"},
        {"invalid object", G(G::Kind::InvalidObject), "KeyUsage/UnsupportedKeyType"},
        {"nobody logged in", G(G::Kind::UserNotLoggedIn), "Authentication/UserNotLoggedIn"},
        {"disconnected", G(G::Kind::Disconnected), "Device/Disconnected"},
        {"device", core::to_operation_error<G>(core::DeviceError(core::DeviceErrorKind::Throttled)), "Device/Throttled"},
        {"key usage", core::to_operation_error<G>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid)),
         "KeyUsage/KeyHandleInvalid"},
        {"session", core::to_operation_error<G>(core::SessionError(core::SessionErrorKind::SessionClosed)),
         "Session/SessionClosed"},
        {"provider", core::to_operation_error<G>(core::ProviderError(core::ProviderErrorKind::HostMemory)),
         "Provider/HostMemory"},
        {"unexpected", G(G::Kind::UnexpectedError, core::payload(std::string("odd answer"))), "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The conversion yields an error, not a result, and shape takes it directly, so there is
        // no "ok" case here.
        const EcdsaVerifySetupError converted = verify_setup_error_from_get_attributes_error(c.error);
        EXPECT_EQ(shape(converted), c.outcome);
    }
    // The inner error keeps its text; an unexpected failure is boxed whole.
    EXPECT_EQ(verify_setup_error_from_get_attributes_error(cases[0].error).display(),
              core::DataError(core::DataErrorKind::DataInvalid).display());
    // Index 8 is the "unexpected" row and index 0 above is "internal", so inserting or reordering
    // rows means changing these numbers. Both rows have the shape Provider/InternalError, and only
    // their display text tells them apart.
    EXPECT_EQ(verify_setup_error_from_get_attributes_error(cases[8].error).display(), cases[8].error.display());
}

}  // namespace ecdsa_verify_test
}  // namespace velmora::session
