// RSA-PSS sign streams over scripted HSM answers: the digest the HSM is asked to sign (the
// host's, checked with OpenSSL, or the caller's), the one-digest limit of the pieces, the key
// check at set-up or the assumed modulus, the calculators, and the quorum approval's fate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "codec/rsa_commands.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"
#include "session/quorum/quorum_steps.hpp"
#include "session/tests/digest_reference.hpp"
#include "session/tests/quorum_fake.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace velmora::session {
namespace rsa_pss_sign_streams_test {

using boost::asio::awaitable;
using fixtures::bytes;
using fixtures::be16;
using fixtures::probe_answer;
using fixtures::answer;
using testing_reference::evp_digest;
using fixtures::QuorumFake;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;

// Turns an error into the text the tables compare, a category and a kind such as
// "Data/DataLenRange". The template lets set-up errors and signing errors, whatever their types,
// go through the same list of categories.
template <class E>
std::string shape_of(const E& e) {
    return test_support::error_shape<core::ProviderError, core::DataError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(e);
}

// shape_of as a named object, for the frames of the shared signing helpers.
struct ShapeOf {
    template <class E>
    std::string operator()(const E& e) const {
        return shape_of(e);
    }
};

// Builds a successful sign answer with status 0, a two-byte length and then n signature bytes
// counting up from 0x40. For n = 256 the payload is 258 bytes long. A test that expects the
// signature back compares it with bytes(256, 0x40), without the length.
marshaling::HsmResponse signature_answer(std::size_t n) {
    auto payload = be16(n);
    auto sig = bytes(n, 0x40);
    payload.insert(payload.end(), sig.begin(), sig.end());
    return answer(0, payload);
}

// Makes a fresh approval on each call, because one is moved into the signing call while another
// may be sitting in the session's tracker.
core::QuorumApproval approval() { return core::QuorumApproval{secret_alloc::SecretVec::copy_of(bytes(8, 0xA0)), {}}; }

// Describes one run of sign_stream. The tests fill it by position, as in SignCall{true, c.hash,
// c.pieces}, so the order of the fields matters. Left-out fields mean SHA-256, no pieces and no
// approval, with the pieces taken as a ready digest.
struct SignCall {
    bool with_digest = false;
    PssHash hash = PssHash::Sha256;
    std::vector<StreamBytes> pieces;
    bool with_approval = false;
};

// Keeps set-up and signing apart. A failed set-up leaves result empty, a failed signing leaves
// setup at "ok" with the error's shape in result, and signature is filled only when both are "ok".
struct SignRun {
    std::string setup;
    std::string result;
    StreamBytes signature;
};

// Drives one signature from set-up to result as a coroutine. Session, key, call and steps are
// taken by value so that they live in the coroutine's frame; io is a reference and must outlive
// the run. The salt length is fixed at 32, which expected_sign_command repeats.
awaitable<SignRun> sign_stream(std::shared_ptr<BreltonSession> session, HsmKey key, SignCall call, QuorumSteps steps,
                               const DriverIo& io) {
    std::optional<core::QuorumApproval> given;
    if (call.with_approval) given = approval();
    auto streams = co_await rsa_pss_sign(session, key, 32, call.hash, call.with_digest, std::move(given),
                                         std::move(steps), io);
    if (!streams) co_return SignRun{shape_of(streams.error()), "", {}};
    // Sending is expected to succeed even for a piece that takes the message past one digest. The
    // refusal arrives through the result receiver, not through send.
    for (auto& piece : call.pieces) EXPECT_TRUE(streams->data_sender.send(std::move(piece)).has_value());
    { auto ended = std::move(streams->data_sender); }
    // The sender was moved into a block of its own just above and destroyed there, which is what
    // tells the stream that the message is complete. With the sender still alive, this receive
    // would wait for a signature that is made only at the end.
    auto result = co_await streams->result_receiver.recv();
    // The receive has two layers. An empty outer value means that the stream went away without any
    // outcome, and the inner value is then the signature or the signing error.
    if (!result) co_return SignRun{"ok", "no result", {}};
    if (!*result) co_return SignRun{"ok", shape_of(result->error()), {}};
    co_return SignRun{"ok", "ok", std::move(**result)};
}

// Copies out the payload alone, so that two requests can be compared by their command bytes.
std::vector<std::uint8_t> payload_of(const marshaling::HsmRequest& request) {
    return std::vector<std::uint8_t>(request.payload().begin(), request.payload().end());
}

class RsaPssSignStreamsTest : public ::testing::Test {
protected:
    // The key is bound to hsm-a, which is why expected_sign_command can build its command with
    // that member's session handle.
    HsmKey key() { return create_ephemeral_key(0x1234, fx_.member("hsm-a"), std::nullopt); }

    SignRun sign(SignCall call, QuorumFake& quorum) {
        auto out = fx_.run(sign_stream(session_, key(), std::move(call), quorum.steps(), io_.io()));
        // Waits until the stream has let go of its quorum steps, so that a caller reading the
        // fake's counters afterwards, such as deletions, does not read them too early. This holds
        // for runs that fail at set-up as well.
        EXPECT_TRUE(quorum.released.wait_for_at_least(1));
        return out;
    }
    SignRun sign(SignCall call) {
        QuorumFake quorum;
        return sign(std::move(call), quorum);
    }
    // The sign command the stream should have sent last, for `digest` and a 256-byte modulus.
    std::vector<std::uint8_t> expected_sign_command(const StreamBytes& digest, PssHash hash) {
        // The session handle is part of the command, so it is read from the live member. Building
        // the expected bytes with the codec itself means these tests pin the arguments passed to
        // it, not the layout it writes.
        const auto session_handle = fx_.member("hsm-a")->get_session_handle();
        EXPECT_TRUE(session_handle.has_value());
        auto built = codec::create_rsa_pss_sign_request(*session_handle, 0x1234, digest, hash, 32, 256);
        EXPECT_TRUE(built.has_value());
        return payload_of(*built);
    }

    // Members are built in the order they are declared, and session_ is made from fx_, so the
    // fixture has to stay first.
    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
    test_support::LogCapture logs_;  // after the fixture, whose own capture it replaces
};

// With a digest the HSM signs OpenSSL's digest of the whole message, however it was split.
TEST_F(RsaPssSignStreamsTest, TheHostDigestOfTheMessageIsSigned) {
    // The bytes count up from 7 and wrap past 255, so a piece can be written by its length and
    // first value. The SHA-224 row sends 7, then 199 bytes from 8 to 206, then 100 bytes from 207
    // on, which join to this same message.
    const StreamBytes message = bytes(300, 7);
    const struct {
        const char* what;
        PssHash hash;
        std::vector<StreamBytes> pieces;
        StreamBytes whole;
    } cases[] = {
        {"sha1 in one piece", PssHash::Sha1, {message}, message},
        {"sha224 in three", PssHash::Sha224, {bytes(1, 7), bytes(199, 8), bytes(100, 207)}, message},
        {"sha256 in two", PssHash::Sha256, {bytes(150, 7), bytes(150, 157)}, message},
        {"sha384 with an empty piece", PssHash::Sha384, {StreamBytes{}, message}, message},
        {"sha512 of nothing", PssHash::Sha512, {}, StreamBytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first reply serves the key check and reports a modulus of 256 bytes; the second
        // serves the signature.
        io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(signature_answer(256))});
        auto run = sign(SignCall{true, c.hash, c.pieces});
        EXPECT_EQ(run.result, "ok");
        EXPECT_EQ(run.signature, bytes(256, 0x40));
        const auto requests = io_.requests();
        ASSERT_EQ(requests.size(), 2U);
        // The last request is the signature, the first being the key check. For the row without
        // pieces this is the digest of the empty message, so a hashing stream signs even when
        // nothing was sent.
        EXPECT_EQ(payload_of(requests.back()), expected_sign_command(evp_digest(c.hash, c.whole), c.hash));
    }
}

// Without a digest the pieces must add up to exactly one digest; a piece that would pass it
// is refused and ends the stream, and a short digest fails only at the end.
TEST_F(RsaPssSignStreamsTest, PiecesWithoutDigest) {
    // The limit follows the chosen hash: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512. In
    // the row one byte over, the first piece fills the digest exactly and the second would make 33
    // bytes, so the count stays at one request, the key check.
    const struct {
        const char* what;
        PssHash hash;
        std::vector<StreamBytes> pieces;
        std::string result;
        std::size_t requests;  // the key check included
    } cases[] = {
        {"one digest", PssHash::Sha256, {bytes(32)}, "ok", 2},
        {"two halves", PssHash::Sha256, {bytes(16), bytes(16, 17)}, "ok", 2},
        {"sha1 digest", PssHash::Sha1, {bytes(20)}, "ok", 2},
        {"sha512 digest", PssHash::Sha512, {bytes(64)}, "ok", 2},
        {"one byte short", PssHash::Sha256, {bytes(31)}, "Data/DataLenRange", 1},
        {"one byte over", PssHash::Sha256, {bytes(32), bytes(1)}, "Data/DataLenRange", 1},
        {"nothing", PssHash::Sha384, {}, "Data/DataLenRange", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The signature reply is scripted for the refused rows too, so a request count of 1 shows
        // that the stream held back and not that the script ran out.
        io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(signature_answer(256))});
        logs_.clear();
        auto run = sign(SignCall{false, c.hash, c.pieces});
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(io_.requests().size(), c.requests);
        if (c.result == "ok") {
            // The joined pieces must reach the HSM as they are, without being hashed again.
            StreamBytes digest;
            for (const auto& p : c.pieces) digest.insert(digest.end(), p.begin(), p.end());
            EXPECT_EQ(payload_of(io_.requests().back()), expected_sign_command(digest, c.hash));
        }
    }
    io_.script({ScriptedIo::reply(probe_answer(256))});
    logs_.clear();
    (void)sign(SignCall{false, PssHash::Sha256, {bytes(31)}});
    // The logs were cleared just before this last run, so the count covers that run alone: 31
    // bytes given against the 32 of SHA-256.
    EXPECT_EQ(logs_.count(spdlog::level::err, "Buffer length 31 does not match expected input length 32"), 1U);
}

// A key check that fails ends the set-up with its own error; nothing is signed.
TEST_F(RsaPssSignStreamsTest, SetUpKeyCheck) {
    // A bare status 0 counts as a failure, because the key check needs an answer that reports the
    // size of the result.
    const struct {
        const char* what;
        marshaling::HsmResponse probe;
        std::string setup;
    } cases[] = {
        {"accepted", probe_answer(256), "ok"},
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted"},
        {"plain success", answer(0), "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(c.probe), ScriptedIo::reply(signature_answer(256))});
        auto run = sign(SignCall{false, PssHash::Sha256, {bytes(32)}});
        EXPECT_EQ(run.setup, c.setup);
    }
}

// A whole digest signs as its stream would: the same road, requests, lines and signature.
TEST_F(RsaPssSignStreamsTest, AWholeDigestSignsAsItsStreamWould) {
    // Each row is signed twice, once through the stream and once through the signer that takes the
    // digest whole. A setup error leaves result empty, and "gone" stands for a signature that was
    // given up before any digest was fed.
    const struct {
        const char* what;
        std::optional<std::size_t> digest;  // none: given up unfed
        PssHash hash;
        bool at_init;
        marshaling::HsmResponse probe;
        marshaling::HsmResponse signed_answer;
        std::string setup;
        std::string result;
        std::size_t requests;  // the key check (when at set-up), the signature
    } cases[] = {
        {"a sha-256 digest", 32, PssHash::Sha256, true, probe_answer(256), signature_answer(256), "ok", "ok", 2},
        {"a sha-512 digest", 64, PssHash::Sha512, true, probe_answer(256), signature_answer(256), "ok", "ok", 2},
        {"one byte over is refused unsent", 33, PssHash::Sha256, true, probe_answer(256), signature_answer(256), "ok",
         "Data/DataLenRange", 1},
        {"one byte short is refused at the end", 31, PssHash::Sha256, true, probe_answer(256), signature_answer(256),
         "ok", "Data/DataLenRange", 1},
        {"a short signature is padded back", 32, PssHash::Sha256, true, probe_answer(256), signature_answer(255), "ok",
         "ok", 2},
        {"the HSM refuses the signature", 32, PssHash::Sha256, true, probe_answer(256), answer(281), "ok",
         "KeyUsage/KeyFunctionNotPermitted", 2},
        {"given up unfed", std::nullopt, PssHash::Sha256, true, probe_answer(256), signature_answer(256), "ok", "gone",
         1},
        {"the key refused at set-up", 32, PssHash::Sha256, true, answer(281), signature_answer(256),
         "KeyUsage/KeyFunctionNotPermitted", "", 1},
        {"the assumed modulus", 32, PssHash::Sha256, false, probe_answer(256), signature_answer(256), "ok", "ok", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto both = fixtures::sign_both_ways(
            {c.digest, c.at_init, c.probe, c.signed_answer},
            [&](const std::shared_ptr<BreltonSession>& session, const HsmKey& key, const DriverIo& io) {
                // The stream is opened without hashing and without an approval, since the
                // whole-digest signer has no argument for either.
                return rsa_pss_sign(session, key, 32, c.hash, false, std::nullopt, session_quorum_steps(session), io);
            },
            [&](const std::shared_ptr<BreltonSession>& session, const HsmKey& key, const DriverIo& io) {
                return rsa_pss_signer(session, key, 32, c.hash, io);
            },
            ShapeOf{});
        fixtures::expect_same_roads(both, c.setup, c.result, c.requests);
        // Only signed rows are compared by their last request. In a refused or abandoned row that
        // request may be the key check, or there may be no signature at all.
        if (c.result == "ok") {
            // The size holds for two less obvious rows. A signature of 255 bytes grows to the
            // reported 256, while with the assumed modulus of 512 the 256 bytes received are left
            // as they came.
            EXPECT_EQ(both.once.signature.size(), 256u);
            EXPECT_EQ(payload_of(both.once_requests.back()), payload_of(both.stream_requests.back()));
        }
    }
}

// Without the key check at set-up the modulus is taken as 512 and nothing is sent before the
// sign; the final-length query still asks an HSM, every time it is final.
TEST_F(RsaPssSignStreamsTest, AssumedModulusAndCalculators) {
    // A fixture of its own is needed because the key check is switched off in the configuration;
    // the class's session keeps it on.
    SessionFixture fx{{"hsm-a", "hsm-b"},
                      [](config::VelmoraCluster& e) { e.cluster.options.emplace().validate_key_at_init = false; },
                      {5, 7}};
    auto session = fx.session_with(nullptr);
    auto k = create_ephemeral_key(0x1234, fx.member("hsm-a"), std::nullopt);
    // A reply is ready, yet both set-ups below must leave the request list empty. The same reply
    // later serves the final-length queries.
    io_.script({ScriptedIo::reply(probe_answer(256))});
    auto plain = fx.run(rsa_pss_sign(session, k, 32, PssHash::Sha256, false, std::nullopt,
                                     session_quorum_steps(session), io_.io()));
    ASSERT_TRUE(plain.has_value());
    auto hashed = fx.run(rsa_pss_sign(session, k, 32, PssHash::Sha256, true, std::nullopt,
                                      session_quorum_steps(session), io_.io()));
    ASSERT_TRUE(hashed.has_value());
    EXPECT_TRUE(io_.requests().empty());

    const auto shape = [](const auto& r) { return test_support::error_shape<core::DataError>(r); };
    // Without hashing the input itself is limited to one digest, so 33 bytes or SIZE_MAX is
    // refused, final or not. With hashing the input length does not matter: the answer is 0 until
    // the call is final and then the assumed 512.
    const struct {
        const char* what;
        std::size_t input;
        bool is_final;
        std::string plain, hashed;
    } cases[] = {
        {"one digest, not final", 32, false, "ok:0", "ok:0"},
        {"one digest, final", 32, true, "ok:512", "ok:512"},
        {"past one digest", 33, true, "Data/DataLenRange", "ok:512"},
        {"overflows", SIZE_MAX, false, "Data/DataLenRange", "ok:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shape(fx.run(plain->request_expected_length(c.input, c.is_final))), c.plain);
        EXPECT_EQ(shape(fx.run(hashed->request_expected_length(c.input, c.is_final))), c.hashed);
    }
    EXPECT_EQ(shape(fx.run(plain->request_expected_length_for_sent_data(false))), "ok:0");
    EXPECT_TRUE(io_.requests().empty());
    // The query for data already sent gives the 256 an HSM reports, not the assumed 512. Asking
    // twice makes two requests, so the size is not remembered, and the single scripted reply
    // serves both.
    EXPECT_EQ(shape(fx.run(plain->request_expected_length_for_sent_data(true))), "ok:256");
    EXPECT_EQ(shape(fx.run(plain->request_expected_length_for_sent_data(true))), "ok:256");
    EXPECT_EQ(io_.requests().size(), 2U);
    // A refused key check loses its category in this query: status 281, a key-usage error at
    // set-up, comes out as an internal error here.
    io_.script({ScriptedIo::reply(answer(281))});
    EXPECT_EQ(shape_of(fx.run(plain->request_expected_length_for_sent_data(true)).error()), "InternalError");

    // The assumed size is what the sign command asks room for.
    io_.script({ScriptedIo::reply(signature_answer(256))});
    // The length queries above, the failed one included, leave the stream usable, so it still
    // takes its digest and signs.
    ASSERT_TRUE(plain->data_sender.send(bytes(32)).has_value());
    { auto ended = std::move(plain->data_sender); }
    auto signed_ = fx.run(plain->result_receiver.recv());
    ASSERT_TRUE(signed_.has_value() && signed_->has_value());
    const auto session_handle = fx.member("hsm-a")->get_session_handle();
    ASSERT_TRUE(session_handle.has_value());
    // The command still asks for 512 bytes although the queries learned 256. The modulus fixed at
    // set-up is not replaced by what a query finds.
    auto built = codec::create_rsa_pss_sign_request(*session_handle, 0x1234, bytes(32), PssHash::Sha256, 32, 512);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(payload_of(io_.requests().back()), payload_of(*built));
    { auto ended = std::move(hashed->data_sender); }
    // Ends the second stream and waits for its outcome while the local fixture is alive. Just the
    // arrival of an outcome is checked, not whether it is a signature.
    EXPECT_TRUE(fx.run(hashed->result_receiver.recv()).has_value());
}

// The approval is made first and consumed after a signature; a failure after approving
// deletes it; every signature forgets the session's key-use approval.
TEST_F(RsaPssSignStreamsTest, QuorumApproval) {
    // Requests count the key check and the signature. A refused approval ends the set-up with 0
    // requests, so approving comes before the key check. When the token cannot be consumed, the
    // HSM has signed already (2 requests), but the caller gets an error in place of the signature.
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
    } cases[] = {
        // A signature that brought no approval used none of the session's.
        {"signed without approval", false, false, false, signature_answer(256), "ok", "ok", 2, 0, true},
        {"refused without approval", false, false, false, answer(281), "ok", "KeyUsage/KeyFunctionNotPermitted", 2, 0,
         true},
        {"signed with approval", true, false, false, signature_answer(256), "ok", "ok", 2, 1, false},
        {"approval refused", true, true, false, signature_answer(256), "Provider/InternalError", "", 0, 0, true},
        {"refused after approving", true, false, false, answer(281), "ok", "KeyUsage/KeyFunctionNotPermitted", 2, 1,
         false},
        {"token not consumed", true, false, true, signature_answer(256), "ok", "Provider/InternalError", 2, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows that carry an approval remove this entry, so it is put back before each row.
        session_->internal().approved_quorum_token_tracker.insert(5, approval());
        io_.script({ScriptedIo::reply(probe_answer(256)), ScriptedIo::reply(c.sign_answer)});
        QuorumFake quorum;
        quorum.approve_fails = c.approve_fails;
        quorum.delete_fails = c.delete_fails;
        auto run = sign(SignCall{false, PssHash::Sha256, {bytes(32)}, c.with_approval}, quorum);
        EXPECT_EQ(run.setup, c.setup);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(io_.requests().size(), c.requests);
        // The fake counts attempts to delete, so a deletion that fails still counts as 1.
        EXPECT_EQ(quorum.deletions.value(), c.deletions);
        // The entry goes whenever an approval was made and the HSM was asked to sign, even if it
        // refused. It stays when the call carried no approval or when approving failed.
        EXPECT_EQ(session_->internal().approved_quorum_token_tracker.get(5).has_value(), c.service_kept);
    }
}

}  // namespace rsa_pss_sign_streams_test
}  // namespace velmora::session
