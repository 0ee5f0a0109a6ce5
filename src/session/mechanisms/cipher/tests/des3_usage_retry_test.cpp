// One Triple-DES attempt through its key object, with the HSM's sends scripted and the
// repair between two sends counted: what the key-usage tracking changes, how many sends
// an attempt makes at most, and what ends it.

#include "session/mechanisms/cipher/des3_usage_retry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/cipher_commands.hpp"
#include "session/mechanisms/cipher/cipher_errors.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace des3_usage_retry_test {

using test_support::IsError;

using fixtures::ScriptedIo;
using fixtures::SessionFixture;
namespace level = spdlog::level;

// 131077 in decimal, the form in which the log lines below show it.
constexpr std::uint64_t kKey = 0x20005;
// The status that the parser below reads as TooManyRecords, the refusal that makes a tracked key
// be repaired.
constexpr std::uint32_t kTooManyRecords = 153;

const marshaling::Bytes kPayload{1, 2, 3, 4, 5, 6, 7, 8};

// The mode's side as the ECB mechanism supplies it.
Des3ModeOps<EcbError> ecb_ops() {
    Des3ModeOps<EcbError> ops;
    ops.build_encrypt = [](std::uint64_t key, std::uint32_t sh, marshaling::Bytes data,
                           bool key_header) -> std::expected<marshaling::HsmRequest, EcbError> {
        auto r = codec::create_des3_ecb_encrypt_request(key, sh, std::move(data), key_header);
        if (!r) return std::unexpected(core::arguments_bad<EcbError>());
        return std::move(*r);
    };
    // Sorts an answer by its status: 0 yields the payload, kTooManyRecords its own error kind, and
    // anything else FunctionFailed with the status kept as its code. The retry depends on that
    // separate kind.
    ops.parse = [](marshaling::HsmResponse r) -> std::expected<marshaling::Bytes, core::FirmwareError> {
        if (r.header.status == 0) return r.payload;
        if (r.header.status == kTooManyRecords) {
            return std::unexpected(core::FirmwareError::with_code(core::FirmwareErrorKind::TooManyRecords, kTooManyRecords));
        }
        return std::unexpected(core::FirmwareError::with_code(core::FirmwareErrorKind::FunctionFailed, r.header.status));
    };
    // Takes its own copy of `parse`, because `ops` is a local that is gone once this function has
    // returned. Both directions therefore read the status the same way.
    ops.parse_decrypted =
        [parse = ops.parse](marshaling::SecretHsmResponse r) -> std::expected<secret_alloc::SecretVec, core::FirmwareError> {
        auto plain = parse(marshaling::HsmResponse{r.header, marshaling::Bytes(r.payload.as_slice().begin(),
                                                                               r.payload.as_slice().end())});
        if (!plain) return std::unexpected(std::move(plain.error()));
        return secret_alloc::SecretVec::from_vec(std::move(*plain));
    };
    // Gives the mode's reading of a firmware error. TooManyRecords becomes a data error for an
    // exhausted key, while every other kind becomes an internal provider error. The rows with
    // tracking off show this reading directly.
    ops.from_firmware = [](core::FirmwareError e) {
        if (e.kind() == core::FirmwareErrorKind::TooManyRecords) {
            return core::to_operation_error<EcbError>(core::DataError(core::DataErrorKind::KeyExhausted));
        }
        return core::to_operation_error<EcbError>(core::ProviderError::internal(std::move(e)));
    };
    return ops;
}

// The same refusal can arrive in two ways: as the status of an answer that was received, or, in
// the next helper, as a failed send. With tracking off the first ends as a Data error and the
// second as a Provider error; with tracking on both lead to a repair and another send.
ScriptedIo::Step refused_in_answer() { return ScriptedIo::reply(fixtures::answer(kTooManyRecords)); }
ScriptedIo::Step refused_by_server() {
    return ScriptedIo::fail(core::HsmConnectionError::server_response_error(
        core::FirmwareError::with_code(core::FirmwareErrorKind::TooManyRecords, kTooManyRecords)));
}
ScriptedIo::Step accepted() { return ScriptedIo::reply(fixtures::answer(0, kPayload)); }

// The parentheses matter: they ask for n copies of the step, where braces would ask for a list of
// elements.
std::vector<ScriptedIo::Step> times(std::size_t n, const ScriptedIo::Step& step) { return std::vector(n, step); }
// Takes the list by value and extends its own copy, so then(times(49, refused_in_answer()),
// accepted()) is a script of 50 steps.
std::vector<ScriptedIo::Step> then(std::vector<ScriptedIo::Step> steps, const ScriptedIo::Step& last) {
    steps.push_back(last);
    return steps;
}

// Holds one session, one scripted connection and a counted repair. The helpers run a single
// attempt against them, and a test that loops over cases has to reset the script, logs and
// counters itself.
class Des3UsageRetry : public ::testing::Test {
protected:
    Des3UsageRetry() {
        // Tracking needs an entry under the key's handle. Only kKey gets one, which lets the last
        // test use another handle as a key without a tracker.
        fx_.provider->tracked_session_keys().keys[kKey] =
            std::make_shared<provider::TrackedSessionKey>(provider::TrackedSessionKey{core::ProviderSessionId{}});
        session_ = fx_.session();
        io_.driver = scripted_.io();
        // Stands in for the repair between two sends. It does nothing to the key; it only counts
        // the call and succeeds or fails as the test asks.
        io_.mitigate = [this](const BreltonSessionInternal&, const HsmKey&, std::shared_ptr<connection::HsmConnection>)
            -> boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> {
            // Counted before the failure check, so a repair that fails still shows up as one call.
            ++mitigations_;
            if (mitigation_fails_) {
                co_return std::unexpected(core::InnerErrorBox(session::PersistentKeyMitigationError(
                    session::PersistentKeyMitigationErrorKind::HsmConnectionNodeIdUnavailable)));
            }
            co_return std::expected<void, core::InnerErrorBox>{};
        };
    }

    // Takes the handle as a parameter so that a test can pass one that has no tracker.
    Des3Attempt<EcbError> encrypt(std::uint64_t key_handle, bool tracking) {
        const auto key = create_ephemeral_key(key_handle, fx_.member("hsm-a"), std::nullopt);
        return fx_.run(des3_encrypt_with_usage_retry<EcbError>(session_->internal(), key, key_handle, kPayload, tracking,
                                                               ecb_ops(), io_));
    }
    // The plaintext, read in secret memory, copied out to compare.
    Des3Attempt<EcbError> decrypt(bool tracking) {
        const auto key = create_ephemeral_key(kKey, fx_.member("hsm-a"), std::nullopt);
        // Decryption receives a request that is already built, whereas encryption is given the
        // payload and builds its request through build_encrypt. The tracking flag must match the
        // one passed to the attempt below.
        auto request = codec::create_des3_ecb_decrypt_request(kKey, 0x3A, kPayload, tracking);
        auto [result, retry] = fx_.run(des3_decrypt_with_usage_retry<EcbError>(
            session_->internal(), key, kKey, std::move(*request), fx_.member("hsm-a"), tracking, ecb_ops(), io_));
        // The binding above is not const, so the error can be moved out of it. The retry action is
        // passed on unchanged in both cases.
        if (!result) return {std::unexpected(std::move(result.error())), retry};
        return {marshaling::Bytes(result->as_slice().begin(), result->as_slice().end()), retry};
    }

    // Declared first because logs_ refers into it and the session comes from it; members are
    // destroyed in reverse order, so the fixture goes last.
    SessionFixture fx_;
    // The pool fixture captures every record of the test.
    test_support::LogCapture& logs_ = fx_.fx.logs;
    std::shared_ptr<BreltonSession> session_;
    ScriptedIo scripted_;
    Des3Io io_;
    int mitigations_ = 0;
    bool mitigation_fails_ = false;
};

// Runs encryption and decryption through refusals, repairs and the limit of fifty sends. A
// script's last step repeats, so a single refusal can feed all fifty. The exhausted row counts 50
// repairs for 50 sends: the last refusal is followed by a repair too, but by no further send.
TEST_F(Des3UsageRetry, AttemptOutcomes) {
    const std::string exhausted = "Too many operations requested for the current key.";
    const struct {
        const char* name;
        bool decrypt;
        bool tracking;
        std::vector<ScriptedIo::Step> script;
        bool mitigation_fails;
        std::optional<EcbErrorKind> error;  // nullopt: the payload
        std::string error_text;             // empty: not checked
        std::size_t sends;
        int mitigations;
        // False makes no claim about the action; it does not mean that a retry is expected.
        bool no_retry;  // the attempt ends with no retry whatever the send's own action
        std::string trace;
    } cases[] = {
        {"tracking off: a refusal in the answer is the key exhausted", false, false, {refused_in_answer()}, false,
         EcbErrorKind::Data, exhausted, 1, 0, false, ""},
        {"tracking off: a refusing server is a connection error", false, false, {refused_by_server()}, false,
         EcbErrorKind::Provider, "", 1, 0, false, ""},
        {"refused in the answer once, then accepted", false, true, {refused_in_answer(), accepted()}, false,
         std::nullopt, "", 2, 1, false, "Encrypt failed with TooManyRecords. Retry count 0"},
        {"refused by the server once, then accepted", false, true, {refused_by_server(), accepted()}, false,
         std::nullopt, "", 2, 1, false, "Server responded with TooManyRecords. Retrying with counter at 0"},
        {"accepted at the last send", false, true, then(times(49, refused_in_answer()), accepted()), false,
         std::nullopt, "", 50, 49, false, "Encrypt failed with TooManyRecords. Retry count 48"},
        {"always refused: fifty sends, then exhausted", false, true, {refused_in_answer()}, false, EcbErrorKind::Data,
         exhausted, 50, 50, true, "Encrypt failed with TooManyRecords. Retry count 49"},
        {"a failed repair ends the attempt", false, true, {refused_in_answer()}, true, EcbErrorKind::Provider,
         "Node ID is not available from Hsm connection.", 1, 1, true, ""},
        {"decryption recovers from a refusal in its answer", true, true, {refused_in_answer(), accepted()}, false,
         std::nullopt, "", 2, 1, false, "Decrypt failed with TooManyRecords. Retry count 0"},
        {"decryption with tracking off keeps the mode's reading", true, false, {refused_in_answer()}, false,
         EcbErrorKind::Data, exhausted, 1, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so logs, script and repair counter are reset here; otherwise
        // the counts of one row would include those of the row before.
        logs_.clear();
        scripted_.script(c.script);
        mitigations_ = 0;
        mitigation_fails_ = c.mitigation_fails;

        const auto [result, retry] = c.decrypt ? decrypt(c.tracking) : encrypt(kKey, c.tracking);
        if (c.error) {
            // A failed ASSERT leaves the whole test, which keeps result.error() below from being
            // read on a result that holds a value.
            ASSERT_THAT(result, IsError(*c.error));
            if (!c.error_text.empty()) {
                EXPECT_EQ(result.error().display(), c.error_text);
            }
        } else {
            // The text after << is evaluated only when the assertion fails, so error() is not
            // called on a success.
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            EXPECT_EQ(*result, kPayload);
        }
        EXPECT_EQ(scripted_.requests().size(), c.sends);
        EXPECT_EQ(mitigations_, c.mitigations);
        if (c.no_retry) {
            EXPECT_FALSE(retry.has_value());
        }
        // One pause after every repair that succeeded, and one warning.
        const std::size_t resets = c.mitigation_fails ? 0 : static_cast<std::size_t>(c.mitigations);
        // Compares the whole list, so both the number of pauses and the length of each one must
        // match.
        EXPECT_EQ(scripted_.waits(), std::vector<std::chrono::nanoseconds>(resets, kDes3MitigationPause));
        EXPECT_EQ(logs_.count(level::warn, "Key with hsm handle 131077 reached its usage limit; reset "), resets);
        if (resets > 0) {
            // The number in the warning starts at 1, so after 49 repairs "reset 49 of 50" appears
            // once.
            EXPECT_EQ(logs_.count(level::warn, fmt::format("reset {} of 50", resets)), 1U);
        }
        if (!c.trace.empty()) {
            // The traced counter starts at 0: 49 refusals end at "Retry count 48" and fifty at 49.
            // Each value is logged once, even when the refusals go on.
            EXPECT_EQ(logs_.count(level::trace, c.trace), 1U);
        }
    }
    EXPECT_EQ(logs_.count(level::err, "Encryption failed with TooManyRecords for key with hsm handle: 131077."), 0U);
}

// When all sends are refused, the error line names the direction and the handle once for the whole
// attempt, not once per send. The empty retry action keeps an outer loop from starting another
// round.
TEST_F(Des3UsageRetry, ExhaustionIsLoggedWithTheKeyHandle) {
    for (const bool decrypting : {false, true}) {
        SCOPED_TRACE(decrypting ? "decrypt" : "encrypt");
        logs_.clear();
        scripted_.script({refused_in_answer()});
        const auto [result, retry] = decrypting ? decrypt(true) : encrypt(kKey, true);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(retry.has_value());
        EXPECT_EQ(logs_.count(level::err, std::string(decrypting ? "Decryption" : "Encryption") +
                                              " failed with TooManyRecords for key with hsm handle: 131077."),
                  1U);
    }
}

// With tracking on, a handle that has no entry ends the attempt before the connection is used.
TEST_F(Des3UsageRetry, AKeyWithoutTrackerIsRefusedBeforeAnySend) {
    // A send would be accepted, so a missing tracker check would show up as a success with one
    // recorded request.
    scripted_.script({accepted()});
    // 0x20009 is 131081 in decimal, the handle in the log line below.
    const auto [result, retry] = encrypt(0x20009, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "KeyUsage(KeyHandleInvalid)");
    EXPECT_FALSE(retry.has_value());
    EXPECT_TRUE(scripted_.requests().empty());
    EXPECT_EQ(logs_.count(level::err, "Key with hsm-handle 131081 is not available on any HSMs."), 1U);
    EXPECT_EQ(fx_.errors_on("hsm-a"), 0U) << "no metric";
}

}  // namespace des3_usage_retry_test
}  // namespace velmora::session
