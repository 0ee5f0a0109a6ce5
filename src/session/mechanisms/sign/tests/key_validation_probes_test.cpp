// Key validations over scripted answers: what each probe answer becomes, a transport
// failure per error family, and the driver's retries around a probe.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/mechanisms/cipher/validate_key_for_encrypt_decrypt.hpp"
#include "session/mechanisms/sign/validate_key_for_sign_verify.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace key_validation_probes_test {

using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;

// "ok", "ok:<length>", or the error's variant and the kind of the block it carries.
template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError>(r);
}

class KeyValidationProbesTest : public ::testing::Test {
protected:
    // Both nodes hold the key, so it passes the availability check.
    static HsmKey key() {
        auto k = std::make_shared<PersistentHsmKey>();
        k->hsm_handle = handle_to_bytes(0x1234);
        k->available_nodes.insert(5);
        k->available_nodes.insert(7);
        return HsmKey(k);
    }
    std::string ec_sign(BreltonSession& s) {
        return shape(fx_.run(send_ec_sign_init_validation_request(s.internal(), key(), io_.io())));
    }
    std::string eddsa_sign(BreltonSession& s) {
        return shape(fx_.run(send_eddsa_sign_init_validation_request(s.internal(), key(), core::Ed25519Variant::Ed25519,
                                                                     io_.io())));
    }
    std::string mldsa_sign(BreltonSession& s) {
        return shape(fx_.run(send_mldsa_sign_init_validation_request(s.internal(), key(), io_.io())));
    }
    std::string aes_encrypt(BreltonSession& s) {
        return shape(fx_.run(validate_key_for_aes_encrypt(s.internal(), key(), io_.io())));
    }
    std::string rsa_decrypt(BreltonSession& s) {
        return shape(fx_.run(validate_key_for_rsa_decrypt(s.internal(), key(), io_.io())));
    }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
};

// The ECDSA and EdDSA probes read alike; a refusal is charged to the connection that gave
// it when the error counts against it.
TEST_F(KeyValidationProbesTest, SignProbeAnswers) {
    auto s = fx_.session_with(nullptr);
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
        std::string ec;
        std::string mldsa;
        std::size_t ec_charged;
        std::size_t mldsa_charged;
        std::size_t requests = 1;  // per probe, never repeated
    } cases[] = {
        {"result size 2 x 32", 183, {0x00, 0x40}, "ok:32", "UnexpectedFailure", 0, 1},
        {"odd double prime length", 183, {0x00, 0x41}, "UnexpectedFailure", "UnexpectedFailure", 1, 1},
        {"no length at all", 183, {}, "UnexpectedFailure", "UnexpectedFailure", 1, 1},
        {"plain success", 0, {}, "UnexpectedFailure", "UnexpectedFailure", 1, 1},
        {"quorum failed", 213, {}, "UnexpectedFailure", "QuorumRequired", 1, 0},
        {"device failure", 152, {}, "Device/DeviceError", "Device/DeviceError", 1, 1},
        // Each of the two holders is asked once before the lack is believed.
        {"key does not exist", 208, {}, "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", 0, 0, 2},
        // A key the HSM refuses this user is there: the answer stands, nobody else is asked.
        {"key access denied", 198, {}, "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid", 0, 0},
        {"key not permitted", 281, {}, "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyFunctionNotPermitted", 0, 0},
    };
    const auto charged = [this] { return fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::reply(answer(c.status, c.payload))});
        std::size_t before = charged();
        EXPECT_EQ(ec_sign(*s), c.ec);
        EXPECT_EQ(charged() - before, c.ec_charged) << "ECDSA";
        before = charged();
        EXPECT_EQ(eddsa_sign(*s), c.ec);
        EXPECT_EQ(charged() - before, c.ec_charged) << "EdDSA";
        before = charged();
        EXPECT_EQ(mldsa_sign(*s), c.mldsa);
        EXPECT_EQ(charged() - before, c.mldsa_charged) << "ML-DSA";
        EXPECT_EQ(io_.requests().size(), 3 * c.requests);
    }
    io_.script({ScriptedIo::reply(answer(183, {0x00, 0x41}))});
    auto odd = fx_.run(send_ec_sign_init_validation_request(s->internal(), key(), io_.io()));
    ASSERT_FALSE(odd.has_value());
    EXPECT_TRUE(odd.error().display().starts_with(
        "Unexpected failure validating EC key for sign and get prime length. Reason "));
}

TEST_F(KeyValidationProbesTest, ATransportFailureInEachErrorFamily) {
    auto s = fx_.session_with(nullptr);
    const struct {
        const char* what;
        core::HsmConnectionError failure;
        std::string ec;
        std::string cipher;
    } cases[] = {
        {"connection lost", fixtures::dropped(), "Device/Disconnected", "Device/Disconnected"},
        {"answer unreadable", fixtures::garbled(), "UnexpectedFailure", "Provider/InternalError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::fail(c.failure)});
        EXPECT_EQ(ec_sign(*s), c.ec);
        EXPECT_EQ(aes_encrypt(*s), c.cipher);
    }
}

TEST_F(KeyValidationProbesTest, CipherProbeAnswersAndRetries) {
    const auto throttled = ScriptedIo::reply(answer(187));
    const auto usable = ScriptedIo::reply(answer(183, {0x01, 0x00}));
    const struct {
        const char* what;
        std::vector<ScriptedIo::Step> script;
        std::string aes;
        std::string rsa;
        std::size_t waits;  // per validation
    } cases[] = {
        {"usable", {usable}, "ok", "ok:256", 0},
        {"length cut short", {ScriptedIo::reply(answer(183, {0x01}))}, "ok", "Provider/InternalError", 0},
        {"plain success", {ScriptedIo::reply(answer(0))}, "Provider/InternalError", "Provider/InternalError", 0},
        {"not permitted", {ScriptedIo::reply(answer(281))}, "KeyUsage/KeyFunctionNotPermitted",
         "KeyUsage/KeyFunctionNotPermitted", 0},
        {"throttled twice, then usable", {throttled, throttled, usable}, "ok", "ok:256", 2},
        {"throttled three times", {throttled}, "Device/Throttled", "Device/Throttled", 2},
    };
    auto s = fx_.session_with(std::make_unique<fixtures::FixedRetry>(2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script(c.script);
        EXPECT_EQ(aes_encrypt(*s), c.aes);
        EXPECT_EQ(io_.waits().size(), c.waits);
        io_.script(c.script);
        EXPECT_EQ(rsa_decrypt(*s), c.rsa);
        EXPECT_EQ(io_.waits().size(), c.waits);
    }
}

// An HSM policy that refuses a verify probe reads as the operation not implemented there,
// named for the probe, with the policy's code in one ERROR line.
TEST_F(KeyValidationProbesTest, VerifyProbeRefusedByPolicy) {
    auto s = fx_.session_with(nullptr);
    const struct {
        const char* what;
        std::function<std::expected<void, KeyValidationError>()> probe;
        std::string text;
    } cases[] = {
        {"EdDSA",
         [&] { return fx_.run(validate_key_for_eddsa_verify(s->internal(), key(), core::Ed25519Variant::Ed25519, io_.io())); },
         "EdDSA Verify on HSM."},
        {"ECDSA", [&] { return fx_.run(validate_key_for_ecdsa_verify(s->internal(), key(), io_.io())); },
         "Ecdsa verify on HSM."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::LogCapture logs;
        io_.script({ScriptedIo::reply(answer(178))});
        auto refused = c.probe();
        EXPECT_EQ(shape(refused), "Provider/OperationNotImplemented");
        if (!refused) {
            EXPECT_EQ(refused.error().display(), "The following operation is not implemented: " + c.text + ".");
        }
        EXPECT_EQ(fixtures::error_lines(logs), std::vector<std::string>{"HSM policy error. Inner code: 178"});
        EXPECT_EQ(io_.requests().size(), 1u);
    }
}

TEST_F(KeyValidationProbesTest, RsaSignatureLengthQuery) {
    auto s = fx_.session_with(nullptr);
    const auto query = [&](bool is_final) {
        return fx_.run(send_rsa_pkcs_sign_validation_request(s->internal(), key(), is_final, io_.io()));
    };
    io_.script({ScriptedIo::reply(answer(183, {0x02, 0x00}))});
    EXPECT_EQ(shape(query(false)), "ok:0");
    EXPECT_TRUE(io_.requests().empty()) << "a query that is not final sends nothing";
    EXPECT_EQ(shape(query(true)), "ok:512");
    // Every failure is one internal error holding the signing error.
    io_.script({ScriptedIo::reply(answer(281))});
    auto refused = query(true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name(), "InternalError");
    EXPECT_EQ(refused.error().display(), core::KeyUsageError(core::KeyUsageErrorKind::KeyFunctionNotPermitted).display());
    io_.script({ScriptedIo::reply(answer(0))});
    EXPECT_EQ(shape(query(true)), "InternalError");
}

}  // namespace key_validation_probes_test
}  // namespace velmora::session
