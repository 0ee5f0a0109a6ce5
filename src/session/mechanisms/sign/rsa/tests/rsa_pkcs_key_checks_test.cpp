// The RSA PKCS#1 v1.5 sign and verify key checks over scripted answers: what each answer
// becomes for both checks, what is sent, when a connection is charged with an error, the
// availability gate before any probe, retries of throttled answers, and the conversion of
// the checks' error into the operations' errors.

#include "session/mechanisms/sign/rsa/rsa_pkcs_key_checks.hpp"

#include <gtest/gtest.h>

#include "codec/rsa_commands.hpp"
#include "session/mechanisms/sign/rsa/rsa_errors.hpp"
#include "session/records/crypto_operation_errors.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_pkcs_key_checks_test {

using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;

// In decimal this is 4660, the number spelled out in the availability message and in the trace
// lines expected below.
constexpr std::uint64_t kHandle = 0x1234;

// Takes a whole result as well as a bare error. A success reads as "ok:" and the value, such as
// "ok:256", so one string column can describe both outcomes.
template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(r);
}

// The nodes decide whether the key passes the availability gate. On {5, 7} it is on both HSMs of
// the fixture, while on {5} it falls short of the two that are required.
HsmKey key_on(std::vector<std::uint32_t> nodes) { return fixtures::persistent_key_on(kHandle, nodes); }

class RsaPkcsKeyChecksTest : public ::testing::Test {
protected:
    // The default key sits on both nodes, so a test that passes no key gets through the
    // availability gate and its outcome depends on the scripted answer alone.
    std::expected<std::uint16_t, RsaPkcsError> sign(const std::shared_ptr<BreltonSession>& s, HsmKey key = key_on({5, 7})) {
        return fx_.run(validate_rsa_pkcs_key_for_sign_and_get_modulus_size(s->internal(), std::move(key), io_.io()));
    }
    std::expected<std::uint16_t, RsaPkcsError> verify(const std::shared_ptr<BreltonSession>& s,
                                                      HsmKey key = key_on({5, 7})) {
        return fx_.run(validate_rsa_pkcs_key_for_verify_and_get_modulus_size(s->internal(), std::move(key), io_.io()));
    }

    // The node ids must agree with those in the default key of sign() and verify(). If they drift
    // apart, the gate can refuse the key before a probe is sent.
    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    ScriptedIo io_;
};

TEST_F(RsaPkcsKeyChecksTest, EachAnswerForBothChecks) {
    auto s = fx_.session_with(nullptr);
    // Only status 183 with a payload yields a size, and a plain success is an error. The size is
    // the first two bytes, big-endian: 0x02 0x00 gives 512, and in 0x00 0x05 0xFF the third byte
    // is ignored, giving 5. A single byte is too short and becomes an internal error.
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
        std::string outcome;
        std::size_t requests = 1;
    } cases[] = {
        {"result size 256", 183, {0x01, 0x00}, "ok:256"},
        {"result size 512", 183, {0x02, 0x00}, "ok:512"},
        {"size taken as reported", 183, {0x00, 0x05, 0xFF}, "ok:5"},
        {"size cut short", 183, {0x01}, "Provider/InternalError"},
        {"no size", 183, {}, "Provider/InternalError"},
        {"plain success", 0, {}, "Provider/InternalError"},
        {"function failed", 192, {}, "Provider/FunctionFailed"},
        {"not permitted", 281, {}, "KeyUsage/KeyFunctionNotPermitted"},
        {"device failure", 152, {}, "Device/DeviceError"},
        {"not logged in", 160, {}, "Authentication/UserNotLoggedIn"},
        // An answer that the key is not there: each of the two holders is asked before it
        // is believed.
        {"invalid object", 168, {}, "KeyUsage/KeyHandleInvalid", 2},
        {"key size", 177, {}, "KeyUsage/KeySizeRange"},
        {"key type", 280, {}, "KeyUsage/KeyTypeInconsistent"},
        {"bad arguments", 130, {}, "Provider/InternalError"},
        {"key does not exist", 208, {}, "KeyUsage/KeyHandleInvalid", 2},
        // A key the HSM refuses this user is there: the answer stands, nobody else is asked.
        {"key access denied", 198, {}, "KeyUsage/KeyHandleInvalid"},
    };
    // Each row holds the key's availability refresh, taken once the previous row's has
    // ended: a refresh running late would put back a node the driver has just dropped, and
    // the dropped node would be asked again.
    test_support::LogCapture refresh_ends;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::HeldAvailabilityRefresh held(*fx_.provider, kHandle, refresh_ends);
        // Scripting anew also restarts the record of requests, so each check is counted by itself.
        // The one step given answers every request of the check, which the rows expecting two
        // requests depend on.
        io_.script({ScriptedIo::reply(answer(c.status, c.payload))});
        EXPECT_EQ(shape(sign(s)), c.outcome);
        EXPECT_EQ(io_.requests().size(), c.requests);
        io_.script({ScriptedIo::reply(answer(c.status, c.payload))});
        EXPECT_EQ(shape(verify(s)), c.outcome);
        EXPECT_EQ(io_.requests().size(), c.requests);
    }
    // Scripted once for both checks. The kind is the same InternalError for each, so the display
    // text is what shows which operation received the unexpected success.
    io_.script({ScriptedIo::reply(answer(0))});
    auto signed_ok = sign(s);
    ASSERT_FALSE(signed_ok.has_value());
    EXPECT_EQ(signed_ok.error().display(), "Unexpected success code received for sign.");
    auto verified_ok = verify(s);
    ASSERT_FALSE(verified_ok.has_value());
    EXPECT_EQ(verified_ok.error().display(), "Unexpected success code received for verify.");
    io_.script({ScriptedIo::reply(answer(130))});
    auto bad = sign(s);
    ASSERT_FALSE(bad.has_value());
    // Seen from outside, bad arguments are only an InternalError. The cause has to be dug out in
    // two steps, first the provider error and then the firmware error within it.
    EXPECT_NE(bad.error().payload_as<core::ProviderError>()->payload_as<core::FirmwareError>(), nullptr)
        << "the firmware error is kept inside";
}

TEST_F(RsaPkcsKeyChecksTest, EachProbeCarriesTheKeyAndTheConnectionsSession) {
    auto s = fx_.session_with(nullptr);
    // The codec's probe for the key on the session of the connection the check went to.
    const auto expected = [&](auto build) {
        // Either HSM may have been chosen, so the member is found by comparing its display with
        // the address the probe went to. The request is then built with that member's own session
        // handle. No match, no handle or a failed build all end in an empty vector.
        for (const char* host : {"hsm-a", "hsm-b"}) {
            auto member = fx_.member(host);
            if (member->display() != io_.sent_to().front()) continue;
            const auto session_handle = member->get_session_handle();
            if (!session_handle) break;
            auto built = build(*session_handle, kHandle);
            if (!built) break;
            return std::vector<std::uint8_t>(built->payload().begin(), built->payload().end());
        }
        return std::vector<std::uint8_t>{};
    };
    // The bytes are copied out because the list of requests is local to the lambda and would be
    // gone by the time the caller compares.
    const auto sent = [&] {
        const auto requests = io_.requests();
        return std::vector<std::uint8_t>(requests.front().payload().begin(), requests.front().payload().end());
    };

    // The size bytes 0x01 0x80 are 256 + 128, hence the 384 expected from both checks.
    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x80}))});
    EXPECT_EQ(shape(sign(s)), "ok:384");
    ASSERT_EQ(io_.requests().size(), 1U);
    const auto sign_probe = expected(&codec::create_rsa_pkcs_init_request);
    // An empty vector means the expected probe could not be built. Stopping here keeps that apart
    // from a real difference in the bytes sent.
    ASSERT_FALSE(sign_probe.empty());
    EXPECT_EQ(sent(), sign_probe);

    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x80}))});
    EXPECT_EQ(shape(verify(s)), "ok:384");
    ASSERT_EQ(io_.requests().size(), 1U);
    const auto verify_probe = expected(&codec::create_rsa_pkcs_verify_init_request);
    ASSERT_FALSE(verify_probe.empty());
    EXPECT_EQ(sent(), verify_probe);
    // Without this, the two comparisons above would still pass if both builders produced the same
    // command.
    EXPECT_NE(sign_probe, verify_probe);
}

TEST_F(RsaPkcsKeyChecksTest, OnlyAFailedAnswerThatCountsChargesTheConnection) {
    auto s = fx_.session_with(nullptr);
    // A device failure counts against the connection, while a refusal that concerns the key does
    // not. The accepted answer carries status 183 rather than 0, so a nonzero status alone must
    // not add to the count.
    const struct {
        const char* what;
        marshaling::HsmResponse response;
        std::size_t charged;
    } cases[] = {
        {"accepted", answer(183, {0x01, 0x00}), 0},
        {"device failure", answer(152), 1},
        {"not permitted", answer(281), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both HSMs are summed because the test does not fix which one the check goes to. Taking
        // the difference leaves out what earlier rows added.
        const auto before = fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b");
        io_.script({ScriptedIo::reply(c.response)});
        (void)sign(s);
        EXPECT_EQ(fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b") - before, c.charged);
    }
}

TEST_F(RsaPkcsKeyChecksTest, TransportFailures) {
    auto s = fx_.session_with(nullptr);
    const struct {
        const char* what;
        core::HsmConnectionError failure;
        std::string outcome;
    } cases[] = {
        {"connection lost", fixtures::dropped(), "Device/Disconnected"},
        {"answer unreadable", fixtures::garbled(), "Provider/InternalError"},
    };
    // Both checks run against the same scripted failure. A dropped connection is reported as the
    // device being disconnected, and an answer that cannot be read as an internal error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::fail(c.failure)});
        EXPECT_EQ(shape(sign(s)), c.outcome);
        EXPECT_EQ(shape(verify(s)), c.outcome);
    }
}

TEST_F(RsaPkcsKeyChecksTest, ThrottledAnswersAreRetriedByTheDriver) {
    const auto throttled = ScriptedIo::reply(answer(187));
    const auto usable = ScriptedIo::reply(answer(183, {0x01, 0x00}));
    // Two retries are allowed, so throttled, throttled, usable is the longest script that still
    // succeeds: three sends with a wait before the second and the third.
    auto s = fx_.session_with(std::make_unique<fixtures::FixedRetry>(2));
    io_.script({throttled, throttled, usable});
    EXPECT_EQ(shape(sign(s)), "ok:256");
    EXPECT_EQ(io_.waits().size(), 2U);
    // The single throttled step keeps answering until the retries are spent, and then the
    // throttling itself is the result. The count of waits is 2 again and not 4, since scripting
    // anew clears the earlier ones.
    io_.script({throttled});
    auto exhausted = verify(s);
    EXPECT_EQ(shape(exhausted), "Device/Throttled");
    EXPECT_EQ(io_.waits().size(), 2U);
}

// The key is on node 5 alone in a cluster of two HSMs. The same call is made with the check on and
// off, so the option is the only difference between refusal and "ok:256".
TEST(RsaPkcsKeyCheckAvailability, AKeyOnOneHsmIsRefusedBeforeAnyProbeUnlessTheCheckIsOff) {
    for (const bool check_off : {false, true}) {
        SCOPED_TRACE(check_off ? "check off" : "check on");
        // The option is part of the cluster configuration handed to the fixture when it is built,
        // so each pass needs a fixture of its own.
        SessionFixture fx({"hsm-a", "hsm-b"},
                          [check_off](config::VelmoraCluster& cluster) {
                              if (!check_off) return;
                              // The options are created only when absent, because emplacing over
                              // existing ones would reset their other settings.
                              if (!cluster.cluster.options) cluster.cluster.options.emplace();
                              cluster.cluster.options->disable_key_availability_check = true;
                          },
                          {5, 7});
        ScriptedIo io;
        io.script({ScriptedIo::reply(answer(183, {0x01, 0x00}))});
        auto s = fx.session_with(nullptr);
        auto checked = fx.run(validate_rsa_pkcs_key_for_sign_and_get_modulus_size(s->internal(), key_on({5}), io.io()));
        if (check_off) {
            EXPECT_EQ(shape(checked), "ok:256");
            EXPECT_EQ(io.requests().size(), 1U);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display(),
                      "Key 4660 does not meet the availability requirements - The key must be available on at least 2 "
                      "HSMs before being used.");
            // An empty record of requests is what proves the order: the gate refuses before the
            // probe, not after its answer.
            EXPECT_TRUE(io.requests().empty());
        }
    }
}

TEST_F(RsaPkcsKeyChecksTest, TraceOfASuccessfulCheck) {
    auto s = fx_.session_with(nullptr);
    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x00}))});
    test_support::LogCapture logs;
    ASSERT_TRUE(verify(s).has_value());
    std::vector<std::string> mine;
    for (const auto& r : logs.records()) {
        // Other components log into the same capture, so the lines are picked by target. The whole
        // list is then compared in order, which means that adding, dropping or moving a line under
        // this target breaks the test.
        if (r.target == kRsaPkcsKeyCheckLogTarget) mine.push_back(r.message);
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"Successfully retrieved HSM key for validation", "HSM key handle is 4660",
                                              "Received verify operation validation response from the HSM",
                                              "Verify operation validation succeeded"}));
    io_.script({ScriptedIo::reply(answer(281))});
    // Drops the lines of the successful verify, so that the count of one belongs to the refused
    // sign that follows.
    logs.clear();
    (void)sign(s);
    EXPECT_EQ(logs.count(spdlog::level::err, "Rsa pkcs operation received firmware error: "), 1U);
}

TEST(RsaPkcsKeyCheckErrorInto, VariantForVariantElseAnInternalProviderError) {
    // One error that both target types can hold and one that only the sign error can hold, so the
    // same pair exercises the direct conversion and the fallback.
    const RsaPkcsError key_usage =
        core::to_operation_error<RsaPkcsError>(core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange));
    const RsaPkcsError arguments = core::arguments_bad<RsaPkcsError>();

    auto signing = rsa_pkcs_error_into<session::RsaPkcsSignError>(key_usage);
    EXPECT_EQ(test_support::error_shape<core::KeyUsageError>(signing), "KeyUsage/KeySizeRange");
    EXPECT_EQ(signing.display(), key_usage.display());
    // ArgumentsBad carries no payload type for the shape to report, so the variant is compared by
    // its name.
    EXPECT_EQ(rsa_pkcs_error_into<session::RsaPkcsSignError>(arguments).name(), "ArgumentsBad");

    // The recover operations have no ArgumentsBad.
    auto recovering = rsa_pkcs_error_into<session::RsaPkcsRecoverError>(arguments);
    EXPECT_EQ(test_support::error_shape<core::ProviderError>(recovering), "Provider/InternalError");
    // The kind changes to InternalError but the text has to survive the boxing, so that the report
    // still tells what went wrong.
    EXPECT_EQ(recovering.display(), arguments.display());
    EXPECT_EQ(test_support::error_shape<core::KeyUsageError>(rsa_pkcs_error_into<session::RsaPkcsRecoverError>(key_usage)),
              "KeyUsage/KeySizeRange");
}

}  // namespace rsa_pkcs_key_checks_test
}  // namespace velmora::session
