// ECDSA signing over scripted HSM answers: the sign request, the pieces of a digest, the
// stream's single result, the key check at set-up and the quorum approval's fate on every
// road an operation can end by.

#include "session/mechanisms/sign/ec/ecdsa_sign.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/ec/ec_errors.hpp"
#include "session/mechanisms/sign/ec/ecdsa_sign_request.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/tests/quorum_fake.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace ecdsa_sign_test {

using test_support::IsError;

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::answer;
using fixtures::QuorumFake;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using fixtures::sorted_lines;
using test_support::Counter;
using test_support::LogCapture;

// Reduces an error to category and kind, such as "Data/DataLenRange". Different operation error
// types can then be compared as text, and payloads stay out of the comparison.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::MechanismError, core::AuthenticationError>(e);
}

// The sign probe's "result size" answer for a prime length.
marshaling::HsmResponse probe_answer(std::uint16_t prime) {
    // The answer carries twice the prime length as two bytes, high byte first: a prime of 32 gives
    // 64, sent as 00 40.
    const auto twice = static_cast<std::uint16_t>(2 * prime);
    return answer(183, {static_cast<std::uint8_t>(twice >> 8), static_cast<std::uint8_t>(twice & 0xFF)});
}

// A signature answer announcing `prime`, r = 1, 2, .. and s = 101, 102, .., each half
// padded to a multiple of 8.
marshaling::HsmResponse signature_answer(std::uint16_t prime) {
    // Rounds up to the next multiple of 8. Lengths 32 and 48 stay as they are, while 66 would
    // become 72.
    const std::size_t half = (prime + 7) / 8 * 8;
    const auto twice = static_cast<std::uint16_t>(2 * prime);
    StreamBytes payload{static_cast<std::uint8_t>(twice >> 8), static_cast<std::uint8_t>(twice & 0xFF)};
    auto r = bytes(prime, 1);
    auto s = bytes(prime, 101);
    // resize appends zeros, so the padding follows the value. The announced length still comes
    // from the unpadded prime, and this is how a reader knows where each half ends.
    r.resize(half);
    s.resize(half);
    payload.insert(payload.end(), r.begin(), r.end());
    payload.insert(payload.end(), s.begin(), s.end());
    return answer(0, payload);
}

// A curve read answered with the curve's OpenSSL number: the HSMs here check curves.
marshaling::HsmResponse curve_answer(std::string_view nid) {
    // Sixteen zero bytes come first, then the text's length in four bytes with the highest first,
    // then the text. For "415" the tail is 00 00 00 03 34 31 35.
    StreamBytes payload(16, 0);
    const auto n = static_cast<std::uint32_t>(nid.size());
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(n >> shift));
    payload.insert(payload.end(), nid.begin(), nid.end());
    return answer(0, payload);
}
// The numbers are decimal text and not integers, since curve_answer copies their characters into
// the answer.
constexpr std::string_view kP256 = "415";
constexpr std::string_view kP384 = "715";
constexpr std::string_view kEd25519 = "1087";

// The set-up's curve read and probe, then `then`.
std::vector<ScriptedIo::Step> after_setup(std::vector<ScriptedIo::Step> then, std::uint16_t prime = 32,
                                          std::string_view nid = kP256) {
    // The order matters: set-up reads the curve before it sends the probe, and the steps of a test
    // come after both.
    std::vector<ScriptedIo::Step> steps{ScriptedIo::reply(curve_answer(nid)), ScriptedIo::reply(probe_answer(prime))};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// The token bytes are fixed, so the quorum test can recognise this very token among those deleted.
core::QuorumApproval approval() { return core::QuorumApproval{secret_alloc::SecretVec::copy_of(bytes(8, 0xA0)), {}}; }

// What one operation came to: its set-up's shape, then the result's ("ok" with the signature).
struct SignRun {
    // Either "ok" or the shape of the error that stopped the set-up; in the second case result
    // stays empty because no stream was opened.
    std::string setup;
    // Besides "ok" or an error's shape, this can be "gone" when the caller left early, or "no
    // result" when the channel closed without one.
    std::string result;
    // Filled only when result is "ok".
    std::optional<codec::Ark1EcdsaSignature> signature;
};

// Describes what the caller does, so that a table row can state a whole operation as data.
struct SignCall {
    std::optional<core::DigestMechanism> mechanism;  // none: the digest is sent as it stands
    // Each entry is sent separately. An empty list ends the input without sending anything, which
    // is not the same as sending one empty piece.
    std::vector<StreamBytes> pieces;
    bool with_approval = false;
    bool drop_receiver = false;  // the caller leaves before the input ends
};

// Plays the caller of one streamed signature from set-up to result. The arguments taken by value
// live in the coroutine's frame across suspensions, while io is a reference and has to outlive the
// run.
awaitable<SignRun> sign_stream(std::shared_ptr<BreltonSession> session, HsmKey key, SignCall call, QuorumSteps steps,
                               const DriverIo& io) {
    std::optional<core::QuorumApproval> given;
    if (call.with_approval) given = approval();
    // Only gives the variable a value to start from; one of the two branches below replaces it
    // before it is read.
    std::expected<EcdsaSignStreams, session::EcdsaSignSetupError> streams = std::unexpected(
        core::to_operation_error<session::EcdsaSignSetupError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
    if (call.mechanism) {
        streams = co_await ecdsa_sign_with_digest(session, key, *call.mechanism, std::move(given), std::move(steps), io);
    } else {
        streams = co_await ecdsa_sign_with_no_digest(session, key, std::move(given), std::move(steps), io);
    }
    if (!streams) co_return SignRun{shape_of(streams.error()), "", std::nullopt};
    // The receiver is closed before the first piece is sent, so the operation has lost its reader
    // by the time the input ends.
    if (call.drop_receiver) streams->result_receiver.close();
    // Sending must succeed even for a piece the operation will refuse. The refusal is reported
    // through the result channel and not to the sender.
    for (auto& piece : call.pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    if (call.drop_receiver) co_return SignRun{"ok", "gone", std::nullopt};
    // The block above has destroyed the sender, and that ends the input. Waiting with the sender
    // still alive would hold up an operation that signs only once its input is complete.
    auto result = co_await streams->result_receiver.recv();
    // Two layers are opened here: the outer one is empty if the channel closed without a result,
    // and the inner one holds either a signature or an error.
    if (!result) co_return SignRun{"ok", "no result", std::nullopt};
    if (!*result) co_return SignRun{"ok", shape_of(result->error()), std::nullopt};
    co_return SignRun{"ok", "ok", std::move(**result)};
}

class EcdsaSignTest : public ::testing::Test {
protected:
    // Makes a new key object on each call, placed on hsm-a. Tests that use a fixture of their own
    // must build their key from that fixture's member instead.
    HsmKey key() { return create_ephemeral_key(0x1234, fx_.member("hsm-a"), std::nullopt); }

    // Runs one operation on the shared session unless another is given, and returns only after the
    // operation has let go of its quorum steps. Counts and log lines read afterwards are therefore
    // final.
    SignRun run(SignCall call, QuorumFake& quorum, std::shared_ptr<BreltonSession> session = nullptr) {
        if (!session) session = session_;
        auto out = fx_.run(sign_stream(session, key(), std::move(call), quorum.steps(), io_.io()));
        // Whatever road it took, the operation has ended once it lets go of its steps.
        EXPECT_TRUE(quorum.released.wait_for_at_least(1));
        return out;
    }
    // Requests sent to the HSM after the set-up's curve read and probe.
    std::size_t sign_requests() const { return io_.requests().size() - 2; }

    // Members are initialised in the order declared and session_ is made from fx_, so fx_ has to
    // stay above it.
    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
};

TEST_F(EcdsaSignTest, SignRequestAnswers) {
    // These cases call the request step directly, below the stream, so no curve read or probe
    // comes first and the request count starts at the signature itself.
    const struct {
        const char* what;
        marshaling::HsmResponse response;
        std::size_t digest_length;
        std::string shape;
        std::size_t requests;
        std::vector<std::string> errors;  // ERROR lines
        std::size_t counted = 0;          // error timestamps added to the HSM
    } cases[] = {
        {"signed", signature_answer(32), 32, "ok", 1, {}},
        // An answer for another curve is never taken for a signature, and says something
        // about the HSM that gave it.
        {"prime length 48 for a request of 32", signature_answer(48), 32, "Provider/InternalError", 1, {}, 1},
        {"firmware: invalid length", answer(183, {0x00, 0x40}), 32, "Data/DataLenRange", 1,
         {"ECDSA Sign operation received firmware error: "}},
        {"33 bytes are no digest", signature_answer(32), 33, "Data/DataLenRange", 0,
         {"ark1_api_sys call failed with response code: ",
          "Failed to create ECDSA Sign request. Internal error: Length of data buffer is not a valid Hash length for "
          "ECDSA sign"}},
        {"empty data goes to the HSM", signature_answer(32), 0, "ok", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto k = key();
        // One reply is offered in each case. The 33-byte digest is refused before sending, so
        // there the reply stays unused and the count is 0.
        io_.script({ScriptedIo::reply(c.response)});
        LogCapture log;
        // The HSM's error count runs on from case to case, so only the growth during this case is
        // compared.
        const std::size_t errors_before = fx_.errors_on("hsm-a");
        // The prime length asked for is fixed at 32, and this is what makes the answer announcing
        // 48 a mismatch. A length of 0 passes at this level; the stream above it is what refuses
        // an empty digest.
        auto signed_ = fx_.run(ecdsa_sign_request_body(session_->internal(), k, 0x1234, bytes(c.digest_length), 32, io_.io()));
        EXPECT_EQ(signed_ ? "ok" : shape_of(signed_.error()), c.shape);
        EXPECT_EQ(io_.requests().size(), c.requests) << "no retry policy: one send at most";
        std::vector<std::string> errors;
        for (const auto& r : log.records()) {
            if (r.level == spdlog::level::err) errors.push_back(r.message);
        }
        // The loop below indexes both lists with one counter, so unequal sizes have to end the
        // test here.
        ASSERT_EQ(errors.size(), c.errors.size());
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
        EXPECT_EQ(fx_.errors_on("hsm-a") - errors_before, c.counted);
        if (signed_) {
            EXPECT_EQ(signed_->prime_length(), 32);
            // The raw form is r followed by s, 64 bytes for a prime of 32, without the two-byte
            // length in front.
            EXPECT_EQ(codec::ecdsa_signature_into_raw(std::move(*signed_)),
                      [] { auto raw = bytes(32, 1); auto s = bytes(32, 101); raw.insert(raw.end(), s.begin(), s.end()); return raw; }());
        }
    }
}

TEST_F(EcdsaSignTest, APieceIsCheckedBeforeItIsKept) {
    // The limit is 64 bytes in total, the sum over all pieces: 20 + 20 + 24 fills it exactly and
    // one more byte is too many.
    const struct {
        const char* what;
        std::vector<std::size_t> pieces;
        std::vector<std::string> shapes;
        std::size_t held;
    } cases[] = {
        {"20, 20 and 24", {20, 20, 24}, {"ok", "ok", "ok"}, 64},
        {"one byte more is refused and dropped", {20, 20, 24, 1}, {"ok", "ok", "ok", "Data/DataLenRange"}, 64},
        {"65 at once", {65}, {"Data/DataLenRange"}, 0},
        {"a refused piece leaves room for a smaller one", {60, 5, 4}, {"ok", "Data/DataLenRange", "ok"}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new buffer for each case, since what earlier pieces left behind decides whether the
        // next one fits.
        auto pending = make_pending_buffer();
        std::vector<std::string> shapes;
        for (std::size_t n : c.pieces) {
            // In the last case 60 + 5 = 65 is refused and leaves 60 held, so the 4 that follow
            // still fit and bring it to 64. Adding first and checking afterwards would break this.
            auto updated = fx_.run(ecdsa_sign_no_digest_update(pending, bytes(n)));
            shapes.push_back(updated ? "ok" : shape_of(updated.error()));
        }
        EXPECT_EQ(shapes, c.shapes);
        // A refused piece must leave no bytes behind, not even the part that would have fitted.
        EXPECT_EQ(pending->bytes.size(), c.held);
    }
}

// One result per stream; a stream that has failed or lost its reader never signs.
TEST_F(EcdsaSignTest, StreamsEndInOneResult) {
    using core::DigestMechanism;
    // SHA-1 and a 20-byte digest are too weak for P-256 unless weak digests are allowed. An empty
    // digest is refused in either setting, as a wrong length and not as a weak one.
    const struct {
        const char* what;
        SignCall call;
        bool allow_weak;
        std::string result;
        std::size_t sign_requests;
        bool final_runs;
    } cases[] = {
        {"a 32-byte digest", {std::nullopt, {bytes(16), bytes(16)}}, false, "ok", 1, true},
        {"sha-256 of data in three pieces", {DigestMechanism::DigestSha256, {bytes(5), bytes(100), bytes(1)}}, false, "ok", 1,
         true},
        {"sha-256 of nothing", {DigestMechanism::DigestSha256, {}}, false, "ok", 1, true},
        {"a refused piece is the result", {std::nullopt, {bytes(65), bytes(32)}}, false, "Data/DataLenRange", 0, false},
        {"no digest at all", {std::nullopt, {}}, false, "Data/DataLenRange", 0, true},
        {"no digest at all, weak digests allowed", {std::nullopt, {}}, true, "Data/DataLenRange", 0, true},
        {"sha-1 is weaker than p-256", {DigestMechanism::DigestSha1, {bytes(3)}}, false, "Mechanism/MechanismInvalid", 0, true},
        {"a 20-byte digest is weaker than p-256", {std::nullopt, {bytes(20)}}, false, "Mechanism/MechanismInvalid", 0,
         true},
        {"sha-1, weak digests allowed", {DigestMechanism::DigestSha1, {bytes(3)}}, true, "ok", 1, true},
        {"the reader gone", {std::nullopt, {bytes(32)}, false, true}, false, "gone", 0, false},
    };
    // The rows that hash need a logged-in user; without one the digest cannot start and set-up
    // ends with UserNotLoggedIn.
    fx_.log_in(codec::UserType::QX_CRYPTO_USER);
    // Weak digests are allowed by cluster configuration, so those rows need a fixture, a login and
    // a session of their own.
    SessionFixture weak{{"hsm-a", "hsm-b"}, [](config::VelmoraCluster& e) {
                            e.cluster.options.emplace().enable_ecdsa_with_weak_hash = true;
                        }, {5, 7}};
    weak.log_in(codec::UserType::QX_CRYPTO_USER);
    auto weak_session = weak.session_with(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The signature reply is scripted for every row. Where the operation must not sign, it is
        // the request count that shows the reply was never asked for.
        io_.script(after_setup({ScriptedIo::reply(signature_answer(32))}));
        LogCapture log;
        QuorumFake quorum;
        // The key has to belong to the same fixture as the session that signs with it.
        auto key_holder = c.allow_weak ? create_ephemeral_key(0x1234, weak.member("hsm-a"), std::nullopt) : key();
        auto out = c.allow_weak ? weak.run(sign_stream(weak_session, key_holder, c.call, quorum.steps(), io_.io()))
                                : fx_.run(sign_stream(session_, key_holder, c.call, quorum.steps(), io_.io()));
        // The caller may be back before the operation has ended, most of all when it dropped the
        // receiver. Requests and lines are read only after the steps are released.
        ASSERT_TRUE(quorum.released.wait_for_at_least(1));
        EXPECT_EQ(out.setup, "ok");
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(sign_requests(), c.sign_requests);
        // The final step did not run for a stream that failed in an update or lost its reader.
        EXPECT_EQ(log.contains(spdlog::level::trace, "Total data length for ECDSA Sign"), c.final_runs);
        if (c.call.drop_receiver) {
            // With nobody left to receive a result, this warning is how the lost stream shows.
            EXPECT_TRUE(log.contains(spdlog::level::warn, "UX000: Unable to finalize operation: channel closed"));
        }
        if (out.signature) {
            EXPECT_EQ(out.signature->prime_length(), 32);
        }
    }
}

// A digest signed whole, in the caller's frame: the road, the requests and the lines of a
// stream that was sent the same digest as its one piece (or given up unfed).
awaitable<SignRun> sign_once(std::shared_ptr<BreltonSession> session, HsmKey key, std::optional<StreamBytes> digest,
                             const DriverIo& io) {
    // The key checks happen here, so a refusal at this point is a set-up error, the same as for a
    // stream whose set-up fails.
    auto signer = co_await ecdsa_signer(session, key, io);
    if (!signer) co_return SignRun{shape_of(signer.error()), "", std::nullopt};
    if (!digest) {
        // Corresponds to a stream whose caller leaves without sending anything: the signer is
        // told, and no signature is asked for.
        give_up_whole_input(*signer);
        co_return SignRun{"ok", "gone", std::nullopt};
    }
    auto result = co_await sign_whole_input(*signer, std::move(*digest));
    if (!result) co_return SignRun{"ok", shape_of(result.error()), std::nullopt};
    co_return SignRun{"ok", "ok", std::move(*result)};
}

TEST_F(EcdsaSignTest, AWholeDigestSignsAsItsStreamWould) {
    // One expectation is held against both roads. The request count covers the whole operation, so
    // 3 means signed and 2 means stopped after the curve read and the probe.
    const struct {
        const char* what;
        std::optional<std::size_t> digest;  // none: given up unfed
        bool allow_weak;
        bool at_init;
        marshaling::HsmResponse probe;
        std::string setup;
        std::string result;
        std::size_t requests;  // the curve, the probe, the signature
    } cases[] = {
        {"32 bytes", 32, false, true, probe_answer(32), "ok", "ok", 3},
        {"64 bytes", 64, false, true, probe_answer(32), "ok", "ok", 3},
        {"65 bytes are refused unsent", 65, false, true, probe_answer(32), "ok", "Data/DataLenRange", 2},
        {"nothing to sign", 0, false, true, probe_answer(32), "ok", "Data/DataLenRange", 2},
        {"20 bytes are weaker than p-256", 20, false, true, probe_answer(32), "ok", "Mechanism/MechanismInvalid", 2},
        {"20 bytes, weak digests allowed", 20, true, true, probe_answer(32), "ok", "ok", 3},
        {"given up unfed", std::nullopt, false, true, probe_answer(32), "ok", "gone", 2},
        {"the key refused at set-up", 32, false, true, answer(281), "KeyUsage/KeyFunctionNotPermitted", "", 2},
        {"the key refused in the background", 32, false, false, answer(281), "ok", "KeyUsage/KeyFunctionNotPermitted",
         2},
        {"checked in the background, signed", 32, false, false, probe_answer(32), "ok", "ok", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fixture for each case, because both options are set when its configuration is built.
        SessionFixture fx{{"hsm-a", "hsm-b"}, [&](config::VelmoraCluster& e) {
                              auto& options = e.cluster.options.emplace();
                              options.enable_ecdsa_with_weak_hash = c.allow_weak;
                              options.validate_key_at_init = c.at_init;
                          }, {5, 7}};
        auto session = fx.session_with(nullptr);
        // Builds the same answers anew for each road, so neither road uses up the other's.
        const auto script = [&] {
            return std::vector<ScriptedIo::Step>{ScriptedIo::reply(curve_answer(kP256)), ScriptedIo::reply(c.probe),
                                                 ScriptedIo::reply(signature_answer(32))};
        };

        ScriptedIo stream_io;
        stream_io.script(script());
        std::vector<std::string> stream_lines;
        SignRun by_stream;
        {
            LogCapture log;
            QuorumFake quorum;
            // A missing digest becomes a dropped receiver with no pieces, the stream's equivalent
            // of giving up.
            SignCall call{std::nullopt, {}, false, !c.digest.has_value()};
            // A digest of length 0 is sent as one empty piece, so the stream sees a piece even
            // when there is nothing in it.
            if (c.digest) call.pieces.push_back(bytes(*c.digest));
            by_stream = fx.run(sign_stream(session, create_ephemeral_key(0x1234, fx.member("hsm-a"), std::nullopt),
                                           std::move(call), quorum.steps(), stream_io.io()));
            ASSERT_TRUE(quorum.released.wait_for_at_least(1));
            // A stream given up unfed ends in its own task, after the caller has left.
            if (!c.digest) {
                ASSERT_TRUE(log.wait_for(spdlog::level::warn, "UX000: Unable to finalize operation"));
            }
            // Copied before the block ends and its capture goes away. The second road runs under a
            // capture of its own.
            stream_lines = sorted_lines(log);
        }

        ScriptedIo once_io;
        once_io.script(script());
        LogCapture log;
        const auto whole = fx.run(sign_once(session, create_ephemeral_key(0x1234, fx.member("hsm-a"), std::nullopt),
                                            c.digest ? std::optional(bytes(*c.digest)) : std::nullopt, once_io.io()));
        EXPECT_EQ(whole.setup, c.setup);
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(by_stream.setup, c.setup);
        EXPECT_EQ(by_stream.result, c.result);
        EXPECT_EQ(once_io.requests().size(), c.requests);
        EXPECT_EQ(stream_io.requests().size(), c.requests);
        // Both roads must write the same lines the same number of times. They are sorted because a
        // stream writes some of them from a background task, where the order may differ.
        EXPECT_EQ(sorted_lines(log), stream_lines);
        if (whole.signature) {
            // The two roads got the same scripted answer, so their signatures must match byte for
            // byte.
            EXPECT_EQ(codec::ecdsa_signature_into_raw(std::move(*whole.signature)),
                      codec::ecdsa_signature_into_raw(std::move(*by_stream.signature)));
        }
    }
}

TEST_F(EcdsaSignTest, DigestTooWeakIsLoggedWithBothStrengths) {
    io_.script(after_setup({ScriptedIo::reply(signature_answer(32))}));
    LogCapture log;
    QuorumFake quorum;
    EXPECT_EQ(run({std::nullopt, {bytes(20)}}, quorum).result, "Mechanism/MechanismInvalid");
    // A 20-byte digest has 160 bits and counts for half of them, 80, against the 128 of a P-256
    // key.
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Digest security strength (80) is weaker than the key security strength (128)."));
    // The prime length is settled and the data counted before the strengths are compared, so both
    // lines appear although the signature is refused.
    EXPECT_TRUE(log.contains(spdlog::level::trace, "Prime length for ECDSA Sign with no digest 32"));
    EXPECT_TRUE(log.contains(spdlog::level::trace, "Total data length for ECDSA Sign with no digest 20"));
}

// An approval given to an operation is deleted once, whether the operation used it or
// failed after making it; the session's key-use approval goes only with a signature that
// brought an approval.
TEST_F(EcdsaSignTest, QuorumApprovalIsUsedOrDeleted) {
    // The defaults describe an operation that signs with an approval. approvals counts attempts,
    // so a refused approval still counts 1, but it leaves nothing to delete.
    const struct {
        const char* what;
        SignCall call;
        std::vector<ScriptedIo::Step> script;
        bool approve_fails = false;
        bool delete_fails = false;
        std::string setup = "ok";
        std::string result = "ok";
        std::size_t approvals = 1;
        std::size_t deletions = 1;
        bool key_use_forgotten = false;
        std::string warn = {};
    } cases[] = {
        {"no approval, signed", {std::nullopt, {bytes(32)}},
         after_setup({ScriptedIo::reply(signature_answer(32))}), false, false, "ok", "ok", 0, 0,
         false},
        {"no approval, the HSM refuses", {std::nullopt, {bytes(32)}},
         after_setup({ScriptedIo::reply(answer(183))}), false, false, "ok", "Data/DataLenRange",
         0, 0, false},
        {"approval refused", {std::nullopt, {bytes(32)}, true}, after_setup({}), true, false,
         "Provider/InternalError", "", 1, 0},
        {"approved, then the key is refused", {std::nullopt, {bytes(32)}, true}, {ScriptedIo::reply(curve_answer(kP256)), ScriptedIo::reply(answer(281))}, false,
         false, "KeyUsage/KeyFunctionNotPermitted", "", 1, 1, true},
        // The key check has run by then; nobody is logged in here.
        {"approved, then the digest cannot start", {core::DigestMechanism::DigestSha256, {bytes(3)}, true}, after_setup({}),
         false, false, "Authentication/UserNotLoggedIn", "", 1, 1, true},
        {"approved, then the HSM refuses to sign", {std::nullopt, {bytes(32)}, true},
         after_setup({ScriptedIo::reply(answer(183))}), false, false, "ok", "Data/DataLenRange",
         1, 1, true},
        {"approved, then a refused piece", {std::nullopt, {bytes(65)}, true}, after_setup({}),
         false, false, "ok", "Data/DataLenRange", 1, 1, true},
        {"approved, then the reader gone", {std::nullopt, {bytes(32)}, true, true}, after_setup({}),
         false, false, "ok", "gone", 1, 1, true},
        {"approved and signed", {std::nullopt, {bytes(32)}, true},
         after_setup({ScriptedIo::reply(signature_answer(32))}), false, false, "ok", "ok", 1, 1,
         true},
        {"signed, but the token could not be used up", {std::nullopt, {bytes(32)}, true},
         after_setup({ScriptedIo::reply(signature_answer(32))}), false, true, "ok",
         "Provider/InternalError", 1, 1, true, "ECDSA signature discarded: its quorum token could not be consumed. Error: "},
        {"failed, and the token could not be deleted", {std::nullopt, {bytes(65)}, true},
         after_setup({}), false, true, "ok", "Data/DataLenRange", 1, 1, true,
         "Quorum token approved for a failed ECDSA operation could not be deleted. Error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script(c.script);
        LogCapture log;
        auto& tracker = session_->internal().approved_quorum_token_tracker;
        // Put back for every case, because an earlier case may have removed it and the check on
        // key_use_forgotten needs something there to forget.
        tracker.insert(kUseKeyQuorumService, approval());
        QuorumFake quorum;
        // The failures are set before run() takes the steps from the fake.
        quorum.approve_fails = c.approve_fails;
        quorum.delete_fails = c.delete_fails;
        const auto out = run(c.call, quorum);
        EXPECT_EQ(out.setup, c.setup);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(quorum.approvals.value(), c.approvals);
        // One deletion, not two, is the rule for a token that was approved, even when the deletion
        // itself fails.
        EXPECT_EQ(quorum.deletions.value(), c.deletions);
        // What is deleted must be the token the caller brought, not the key-use approval placed in
        // the tracker.
        for (const auto& token : quorum.deleted_tokens) EXPECT_EQ(token, bytes(8, 0xA0));
        EXPECT_EQ(!tracker.get(kUseKeyQuorumService).has_value(), c.key_use_forgotten);
        if (!c.warn.empty()) {
            // A token that could not be deleted is reported exactly once. After a good signature
            // this also costs the caller the signature; after a failure the first error stays the
            // result.
            EXPECT_EQ(log.count(spdlog::level::warn, c.warn), 1u);
        }
    }
}

TEST_F(EcdsaSignTest, TheSessionsQuorumStepsNeedALoggedInUser) {
    // These are the session's real steps and not the fake. With nobody logged in, each must say so
    // in the error type of its own step.
    auto steps = session_quorum_steps(session_);
    auto approved = fx_.run(steps.approve(approval()));
    EXPECT_THAT(approved, IsError(session::ApproveTokenErrorKind::NotLoggedIn));
    auto deleted = fx_.run(steps.delete_token(secret_alloc::SecretVec::copy_of(bytes(8))));
    EXPECT_THAT(deleted, IsError(session::DeleteTokenErrorKind::NotLoggedIn));
}

// A signature's own steps exist only for a signature that brought an approval: without
// one it approves and deletes nothing.
TEST_F(EcdsaSignTest, ASignaturesQuorumStepsComeWithItsApproval) {
    const struct {
        const char* name;
        bool with_approval;
    } cases[] = {{"no approval", false}, {"an approval", true}};
    for (const auto& c : cases) {
        std::optional<core::QuorumApproval> given;
        if (c.with_approval) given = approval();
        auto steps = sign_quorum_steps(session_, given);
        // A step that does not exist converts to false, so this tells whether there is anything to
        // call without calling it.
        EXPECT_EQ(static_cast<bool>(steps.approve), c.with_approval) << c.name;
        EXPECT_EQ(static_cast<bool>(steps.delete_token), c.with_approval) << c.name;
        // Without an approval the steps are empty, so the call below must not be reached.
        if (!c.with_approval) continue;
        // The session's own steps, as session_quorum_steps gives them.
        EXPECT_THAT(fx_.run(steps.approve(approval())), IsError(session::ApproveTokenErrorKind::NotLoggedIn)) << c.name;
    }
}

// With the key checked at set-up the prime length is known before any data; without, the
// check runs in the background and a refusal arrives as the stream's result.
TEST_F(EcdsaSignTest, KeyCheckAtSetUpOrInTheBackground) {
    // The check sends the same requests in both settings. What moves is where a refusal shows: in
    // setup when checked at init, in result when checked in the background.
    const struct {
        const char* what;
        bool at_init;
        marshaling::HsmResponse probe;
        std::string setup;
        std::string result;
        bool init_line;
        std::size_t requests;  // the curve, the probe once whoever asks for the length, the signature
    } cases[] = {
        {"checked at set-up, p-384", true, probe_answer(48), "ok", "ok", true, 3},
        {"checked at set-up, refused", true, answer(281), "KeyUsage/KeyFunctionNotPermitted", "", false, 2},
        {"in the background, p-384", false, probe_answer(48), "ok", "ok", false, 3},
        {"in the background, refused", false, answer(281), "ok", "KeyUsage/KeyFunctionNotPermitted", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFixture fx{{"hsm-a", "hsm-b"}, [&](config::VelmoraCluster& e) {
                              e.cluster.options.emplace().validate_key_at_init = c.at_init;
                          }, {5, 7}};
        auto session = fx.session_with(nullptr);
        // The digest below has 48 bytes and all three answers are for P-384, so neither length nor
        // strength can be the reason for a refusal.
        io_.script({ScriptedIo::reply(curve_answer(kP384)), ScriptedIo::reply(c.probe),
                    ScriptedIo::reply(signature_answer(48))});
        LogCapture log;
        QuorumFake quorum;
        const auto out = fx.run(sign_stream(session, create_ephemeral_key(0x1234, fx.member("hsm-a"), std::nullopt),
                                            {std::nullopt, {bytes(48)}}, quorum.steps(), io_.io()));
        ASSERT_TRUE(quorum.released.wait_for_at_least(1));
        EXPECT_EQ(out.setup, c.setup);
        EXPECT_EQ(out.result, c.result);
        // The line needs both conditions: the check runs at set-up and the probe gives a length. A
        // key refused at set-up does not write it.
        EXPECT_EQ(log.contains(spdlog::level::trace,
                               "Successfully retrieved the prime length 48 for ECDSA sign operation during sign init"),
                  c.init_line);
        EXPECT_EQ(io_.requests().size(), c.requests);
        if (out.signature) {
            EXPECT_EQ(out.signature->prime_length(), 48);
        }
    }
}

// Where the HSMs check curves, a key that is not an ECDSA key, or whose curve cannot be
// read, is refused before the HSM is asked to sign with it.
TEST_F(EcdsaSignTest, CurveCheckAtSetUp) {
    // A refused curve ends set-up after one request, so the probe is not sent. An unreadable
    // attribute, an unknown curve and Ed25519 all look the same to the caller.
    const struct {
        const char* what;
        marshaling::HsmResponse curve;
        std::string setup;
        std::size_t requests;
    } cases[] = {
        {"p-256", curve_answer(kP256), "ok", 3},
        {"ed25519", curve_answer(kEd25519), "KeyUsage/KeyTypeInconsistent", 1},
        {"a curve this client does not know", curve_answer("408"), "KeyUsage/KeyTypeInconsistent", 1},
        {"the attribute not readable", answer(281), "KeyUsage/KeyTypeInconsistent", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The full script is offered each time, so a set-up that went on after a bad curve would
        // find its answers and show up in the count.
        io_.script({ScriptedIo::reply(c.curve), ScriptedIo::reply(probe_answer(32)),
                    ScriptedIo::reply(signature_answer(32))});
        QuorumFake quorum;
        const auto out = run({std::nullopt, {bytes(32)}}, quorum);
        EXPECT_EQ(out.setup, c.setup);
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
}

TEST_F(EcdsaSignTest, TheProviderGoneAtSetUp) {
    auto session = fx_.session_with(nullptr);
    const auto k = key();
    // The session and the key are made first and outlive the provider. Set-up then has to notice
    // that no connection can be had.
    fx_.provider.reset();
    LogCapture log;
    QuorumFake quorum;
    const auto out = fx_.run(sign_stream(session, k, {std::nullopt, {bytes(32)}}, quorum.steps(), io_.io()));
    EXPECT_EQ(out.setup, "Device/Disconnected");
    // The failure is logged once and not again as it passes up through the set-up.
    EXPECT_EQ(log.count(spdlog::level::err, "Failed to get HSM connections during ECDSA with internal error: "), 1u);
    EXPECT_TRUE(io_.requests().empty());
}

}  // namespace ecdsa_sign_test
}  // namespace velmora::session
