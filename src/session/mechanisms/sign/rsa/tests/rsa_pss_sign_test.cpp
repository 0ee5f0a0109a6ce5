// RSA-PSS signing over scripted answers: the sign-init key check (what each answer becomes,
// which failures charge the connection, the availability gate before any probe) and the
// sign request (the command sent, what each answer becomes, and the refusals of the codec
// that end the request before anything is sent).

#include "session/mechanisms/sign/rsa/rsa_pss_sign.hpp"

#include <gtest/gtest.h>

#include "codec/rsa_commands.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/mechanisms/sign/rsa/rsa_pss_sign_errors.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_pss_sign_test {

using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;

// In decimal this is 4660, the number that appears in the availability refusal below.
constexpr std::uint64_t kHandle = 0x1234;

// Renders a result or a bare error as text: "ok:" and the value, as in "ok:256", or the category
// and kind of the error. Errors outside the listed categories show their kind alone, such as
// "ArgumentsBad".
template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError, core::DataError>(r);
}

std::vector<std::uint8_t> payload_of(const marshaling::HsmRequest& request) {
    return std::vector<std::uint8_t>(request.payload().begin(), request.payload().end());
}

// A signature is shown by its length, as in "ok:256 bytes", so this function checks no content.
// Errors go through shape and read the same as those of the key check.
std::string shape_bytes(const std::expected<StreamBytes, session::RsaPssSignError>& r) {
    return r ? "ok:" + std::to_string(r->size()) + " bytes" : shape(r.error());
}

// The nodes decide whether the key passes the availability gate: two of them pass, a single one is
// refused.
HsmKey key_on(std::vector<std::uint32_t> nodes) { return fixtures::persistent_key_on(kHandle, nodes); }

// A PSS sign answer: the big-endian length, then the signature.
marshaling::HsmResponse signed_answer(std::size_t length) {
    // The length is split into high and low byte, so 257 becomes 0x01, 0x01. The signature then
    // counts up from 1, which makes its first byte nonzero and keeps padding zeros in front of it
    // visible.
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i) payload.push_back(static_cast<std::uint8_t>(i + 1));
    return answer(0, std::move(payload));
}

class RsaPssSignTest : public ::testing::Test {
protected:
    // Runs the sign-init key check alone. The default key is on both nodes, so a test that is not
    // about availability gets past the gate.
    std::expected<std::uint64_t, provider::RsaSignError> check(HsmKey key = key_on({5, 7})) {
        return fx_.run(rsa_sign_init_request_body(session_->internal(), std::move(key), io_.io()));
    }
    // By default for a modulus of 256 bytes that an HSM reported.
    std::expected<StreamBytes, session::RsaPssSignError> sign(StreamBytes digest = StreamBytes(32, 0xAB),
                                                               std::uint64_t salt = 32, PssHash hash = PssHash::Sha256,
                                                               HsmKey key = key_on({5, 7}),
                                                               RsaPkcsModulus modulus = {256, true}) {
        // The request body is called directly, without the stream in front, so a test can choose
        // digest, salt, hash and modulus freely. The flag in the modulus tells a size reported by
        // an HSM (true) from an assumed one (false).
        return fx_.run(
            rsa_pss_sign_request_body(session_->internal(), key, std::move(digest), modulus, salt, hash, io_.io()));
    }
    // Adds up both members because either of them may have served the request. The counters run on
    // across the rows of a table, so tests compare the sum before and after a call.
    std::size_t charged() { return fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b"); }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
    ScriptedIo io_;
};

TEST_F(RsaPssSignTest, KeyCheckReadsEachAnswer) {
    // Acceptance is status 183 with a two-byte size, 0x01 0x00 being 256. The same status without
    // a size is an internal error and is charged to the connection, as is a plain success.
    // Refusals about the key, the login or the arguments charge nothing.
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
        std::string outcome;
        std::size_t charged;
    } cases[] = {
        {"result size 256", 183, {0x01, 0x00}, "ok:256", 0},
        {"result size 512", 183, {0x02, 0x00}, "ok:512", 0},
        {"no size", 183, {}, "Provider/InternalError", 1},
        {"plain success", 0, {}, "Provider/InternalError", 1},
        {"function failed", 192, {}, "Provider/FunctionFailed", 1},
        {"not permitted", 281, {}, "KeyUsage/KeyFunctionNotPermitted", 0},
        {"device failure", 152, {}, "Device/DeviceError", 1},
        {"bad arguments", 130, {}, "ArgumentsBad", 0},
        {"not logged in", 160, {}, "Authentication/UserNotLoggedIn", 0},
        // The key check boxes a pending login; only the sign request reads it as a login.
        {"login pending", 205, {}, "Provider/InternalError", 0},
        {"key size", 177, {}, "KeyUsage/KeySizeRange", 0},
        {"key type", 280, {}, "KeyUsage/KeyTypeInconsistent", 0},
        {"invalid input", 129, {}, "Provider/InternalError", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = charged();
        io_.script({ScriptedIo::reply(answer(c.status, c.payload))});
        EXPECT_EQ(shape(check()), c.outcome);
        EXPECT_EQ(io_.requests().size(), 1U);
        EXPECT_EQ(charged() - before, c.charged);
    }
    // Runs the plain success once more for its text, since the table sees only category and kind.
    io_.script({ScriptedIo::reply(answer(0))});
    auto accepted = check();
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().display(), "Unexpected success code received for sign.");
}

TEST_F(RsaPssSignTest, KeyCheckSendsTheSignInitProbeAndLogsARefusal) {
    // The two bytes 0x01 0x80 are 384, a size whose low byte is not zero, so both bytes have to be
    // read.
    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x80}))});
    EXPECT_EQ(shape(check()), "ok:384");
    ASSERT_EQ(io_.requests().size(), 1U);
    // The request may go to either HSM, and each has its own session handle. The expected probe
    // must therefore be built with the handle of the member that received it.
    auto member = fx_.member(io_.sent_to().front() == fx_.member("hsm-a")->display() ? "hsm-a" : "hsm-b");
    const auto session_handle = member->get_session_handle();
    ASSERT_TRUE(session_handle.has_value());
    // The probe takes nothing but the session handle and the key handle; hash and salt play no
    // part in the key check.
    auto probe = codec::create_rsa_pkcs_init_request(*session_handle, kHandle);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(payload_of(io_.requests().front()), payload_of(*probe));

    // Starts capturing after the accepted check, so the one line counted below belongs to the
    // refusal.
    test_support::LogCapture logs;
    io_.script({ScriptedIo::reply(answer(281))});
    (void)check();
    EXPECT_EQ(logs.count(spdlog::level::err, "Rsa pkcs pss sign init failed with: "), 1U);
}

TEST_F(RsaPssSignTest, AKeyOnOneHsmIsRefusedBeforeAnythingIsSent) {
    // An acceptable answer is waiting, so an empty request list at the end shows that the gate
    // stopped both calls.
    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x00}))});
    const std::string refused =
        "Key 4660 does not meet the availability requirements - The key must be available on at least 2 HSMs before "
        "being used.";
    auto checked = check(key_on({5}));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().display(), refused);
    // Signing applies the gate by itself and gives the same text, so it does not rely on an
    // earlier key check having been made.
    auto signed_ = sign(StreamBytes(32, 1), 32, PssHash::Sha256, key_on({5}));
    ASSERT_FALSE(signed_.has_value());
    EXPECT_EQ(signed_.error().display(), refused);
    EXPECT_TRUE(io_.requests().empty());
}

TEST_F(RsaPssSignTest, SignRequestCarriesTheDigestHashSaltAndOutputLength) {
    // Digest length, hash and salt all differ from the defaults of sign(), so a value that was
    // fixed or dropped on the way would show up in the compared payload.
    const StreamBytes digest(48, 0x5C);
    io_.script({ScriptedIo::reply(signed_answer(256))});
    auto signature = sign(digest, 20, PssHash::Sha384);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->size(), 256U);
    // The generated signature starts with 1, so this shows that the length bytes in front of it
    // were taken off.
    EXPECT_EQ(signature->front(), 1);
    ASSERT_EQ(io_.requests().size(), 1U);
    auto member = fx_.member(io_.sent_to().front() == fx_.member("hsm-a")->display() ? "hsm-a" : "hsm-b");
    const auto session_handle = member->get_session_handle();
    ASSERT_TRUE(session_handle.has_value());
    auto expected = codec::create_rsa_pss_sign_request(*session_handle, kHandle, digest, PssHash::Sha384, 20, 256);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(payload_of(io_.requests().front()), payload_of(*expected));
}

TEST_F(RsaPssSignTest, SignRequestReadsEachAnswer) {
    // Some statuses read differently here than in the key check. Status 183 was acceptance there
    // and is a bad data length here, 129 was an internal error and is invalid data, and 205 was an
    // internal error and is a missing login. The row "length past the payload" announces 256 bytes
    // but brings one.
    const struct {
        const char* what;
        marshaling::HsmResponse response;
        std::string outcome;
        std::size_t charged;
    } cases[] = {
        {"signature", signed_answer(256), "ok:256 bytes", 0},
        {"short signature, padded to the modulus", signed_answer(255), "ok:256 bytes", 0},
        {"signature longer than the modulus", signed_answer(257), "Provider/InternalError", 1},
        {"length past the payload", answer(0, {0x01, 0x00, 0x01}), "Provider/InternalError", 1},
        {"function failed", answer(192), "Provider/FunctionFailed", 1},
        {"not permitted", answer(281), "KeyUsage/KeyFunctionNotPermitted", 0},
        {"device failure", answer(152), "Device/DeviceError", 1},
        {"bad arguments", answer(130), "ArgumentsBad", 0},
        {"invalid length", answer(183), "Data/DataLenRange", 0},
        {"login pending", answer(205), "Authentication/UserNotLoggedIn", 0},
        {"not logged in", answer(160), "Authentication/UserNotLoggedIn", 0},
        {"key size", answer(177), "KeyUsage/KeySizeRange", 0},
        {"key type", answer(280), "KeyUsage/KeyTypeInconsistent", 0},
        {"invalid input", answer(129), "Data/DataInvalid", 0},
        {"function failed code", answer(172), "Data/DataInvalid", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = charged();
        io_.script({ScriptedIo::reply(c.response)});
        // Called with its defaults, sign() expects a modulus of 256 reported by an HSM, which is
        // why 255 bytes come back as 256 and 257 are refused.
        EXPECT_EQ(shape_bytes(sign()), c.outcome);
        EXPECT_EQ(io_.requests().size(), 1U);
        EXPECT_EQ(charged() - before, c.charged);
    }
    // A pending login is told to the caller in the words for a missing login, while one line in
    // the log records the failed operation.
    test_support::LogCapture logs;
    io_.script({ScriptedIo::reply(answer(205))});
    auto pending = sign();
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().display(),
              "The desired action cannot be performed because an appropriate user is not logged in.");
    EXPECT_EQ(logs.count(spdlog::level::err, "Rsa Pkcs Pss operation failed on the HSM. Error: "), 1U);
}

// A signature is fitted to the modulus as PKCS#1 v1.5 signing fits it: the leading zero
// bytes an HSM left out come back when an HSM reported the modulus size, never to an
// assumed one; a signature longer than the modulus is refused with both lengths.
TEST_F(RsaPssSignTest, TheSignatureIsFittedToTheModulus) {
    // With a reported 256, a signature of 254 bytes gets 256 - 254 = 2 zeros in front. With an
    // assumed 512, 256 bytes are left alone: padding them would put 256 zeros before a signature
    // that may already be complete.
    const struct {
        const char* what;
        std::size_t sent;
        RsaPkcsModulus modulus;
        std::size_t zeros;  // in front of what the HSM sent
    } cases[] = {
        {"reported modulus, short", 254, {256, true}, 2},
        {"reported modulus, exact", 256, {256, true}, 0},
        {"assumed modulus, short", 256, {512, false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept in a variable because its payload is needed again to build the expected signature.
        const marshaling::HsmResponse response = signed_answer(c.sent);
        io_.script({ScriptedIo::reply(response)});
        auto signature = sign(StreamBytes(32, 0xAB), 32, PssHash::Sha256, key_on({5, 7}), c.modulus);
        ASSERT_TRUE(signature.has_value()) << signature.error().display();
        StreamBytes expected(c.zeros, 0);
        // Skips the two length bytes, which are not part of the signature.
        expected.insert(expected.end(), response.payload.begin() + 2, response.payload.end());
        EXPECT_EQ(*signature, expected);
    }
    io_.script({ScriptedIo::reply(signed_answer(300))});
    auto longer = sign(StreamBytes(32, 0xAB), 32, PssHash::Sha256, key_on({5, 7}), {256, true});
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().display(), "The HSM returned a signature of 300 bytes for a modulus of 256 bytes.");
}

TEST_F(RsaPssSignTest, CodecRefusalsEndTheRequestBeforeAnythingIsSent) {
    // Both values are the first ones past a limit: 4294967296 does not fit in 32 bits and 65536
    // does not fit in 16. The shift is done on a 64-bit one, since shifting a 32-bit value by 32
    // is undefined.
    const struct {
        const char* what;
        StreamBytes digest;
        std::uint64_t salt;
        std::string outcome;
        std::string text;
    } cases[] = {
        {"salt beyond 32 bits", StreamBytes(32, 1), std::uint64_t{1} << 32, "InvalidSaltLength",
         "Salt length 4294967296 provided for RSA PKCS PSS operation is invalid."},
        {"data of 65536 bytes", StreamBytes(65536, 1), 32, "Data/DataLenRange",
         "The input data to a cryptographic operation has a bad length."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A good signature is scripted, so a request sent in spite of the refusal would come back
        // as a success.
        io_.script({ScriptedIo::reply(signed_answer(256))});
        auto refused = sign(c.digest, c.salt);
        EXPECT_EQ(shape_bytes(refused), c.outcome);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), c.text);
        EXPECT_TRUE(io_.requests().empty());
    }
}

TEST_F(RsaPssSignTest, TransportFailures) {
    const struct {
        const char* what;
        core::HsmConnectionError failure;
        std::string outcome;
    } cases[] = {
        {"connection lost", fixtures::dropped(), "Device/Disconnected"},
        {"answer unreadable", fixtures::garbled(), "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One scripted failure serves both calls below, so the key check and the signature are
        // held to the same outcome.
        io_.script({ScriptedIo::fail(c.failure)});
        EXPECT_EQ(shape(check()), c.outcome);
        EXPECT_EQ(shape_bytes(sign()), c.outcome);
    }
}

// Calls the conversion functions directly, with no session or HSM, for failures that the scripted
// runs above do not produce.
TEST(RsaPssSignConversions, ConnectionLookupAndBuilderFailures) {
    using provider::GetHsmConnectionError;
    using K = provider::GetHsmConnectionErrorKind;
    test_support::LogCapture logs;
    EXPECT_EQ(shape(session::rsa_pss_sign_error_from_get_hsm_connection_error(GetHsmConnectionError(K::HsmDisconnected))),
              "Device/Disconnected");
    EXPECT_EQ(
        shape(session::rsa_pss_sign_error_from_get_hsm_connection_error(GetHsmConnectionError(K::NoMatchingHsmFound))),
        "KeyUsage/KeyHandleInvalid");
    // The capture spans both lookups, so the count of 1 also shows that the disconnected one did
    // not write this line.
    EXPECT_EQ(logs.count(spdlog::level::err, "No HSM matching the specified criteria was found"), 1U);

    using R = codec::RsaPssSignRequestError;
    // A modulus that is too large for the command is reported as a problem of the key, not of the
    // data being signed.
    const auto modulus = session::rsa_pss_sign_error_from_request_error(
        R(R::Kind::ModulusSizeTooLarge, {core::Field::number(70000)}));
    EXPECT_EQ(shape(modulus), "KeyUsage/KeySizeRange");
    const auto vendor = session::rsa_pss_sign_error_from_request_error(R(R::Kind::Internal));
    EXPECT_EQ(shape(vendor), "Provider/InternalError");
    // The internal error keeps the codec's own text, so nothing of the cause is lost in the
    // conversion.
    EXPECT_EQ(vendor.display(), R(R::Kind::Internal).display());
}

}  // namespace rsa_pss_sign_test
}  // namespace velmora::session
