// RSA PKCS#1 v1.5 signing and verification over scripted HSM answers: the signature's length
// against the modulus, the limits of the pieces and of the calculators, the key check at
// set-up or the assumed modulus, the verdict of the recovered bytes, and the quorum approval's
// fate on the roads a sign can end by.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/core/quorum_services.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_sign.hpp"
#include "session/mechanisms/sign/rsa/rsa_pkcs_verify.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/tests/quorum_fake.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace rsa_pkcs_sign_verify_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::be16;
using fixtures::output_answer;
using fixtures::probe_answer;
using fixtures::answer;
using fixtures::QuorumFake;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using test_support::Counter;
using test_support::LogCapture;

// Turns an error into the short text that the tables compare. The type list names the nested
// errors the helper looks into, so an expected value is either a family with its kind, as in
// "Data/DataLenRange", or a lone name, as in "ArgumentsBad".
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::MechanismError, core::AuthenticationError, core::SessionError>(e);
}

// shape_of as a named object, for the frames of the shared signing helpers.
struct ShapeOf {
    template <class E>
    std::string operator()(const E& e) const {
        return shape_of(e);
    }
};

// A fresh approval on each call, since an approval is moved into the sign and can't be shared
// between cases.
core::QuorumApproval approval() { return core::QuorumApproval{secret_alloc::SecretVec::copy_of(bytes(8, 0xA0)), {}}; }

// Input of one streamed sign. An empty digest selects the road on which the caller's bytes are
// padded as they are, and an empty list of pieces ends the stream without sending any data.
struct SignCall {
    std::optional<DigestKind> digest;
    std::vector<StreamBytes> pieces;
    bool with_approval = false;
};

// What one sign left behind. A failed set-up leaves the result empty, which tells it apart from a
// stream that started and then failed; the signature is filled on success alone.
struct SignRun {
    std::string setup;
    std::string result;
    StreamBytes signature;
};

// Drives one sign from set-up to result. The session, key, call and steps are taken by value so
// that they live in the coroutine's frame across its suspensions; io is a reference, so the caller
// must keep it alive until the run is over.
awaitable<SignRun> sign_stream(std::shared_ptr<BreltonSession> session, HsmKey key, SignCall call, QuorumSteps steps,
                               const DriverIo& io) {
    std::optional<core::QuorumApproval> given;
    if (call.with_approval) given = approval();
    // The approval and the steps are moved away here. A refusal at this point ends the call before
    // any piece is sent.
    auto streams = co_await rsa_pkcs_sign(session, key, call.digest, std::move(given), std::move(steps), io);
    if (!streams) co_return SignRun{shape_of(streams.error()), "", {}};
    // Each send has to be accepted, even for a piece that passes the limit: the refusal shows up
    // in the result and not at the sender. The block after the loop moves the sender into a local
    // that dies at once, which closes the input and lets the stream finish; with the sender still
    // open, the wait for the result would not end.
    for (auto& piece : call.pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    // Two layers are unwrapped: first whether the channel delivered anything, then whether what it
    // delivered is a signature or an error. "no result" keeps a stream that closed silently apart
    // from one that failed.
    if (!result) co_return SignRun{"ok", "no result", {}};
    if (!*result) co_return SignRun{"ok", shape_of(result->error()), {}};
    co_return SignRun{"ok", "ok", std::move(**result)};
}

// Input of one streamed verification. Data and signature parts share one list because the order in
// which they arrive is itself under test.
struct VerifyCall {
    std::optional<DigestKind> digest;
    std::vector<VerifyMessage> messages;
};

// Counterpart of sign_stream for verification, returning the set-up text and the result text. It
// takes no quorum steps, so there is no release to wait for afterwards.
awaitable<std::pair<std::string, std::string>> verify_stream(std::shared_ptr<BreltonSession> session, HsmKey key,
                                                             VerifyCall call, const DriverIo& io) {
    auto streams = co_await rsa_pkcs_verify(session, key, call.digest, io);
    if (!streams) co_return std::pair{shape_of(streams.error()), std::string()};
    for (auto& m : call.messages) EXPECT_TRUE(streams->data_sender.send(std::move(m)).has_value());
    { auto ended = std::move(streams->data_sender); }
    auto result = co_await streams->result_receiver.recv();
    if (!result) co_return std::pair{std::string("ok"), std::string("no result")};
    if (!*result) co_return std::pair{std::string("ok"), shape_of(result->error())};
    // The verdict's number is kept in the text, so a match reads "verdict 0" and can't be confused
    // with the "ok" of the set-up.
    co_return std::pair{std::string("ok"), "verdict " + std::to_string(**result)};
}

VerifyMessage data_part(StreamBytes b) { return VerifyMessage{VerifyMessage::Kind::Data, std::move(b)}; }
VerifyMessage signature_part(StreamBytes b) { return VerifyMessage{VerifyMessage::Kind::Signature, std::move(b)}; }

// Shared set-up for the tests. Members are built in the order they are declared and destroyed in
// reverse: the session comes from the fixture, so fx_ has to stand before session_ and outlives
// it.
class RsaPkcsSignVerifyTest : public ::testing::Test {
protected:
    // The key is tied to "hsm-a", which is why SignAnswers reads the error count of that member
    // and not of "hsm-b".
    HsmKey key() { return create_ephemeral_key(0x1234, fx_.member("hsm-a"), std::nullopt); }

    // Runs a sign and then waits until the quorum steps are released. The stream task can outlast
    // the delivery of its result, so counts of requests and deletions are settled only after this
    // wait. It holds for a failed set-up too, which also has to let go of the steps.
    SignRun sign(SignCall call, QuorumFake& quorum) {
        auto out = fx_.run(sign_stream(session_, key(), std::move(call), quorum.steps(), io_.io()));
        EXPECT_TRUE(quorum.released.wait_for_at_least(1));
        return out;
    }
    // For tests that don't look at the quorum. The local fake may die on return because the other
    // overload has already waited for the release of its steps.
    SignRun sign(SignCall call) {
        QuorumFake quorum;
        return sign(std::move(call), quorum);
    }
    std::pair<std::string, std::string> verify(VerifyCall call) {
        return fx_.run(verify_stream(session_, key(), std::move(call), io_.io()));
    }

    // Two members, with the configuration left as it is by the empty second argument;
    // AssumedModulus passes a function there to turn the key check off.
    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
    LogCapture logs_;  // after the fixture, whose own capture it replaces
};

// A signature is exactly the modulus size; the HSM's refusals keep their meaning.
TEST_F(RsaPkcsSignVerifyTest, SignAnswers) {
    // The first reply of every case is a probe reporting a modulus of 256, so the rows differ only
    // in how the HSM answers the signature request itself.
    const struct {
        const char* what;
        marshaling::HsmResponse response;
        std::string shape;
        std::size_t counted = 0;  // error timestamps on the HSM that answered
        std::string line = {};    // an ERROR line
    } cases[] = {
        {"modulus size", output_answer(bytes(256)), "ok"},
        // The HSM dropped a leading zero: the signature is padded back.
        {"one byte short", output_answer(bytes(255)), "ok"},
        {"longer than the modulus", output_answer(bytes(257)), "Provider/InternalError", 1},
        {"invalid length", answer(183), "Data/DataLenRange", 0, "Rsa pkcs sign operation received firmware error: "},
        {"invalid input", answer(129), "InternalError", 0, "Rsa pkcs sign operation received firmware error: "},
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted"},
        {"bad arguments", answer(130), "ArgumentsBad"},
        {"device failure", answer(152), "Device/DeviceError", 1},
        {"not logged in", answer(160), "Authentication/UserNotLoggedIn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        // The count of errors adds up over the cases, as one fixture serves the whole loop, so
        // each case compares the growth and not the total.
        const auto before = fx_.errors_on("hsm-a");
        // Replies are used in order: the probe at set-up takes the first, the signature request
        // the second. Scripting also starts the list of requests afresh, which lets every case
        // compare an absolute count.
        io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(c.response)});
        auto run = sign(SignCall{std::nullopt, {bytes(51)}});
        EXPECT_EQ(run.setup, "ok");
        EXPECT_EQ(run.result, c.shape);
        EXPECT_EQ(io_.requests().size(), 2u);
        // An answer of impossible length and a device failure are held against the HSM. Refusals
        // over the input, the key or the login are not, as they say nothing about the HSM's
        // health.
        EXPECT_EQ(fx_.errors_on("hsm-a") - before, c.counted);
        if (!c.line.empty()) {
            EXPECT_TRUE(logs_.contains(spdlog::level::err, c.line));
        }
        if (c.shape == "ok") {
            // The size must be 256 even where the HSM sent 255 bytes. This is an ASSERT because
            // the lines below read the front and the tail of the signature.
            ASSERT_EQ(run.signature.size(), 256u);
            // The payload carries two bytes besides the output, hence the subtraction. With 255
            // bytes sent, the last 255 of the signature must equal them and the first must be the
            // added 0; with 256 sent there is no padding and the first byte is 1, where the
            // pattern of bytes() starts.
            const auto sent = c.response.payload.size() - 2;
            EXPECT_EQ(StreamBytes(run.signature.end() - static_cast<std::ptrdiff_t>(sent), run.signature.end()), bytes(sent));
            EXPECT_EQ(run.signature.front(), sent == 256 ? 1 : 0);
        }
    }
}

// The pieces may not pass the modulus less 11; the first refusal is the stream's result and
// nothing is sent for it.
TEST_F(RsaPkcsSignVerifyTest, PiecesWithoutDigest) {
    // The limit is the modulus less 11, summed over the pieces: for 256 it is 245, so 200 + 45
    // passes and one more byte does not. For 11 it is 0, which still admits an empty piece, and
    // for 10 there is no valid limit, so set-up itself fails.
    const struct {
        const char* what;
        std::size_t modulus;
        std::vector<std::size_t> pieces;
        std::string setup;
        std::string result;
        std::size_t requests;  // probe included
    } cases[] = {
        {"245 bytes in two pieces", 256, {200, 45}, "ok", "ok", 2},
        {"one byte more", 256, {200, 45, 1}, "ok", "Data/DataLenRange", 1},
        {"246 at once", 256, {246}, "ok", "Data/DataLenRange", 1},
        {"nothing sent still signs", 256, {}, "ok", "ok", 2},
        {"modulus 11 takes nothing", 11, {1}, "ok", "Data/DataLenRange", 1},
        {"modulus 11 signs the empty input", 11, {0}, "ok", "ok", 2},
        {"modulus 10 cannot sign", 10, {}, "InternalError", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs_.clear();
        // A refused input leaves the second reply unused, and the count of one request proves that
        // the refusal came before anything was sent to be signed.
        io_.script({ScriptedIo::reply(probe_answer(c.modulus)), ScriptedIo::reply(output_answer(bytes(c.modulus)))});
        SignCall call;
        for (auto n : c.pieces) call.pieces.push_back(bytes(n));
        auto run = sign(std::move(call));
        EXPECT_EQ(run.setup, c.setup);
        // For a modulus of 10 the expected result is empty, since sign_stream returns before it
        // has a stream to read from.
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(io_.requests().size(), c.requests);
        if (c.result == "Data/DataLenRange") {
            // The line is matched by two fragments so that the figures between them need not be
            // spelled out for each case.
            EXPECT_TRUE(logs_.contains(spdlog::level::err, "Data length ") &&
                        logs_.contains(spdlog::level::err, "for this operation is larger than expected"));
        }
    }
}

TEST_F(RsaPkcsSignVerifyTest, ModulusTooSmallText) {
    io_.script({ScriptedIo::reply(probe_answer(10))});
    QuorumFake quorum;
    // Calls the function directly because sign_stream keeps only the shape of an error, and here
    // the full message with the offending length is compared.
    auto streams = fx_.run(rsa_pkcs_sign(session_, key(), std::nullopt, std::nullopt, quorum.steps(), io_.io()));
    ASSERT_FALSE(streams.has_value());
    EXPECT_EQ(streams.error().display(), "Modulus length too small for the Rsa pkcs operation: 10.");
    // With a digest no minimum applies.
    QuorumFake other;
    // The session has not logged in yet. The road with a digest insists on a login, while the
    // plain one got as far as the modulus check above without it.
    auto with_digest = fx_.run(
        rsa_pkcs_sign(session_, key(), DigestKind::DigestSha256, std::nullopt, other.steps(), io_.io()));
    // After the login the same call passes set-up, which shows that the login was what stood in
    // its way and not the modulus.
    fx_.log_in(codec::UserType::QX_CRYPTO_USER);
    auto again = fx_.run(rsa_pkcs_sign(session_, key(), DigestKind::DigestSha256, std::nullopt, other.steps(), io_.io()));
    EXPECT_EQ(shape_of(with_digest.error()), "Authentication/UserNotLoggedIn");
    ASSERT_TRUE(again.has_value());
    { auto ended = std::move(again->data_sender); }
    // Checks that the stream delivers some result once its input is closed; whether that result is
    // a signature is left open here.
    EXPECT_TRUE(fx_.run(again->result_receiver.recv()).has_value());
    // Two releases are due on this fake: one from the refused set-up and one from the stream that
    // ran to its end.
    EXPECT_TRUE(other.released.wait_for_at_least(2));
}

// Without the key check at set-up the modulus is taken as 512: nothing is sent before the
// sign request, 501 bytes pass, and a shorter signature is not padded to a size only assumed.
TEST_F(RsaPkcsSignVerifyTest, AssumedModulus) {
    // A separate fixture is needed because the key check is a matter of configuration and fx_ was
    // built with it on. The session and the key must come from this one as well, while the
    // scripted io is shared.
    SessionFixture fx{{"hsm-a", "hsm-b"},
                      [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
                      {5, 7}};
    auto session = fx.session_with(nullptr);
    auto k = create_ephemeral_key(0x1234, fx.member("hsm-a"), std::nullopt);
    // The limit follows from the assumed size: 512 - 11 = 501. The assumption also bounds the
    // answer from above, so 513 bytes are an error, but not from below, so 256 bytes are returned
    // as they came.
    const struct {
        const char* what;
        std::size_t data;
        std::size_t answered;
        std::string result;
        std::size_t requests;
        std::size_t signature = 0;
    } cases[] = {
        {"501 bytes", 501, 256, "ok", 1, 256},
        {"502 bytes", 502, 256, "Data/DataLenRange", 0},
        {"longer than 512", 10, 513, "Provider/InternalError", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Just one reply is scripted, as no probe precedes the signature request on this road.
        io_.script({ScriptedIo::reply(output_answer(bytes(c.answered)))});
        QuorumFake quorum;
        // Uses sign_stream and not the sign helper, which would run on the session and key of fx_.
        auto run = fx.run(sign_stream(session, k, SignCall{std::nullopt, {bytes(c.data)}}, quorum.steps(), io_.io()));
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.signature.size(), c.signature);
        // The stream task holds the steps until it ends; only then are its requests all sent.
        ASSERT_TRUE(quorum.released.wait_for_at_least(1));
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
    // Without a final flag the calculator answers 0 and asks nothing; with it, an HSM.
    io_.script({ScriptedIo::reply(probe_answer(256))});
    auto streams = fx.run(rsa_pkcs_sign(session, k, std::nullopt, std::nullopt, session_quorum_steps(session), io_.io()));
    ASSERT_TRUE(streams.has_value());
    // 501 bytes exactly fill the assumed limit, and the length promised is the assumed 512. No
    // request is made for it, as the empty list below confirms.
    EXPECT_EQ(test_support::error_shape<core::DataError>(fx.run(streams->request_expected_length(501, true))), "ok:512");
    EXPECT_EQ(test_support::error_shape<core::DataError>(fx.run(streams->request_expected_length_for_sent_data(false))),
              "ok:0");
    EXPECT_TRUE(io_.requests().empty());
    // Asked for the final length of what was sent, the calculator probes the HSM, and the real
    // modulus of 256 replaces the assumed 512 in its answer.
    EXPECT_EQ(test_support::error_shape<core::DataError>(fx.run(streams->request_expected_length_for_sent_data(true))),
              "ok:256");
    EXPECT_EQ(io_.requests().size(), 1u);
    { auto ended = std::move(streams->data_sender); }
    // The one scripted reply went to the calculator, so this checks that a result arrives and
    // leaves its content alone.
    EXPECT_TRUE(fx.run(streams->result_receiver.recv()).has_value());
}

// A whole input signs as its stream would: the same road, requests, lines and signature.
TEST_F(RsaPkcsSignVerifyTest, AWholeInputSignsAsItsStreamWould) {
    // Each row is run twice, as a stream and as a whole input, and one set of expectations serves
    // both. Rows with at_init false expect one request less, as no probe is made: 1 for a
    // signature and 0 for a refusal.
    const struct {
        const char* what;
        std::optional<std::size_t> input;  // none: given up unfed
        bool at_init;
        marshaling::HsmResponse probe;
        marshaling::HsmResponse signed_answer;
        std::string setup;
        std::string result;
        std::size_t requests;  // the probe (with the check at set-up), the signature
    } cases[] = {
        {"a DigestInfo", 51, true, probe_answer(256), output_answer(bytes(256)), "ok", "ok", 2},
        {"the modulus less 11", 245, true, probe_answer(256), output_answer(bytes(256)), "ok", "ok", 2},
        {"one byte more is refused unsent", 246, true, probe_answer(256), output_answer(bytes(256)), "ok",
         "Data/DataLenRange", 1},
        {"nothing to sign still signs", 0, true, probe_answer(256), output_answer(bytes(256)), "ok", "ok", 2},
        {"a short signature is padded back", 51, true, probe_answer(256), output_answer(bytes(255)), "ok", "ok", 2},
        {"the HSM refuses the signature", 51, true, probe_answer(256), answer(281), "ok",
         "KeyUsage/KeyFunctionNotPermitted", 2},
        {"given up unfed", std::nullopt, true, probe_answer(256), output_answer(bytes(256)), "ok", "gone", 1},
        {"the key refused at set-up", 51, true, answer(281), output_answer(bytes(256)),
         "KeyUsage/KeyFunctionNotPermitted", "", 1},
        {"a modulus without room for the padding", 51, true, probe_answer(10), output_answer(bytes(10)),
         "InternalError", "", 1},
        {"the assumed modulus takes 501 bytes", 501, false, probe_answer(256), output_answer(bytes(256)), "ok", "ok",
         1},
        {"and refuses 502 unsent", 502, false, probe_answer(256), output_answer(bytes(256)), "ok",
         "Data/DataLenRange", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two functions open the same sign in its two forms. The signer takes neither a digest
        // nor an approval, so the stream is opened without them too; otherwise the roads would
        // differ for reasons of their own.
        const auto both = fixtures::sign_both_ways(
            {c.input, c.at_init, c.probe, c.signed_answer},
            [](const std::shared_ptr<BreltonSession>& session, const HsmKey& key, const DriverIo& io) {
                return rsa_pkcs_sign(session, key, std::nullopt, std::nullopt, session_quorum_steps(session), io);
            },
            [](const std::shared_ptr<BreltonSession>& session, const HsmKey& key, const DriverIo& io) {
                return rsa_pkcs_signer(session, key, io);
            },
            ShapeOf{});
        fixtures::expect_same_roads(both, c.setup, c.result, c.requests);
        if (c.result == "ok") {
            // Holds for the padded answer of 255 bytes as well as for the assumed modulus, where
            // the HSM's 256 bytes are passed on unpadded.
            EXPECT_EQ(both.once.signature.size(), 256u);
        }
    }
}

// The calculators never change what was sent; without a digest they count it.
TEST_F(RsaPkcsSignVerifyTest, Calculators) {
    // These buffers are shared with the calculators built below, which read their length at each
    // call. Both are filled with 200 bytes first, so every expectation in the table is for 200
    // plus the input.
    auto sign_pending = make_pending_buffer();
    auto verify_pending = make_pending_buffer();
    ASSERT_TRUE(fx_.run(rsa_pkcs_sign_no_digest_update(sign_pending, bytes(200), 245)).has_value());
    ASSERT_TRUE(fx_.run(rsa_pkcs_verify_no_digest_update(data_part(bytes(200)), verify_pending, make_pending_buffer(), 256))
                    .has_value());
    // Signing is given both the modulus, which is the length it answers, and the limit of 245,
    // which it holds the input against. Verification works with the modulus alone.
    RsaPkcsSignExpectedLengthCalculator sign_plain(sign_pending, session_, key(), 256, 245, io_.io());
    RsaPkcsSignWithDigestExpectedLengthCalculator sign_hashed(256);
    RsaPkcsVerifyExpectedLengthCalculator verify_plain(256, verify_pending);
    RsaPkcsVerifyWithDigestExpectedLengthCalculator verify_hashed;

    const auto shape = [](const auto& r) { return test_support::error_shape<core::DataError>(r); };
    // With 200 bytes pending, 45 more reach the signing limit of 245 and 46 pass it, while
    // verification accepts up to 56 more and refuses 57. SIZE_MAX guards the sum: added to 200 it
    // would wrap round to 199 and seem to fit. The verifying calculators answer 0 even when final,
    // as a verification puts out no data.
    const struct {
        const char* what;
        std::size_t input;
        bool is_final;
        std::string sign_plain, sign_hashed, verify_plain, verify_hashed;
    } cases[] = {
        {"fits, not final", 45, false, "ok:0", "ok:0", "ok:0", "ok:0"},
        {"fits, final", 45, true, "ok:256", "ok:256", "ok:0", "ok:0"},
        {"just over", 46, true, "Data/DataLenRange", "ok:256", "ok:0", "ok:0"},
        {"over for verify too", 57, false, "Data/DataLenRange", "ok:0", "Data/DataLenRange", "ok:0"},
        {"overflows", SIZE_MAX, false, "Data/DataLenRange", "ok:0", "Data/DataLenRange", "ok:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shape(fx_.run(sign_plain.expected_output_length(c.input, c.is_final))), c.sign_plain);
        EXPECT_EQ(shape(fx_.run(sign_hashed.expected_output_length(c.input, c.is_final))), c.sign_hashed);
        EXPECT_EQ(shape(fx_.run(verify_plain.expected_output_length(c.input, c.is_final))), c.verify_plain);
        EXPECT_EQ(shape(fx_.run(verify_hashed.expected_output_length(c.input, c.is_final))), c.verify_hashed);
    }
    // Asking for lengths, including the refused ones, must leave the pending bytes as they were,
    // or a mere question would alter what gets signed.
    EXPECT_EQ(fx_.run(pending_length(sign_pending)), 200u);
    EXPECT_EQ(fx_.run(pending_length(verify_pending)), 200u);
    // A refused piece is not kept.
    EXPECT_FALSE(fx_.run(rsa_pkcs_sign_no_digest_update(sign_pending, bytes(46), 245)).has_value());
    EXPECT_FALSE(fx_.run(rsa_pkcs_verify_no_digest_update(data_part(bytes(57)), verify_pending, make_pending_buffer(), 256))
                     .has_value());
    EXPECT_EQ(fx_.run(pending_length(sign_pending)), 200u);
    EXPECT_EQ(fx_.run(pending_length(verify_pending)), 200u);
    // Nor is a signature part that would pass the modulus, on either path.
    auto signature = make_pending_buffer();
    // Fills the signature buffer to exactly 256, so that a single further byte is the smallest
    // excess.
    EXPECT_TRUE(fx_.run(rsa_pkcs_verify_no_digest_update(signature_part(bytes(256)), make_pending_buffer(), signature, 256))
                    .has_value());
    EXPECT_EQ(shape_of(fx_.run(rsa_pkcs_verify_no_digest_update(signature_part(bytes(1)), make_pending_buffer(),
                                                                signature, 256))
                           .error()),
              "SignatureDataLenRange");
    // The null second argument shows that a signature part is judged on this path without anything
    // from the data side.
    EXPECT_EQ(shape_of(fx_.run(rsa_pkcs_verify_with_digest_update(signature_part(bytes(1)), nullptr, signature, 256))
                           .error()),
              "SignatureDataLenRange");
    EXPECT_EQ(fx_.run(pending_length(signature)), 256u);
    // The length of what was sent is known only to the stream without a digest.
    EXPECT_EQ(shape_of(fx_.run(sign_hashed.expected_output_length_for_sent_data(true)).error()), "Provider/InternalError");
    // The calculators were given the modulus when they were built, so none of the questions above
    // needed an HSM.
    EXPECT_TRUE(io_.requests().empty());
}

// The approval is made first and consumed after a signature; a failure after approving
// deletes it; every signature forgets the session's key-use approval.
TEST_F(RsaPkcsSignVerifyTest, QuorumApproval) {
    // Each row sets how the approval fares and what must remain: how many deletions were tried,
    // and whether the session's own key-use approval is still there.
    const struct {
        const char* what;
        bool with_approval;
        bool approve_fails;
        bool delete_fails;
        marshaling::HsmResponse sign_answer;
        std::string setup;
        std::string result;
        std::size_t requests;
        std::size_t deletions;
        bool service_kept;
        // Has a default so that only the rows whose set-up fails at or after the probe need to
        // name it.
        marshaling::HsmResponse probe = probe_answer(256);  // the key check at set-up
    } cases[] = {
        // A signature that brought no approval used none of the session's.
        {"signed without approval", false, false, false, output_answer(bytes(256)), "ok", "ok", 2, 0, true},
        {"refused without approval", false, false, false, answer(281), "ok", "KeyUsage/KeyFunctionNotPermitted", 2, 0,
         true},
        {"signed with approval", true, false, false, output_answer(bytes(256)), "ok", "ok", 2, 1, false},
        {"approval refused", true, true, false, output_answer(bytes(256)), "InternalError", "", 0, 0, true},
        {"refused after approving", true, false, false, answer(281), "ok", "KeyUsage/KeyFunctionNotPermitted", 2, 1,
         false},
        {"token not consumed", true, false, true, output_answer(bytes(256)), "ok", "Provider/InternalError", 2, 1, false},
        // A set-up that fails after approving deletes the approval before it answers.
        {"key check refused after approving", true, false, false, output_answer(bytes(256)),
         "KeyUsage/KeyFunctionNotPermitted", "", 1, 1, false, answer(281)},
        {"modulus too small after approving", true, false, false, output_answer(bytes(256)), "InternalError", "", 1, 1,
         false, probe_answer(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Put back for every case, because the rows that get past approving remove it from the
        // session.
        session_->internal().approved_quorum_token_tracker.insert(kUseKeyQuorumService, approval());
        io_.script({ScriptedIo::reply(c.probe), ScriptedIo::reply(c.sign_answer)});
        QuorumFake quorum;
        quorum.approve_fails = c.approve_fails;
        quorum.delete_fails = c.delete_fails;
        auto run = sign(SignCall{std::nullopt, {bytes(32)}, c.with_approval}, quorum);
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_EQ(run.result, c.result);
        // No request at all for a refused approval proves that approving comes before the key
        // check; a set-up that fails at the probe has made one.
        EXPECT_EQ(io_.requests().size(), c.requests);
        // An attempt counts even if it fails. With delete_fails the HSM has signed, yet the caller
        // gets an error and no signature, as the token was not consumed.
        EXPECT_EQ(quorum.deletions.value(), c.deletions);
        // The entry survives where the call brought no approval or approving failed, and is gone
        // wherever approving succeeded, whether or not a signature followed.
        EXPECT_EQ(session_->internal().approved_quorum_token_tracker.get(kUseKeyQuorumService).has_value(),
                  c.service_kept);
    }
}

// The HSM returns the bytes under the padding; only the same bytes verify.
TEST_F(RsaPkcsSignVerifyTest, VerifyAnswers) {
    const auto expected = bytes(51);
    // The same HSM answers mean other things here than in signing: 129 becomes an invalid
    // signature and 183 a wrong signature length, where signing reports an internal error and a
    // wrong data length. For a modulus of 256 a signature must be longer than 128 bytes to be sent
    // at all.
    const struct {
        const char* what;
        std::size_t signature;
        marshaling::HsmResponse response;
        std::string result;
        std::size_t requests;  // probe included
    } cases[] = {
        {"same bytes", 256, output_answer(bytes(51)), "verdict 0", 2},
        {"other bytes", 256, output_answer(bytes(51, 2)), "SignatureInvalid", 2},
        {"a prefix", 256, output_answer(bytes(50)), "SignatureInvalid", 2},
        {"padding not found", 256, answer(129), "SignatureInvalid", 2},
        {"invalid length", 256, answer(183), "SignatureDataLenRange", 2},
        {"not permitted", 256, answer(281), "KeyUsage/KeyFunctionNotPermitted", 2},
        {"129 bytes reach the HSM", 129, output_answer(bytes(51)), "verdict 0", 2},
        {"128 bytes do not", 128, output_answer(bytes(51)), "SignatureDataLenRange", 1},
        {"no signature", 0, output_answer(bytes(51)), "SignatureDataLenRange", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(c.response)});
        VerifyCall call{std::nullopt, {data_part(expected)}};
        // With a size of 0 no signature part is sent, not even an empty one. The content is
        // arbitrary, because the verdict depends on the bytes that the scripted answer recovers.
        if (c.signature > 0) call.messages.push_back(signature_part(bytes(c.signature, 9)));
        auto [setup, result] = verify(std::move(call));
        EXPECT_EQ(setup, "ok");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
}

// Parts come in any order; a part that would pass the modulus is refused and not sent on.
TEST_F(RsaPkcsSignVerifyTest, VerifyPieces) {
    // Data and signature are summed separately, each against 256. In the first row the signature
    // parts make 100 + 156 = 256 and the data 20 + 31 = 51; in the last the data make 257. Data
    // may go up to the full modulus here, without the 11 bytes that signing holds back.
    const struct {
        const char* what;
        std::vector<std::pair<VerifyMessage::Kind, std::size_t>> parts;
        std::string result;
        std::size_t requests;
    } cases[] = {
        {"interleaved", {{VerifyMessage::Kind::Signature, 100}, {VerifyMessage::Kind::Data, 20},
                         {VerifyMessage::Kind::Signature, 156}, {VerifyMessage::Kind::Data, 31}},
         "verdict 0", 2},
        {"signature one byte over", {{VerifyMessage::Kind::Data, 51}, {VerifyMessage::Kind::Signature, 257}},
         "SignatureDataLenRange", 1},
        {"data over", {{VerifyMessage::Kind::Data, 200}, {VerifyMessage::Kind::Data, 57}}, "Data/DataLenRange", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(output_answer(bytes(51)))});
        VerifyCall call;
        std::size_t data_sent = 0;
        for (const auto& [kind, n] : c.parts) {
            if (kind == VerifyMessage::Kind::Data) {
                // Each piece carries on the pattern where the one before stopped: 20 bytes from 1,
                // then 31 bytes from 21, which together equal the bytes(51) the HSM returns.
                // Pieces that each began at 1 would not verify.
                call.messages.push_back(data_part(bytes(n, static_cast<std::uint8_t>(1 + data_sent))));
                data_sent += n;
            } else {
                call.messages.push_back(signature_part(bytes(n)));
            }
        }
        auto [setup, result] = verify(std::move(call));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
}

}  // namespace rsa_pkcs_sign_verify_test
}  // namespace velmora::session
