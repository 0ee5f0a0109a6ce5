// The RSA-PSS verify key check over scripted answers: what each answer becomes, that no answer
// charges the connection, transport failures, one exchange however many holders wait, and how
// a set-up reads a failed check.

#include "session/mechanisms/sign/rsa/rsa_pss_verify_key_check.hpp"

#include <gtest/gtest.h>

#include "codec/rsa_commands.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"
#include "support/error_shape.hpp"
#include "support/log_capture.hpp"

namespace velmora::session {
namespace rsa_pss_verify_key_check_test {

using fixtures::answer;
using fixtures::ScriptedIo;
using fixtures::SessionFixture;
using session::RsaPkcsPssVerifyInitError;

constexpr std::uint64_t kHandle = 0x1234;

template <class R>
std::string shape(const R& r) {
    return test_support::error_shape<core::ProviderError, core::DeviceError, core::KeyUsageError,
                                     core::AuthenticationError>(r);
}

HsmKey key_on(std::vector<std::uint32_t> nodes) { return fixtures::persistent_key_on(kHandle, nodes); }

class RsaPssVerifyKeyCheckTest : public ::testing::Test {
protected:
    RsaPssVerifyInitOutcome check() { return fx_.run(rsa_pss_verify_init_request_body(session_, key_on({5, 7}), io_.io())); }
    std::size_t charged() { return fx_.errors_on("hsm-a") + fx_.errors_on("hsm-b"); }

    SessionFixture fx_{{"hsm-a", "hsm-b"}, {}, {5, 7}};
    std::shared_ptr<BreltonSession> session_ = fx_.session_with(nullptr);
    ScriptedIo io_;
};

TEST_F(RsaPssVerifyKeyCheckTest, EachAnswer) {
    const struct {
        const char* what;
        std::uint32_t status;
        std::vector<std::uint8_t> payload;
        std::string outcome;
        std::size_t requests = 1;
    } cases[] = {
        {"result size 256", 183, {0x01, 0x00}, "ok:256"},
        {"result size 512", 183, {0x02, 0x00}, "ok:512"},
        {"no size", 183, {}, "UnexpectedFailure"},
        {"plain success", 0, {}, "UnexpectedFailure"},
        {"function failed", 192, {}, "UnexpectedFailure"},
        {"not permitted", 281, {}, "KeyUsage/KeyFunctionNotPermitted"},
        {"device failure", 152, {}, "Device/DeviceError"},
        {"bad arguments", 130, {}, "ArgumentsBad"},
        {"not logged in", 160, {}, "Authentication/UserNotLoggedIn"},
        {"login pending", 205, {}, "UnexpectedFailure"},
        {"key size", 177, {}, "KeyUsage/KeySizeRange"},
        {"key type", 280, {}, "KeyUsage/KeyTypeInconsistent"},
        // The driver asks the other holder before it believes the key is gone.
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
        const auto before = charged();
        io_.script({ScriptedIo::reply(answer(c.status, c.payload))});
        EXPECT_EQ(shape(check()), c.outcome);
        EXPECT_EQ(io_.requests().size(), c.requests);
        EXPECT_EQ(charged(), before) << "the check charges no connection";
    }
    io_.script({ScriptedIo::reply(answer(0))});
    auto accepted = check();
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().display(),
              "Unexpected failure validating rsa key for verify and get modulus length. Reason Unexpected success code "
              "received for verify.");

    test_support::LogCapture logs;
    io_.script({ScriptedIo::reply(answer(281))});
    (void)check();
    EXPECT_EQ(logs.count(spdlog::level::err, "Rsa pkcs pss verify init failed with: "), 1U);
}

TEST_F(RsaPssVerifyKeyCheckTest, SendsTheVerifyInitProbe) {
    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x80}))});
    EXPECT_EQ(shape(check()), "ok:384");
    ASSERT_EQ(io_.requests().size(), 1U);
    const char* host = io_.sent_to().front() == fx_.member("hsm-a")->display() ? "hsm-a" : "hsm-b";
    const auto session_handle = fx_.member(host)->get_session_handle();
    ASSERT_TRUE(session_handle.has_value());
    auto probe = codec::create_rsa_pkcs_verify_init_request(*session_handle, kHandle);
    ASSERT_TRUE(probe.has_value());
    const auto requests = io_.requests();
    const auto sent = requests.front().payload();
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.end()),
              std::vector<std::uint8_t>(probe->payload().begin(), probe->payload().end()));
}

TEST_F(RsaPssVerifyKeyCheckTest, TransportFailures) {
    const struct {
        const char* what;
        core::HsmConnectionError failure;
        std::string outcome;
    } cases[] = {
        {"connection lost", fixtures::dropped(), "Device/Disconnected"},
        {"answer unreadable", fixtures::garbled(), "UnexpectedFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_.script({ScriptedIo::fail(c.failure)});
        EXPECT_EQ(shape(check()), c.outcome);
    }
}

// However many holders wait, one exchange goes out and each sees the same size.
TEST_F(RsaPssVerifyKeyCheckTest, SharedByItsHolders) {
    io_.script({ScriptedIo::reply(answer(183, {0x01, 0x00}))});
    auto shared = rsa_pss_verify_init_shared(session_, key_on({5, 7}), io_.io());
    EXPECT_TRUE(io_.requests().empty()) << "nothing runs before a poll";
    const auto first = shared;
    const auto second = shared;
    auto a = fx_.run(first.poll());
    auto b = fx_.run(second.poll());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(shape(*a), "ok:256");
    EXPECT_EQ(shape(*b), "ok:256");
    EXPECT_EQ(io_.requests().size(), 1U);
}

TEST(RsaPssVerifyInitConversions, SetUpAndConnectionLookup) {
    using provider::GetHsmConnectionError;
    using K = provider::GetHsmConnectionErrorKind;
    EXPECT_EQ(shape(session::rsa_pss_verify_init_error_from_get_hsm_connection_error(GetHsmConnectionError(K::HsmDisconnected))),
              "Device/Disconnected");
    EXPECT_EQ(
        shape(session::rsa_pss_verify_init_error_from_get_hsm_connection_error(GetHsmConnectionError(K::NoMatchingHsmFound))),
        "KeyUsage/KeyHandleInvalid");

    const auto usage = core::to_operation_error<RsaPkcsPssVerifyInitError>(
        core::KeyUsageError(core::KeyUsageErrorKind::KeySizeRange));
    EXPECT_EQ(shape(session::rsa_sign_error_from_verify_init_error(usage)), "KeyUsage/KeySizeRange");
    EXPECT_EQ(shape(session::rsa_sign_error_from_verify_init_error(core::arguments_bad<RsaPkcsPssVerifyInitError>())),
              "ArgumentsBad");
    const auto unexpected = session::rsa_pss_verify_init_unexpected("odd");
    const auto boxed = session::rsa_sign_error_from_verify_init_error(unexpected);
    EXPECT_EQ(shape(boxed), "Provider/InternalError");
    EXPECT_EQ(boxed.display(), unexpected.display());
}

}  // namespace rsa_pss_verify_key_check_test
}  // namespace velmora::session
