// Using up a quorum token: who may, on which session, what each connection's deletion is
// handed, which failure wins, and which approvals the session forgets.

#include "session/quorum/quorum_consumption.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <span>

#include "session/tests/session_fixtures.hpp"
#include "support/error_matchers.hpp"

namespace velmora::session {
namespace quorum_consumption_test {

using test_support::IsError;

using codec::UserType;
using fixtures::SessionFixture;
using session::DeleteTokenError;
using session::DeleteTokenErrorKind;

// The one service approved by approve_all that the tests expect to survive when
// kConsumedQuorumServices is forgotten; it is listed back as SERVICE_SET_ATTR_TRUSTED.
constexpr std::uint32_t kOtherService = 8;

// The token data as the test writes it and reads it back.
using SeenToken = std::optional<std::vector<std::uint8_t>>;
// An absent token stays absent instead of becoming an empty secret, so a case can check that "no
// token" reaches the connections as exactly that.
TokenData secret_of(const SeenToken& token) {
    if (!token) return std::nullopt;
    return secret_alloc::SecretVec::copy_of(*token);
}

// The deletions asked for, by address, and the answer of each address (default: success).
struct Deleter {
    // Held for the whole body of a deletion, so the four vectors grow in step and index i means
    // the same call in each. The body has no co_await, so the lock is not held across a
    // suspension.
    std::mutex mutex;
    std::vector<std::string> asked;
    // Byte copies of what was handed over, so they can still be compared after the token passed by
    // reference is gone.
    std::vector<SeenToken> tokens;
    // Kept as optionals because an unset flag and an explicit false are separate cases in the
    // tests.
    std::vector<std::optional<bool>> admin_flags;
    std::vector<bool> further_flags;
    // Keyed by display(), host and port together, such as "hsm-a:1792"; a bare host name would
    // match no connection.
    std::map<std::string, DeleteTokenError> failures;

    // The lambda is a coroutine that reaches this object through its captured pointer. Both the
    // Deleter and the returned function must therefore outlive the deletions started from it,
    // which the tests ensure by running them to the end before either goes out of scope.
    DeleteTokensOnConnection fn() {
        return [this](std::shared_ptr<connection::HsmConnection> c, const TokenData& token, std::optional<bool> admin,
                      bool further) -> boost::asio::awaitable<std::expected<void, DeleteTokenError>> {
            std::lock_guard lock(mutex);
            asked.push_back(c->display());
            tokens.push_back(token ? SeenToken(std::in_place, token->as_slice().begin(), token->as_slice().end())
                                   : std::nullopt);
            admin_flags.push_back(admin);
            further_flags.push_back(further);
            // The call is recorded before the answer is chosen, so a connection that fails still
            // shows up in asked.
            if (auto it = failures.find(c->display()); it != failures.end()) co_return std::unexpected(it->second);
            co_return std::expected<void, DeleteTokenError>{};
        };
    }
};

// Gives the session six approvals, services 3 to 7 and 8, each with an empty secret. The tests
// that expect nothing to be forgotten compare against this 6.
void approve_all(BreltonSession& s) {
    for (std::uint32_t service : {3u, 4u, 5u, 6u, 7u, kOtherService}) {
        s.internal().approved_quorum_token_tracker.insert(service, core::QuorumApproval{secret_alloc::SecretVec(), {}});
    }
}

// Reads the approvals back as a list. Callers compare it with a literal vector, so the order of
// the services counts, and value() throws if there is no list to read.
std::vector<core::QuorumService> approved(const BreltonSession& s) {
    return s.internal().approved_quorum_token_tracker.services_for_debug().value();
}

// Each row breaks one condition, and the last shows that an officer passes the admin check and is
// then stopped by the read-only session. Besides the error, each row checks that no connection was
// asked and that all six approvals are still there.
TEST(DeleteQuorumToken, RefusedBeforeAnyHsmIsAsked) {
    const struct {
        std::string name;
        std::optional<UserType> user;
        bool read_write;
        std::optional<bool> admin;
        bool provider_gone;
        std::string error;
    } cases[] = {
        {"nobody logged in", std::nullopt, true, std::nullopt, false, "NotLoggedIn"},
        {"the provider gone", UserType::QX_CRYPTO_USER, true, std::nullopt, true, "NotLoggedIn"},
        {"admin asked, crypto user", UserType::QX_CRYPTO_USER, true, true, false, "AdminNotLoggedIn"},
        {"admin asked, PCO", UserType::QX_CRYPTO_PCO, true, true, false, "AdminNotLoggedIn"},
        {"read-only session", UserType::QX_CRYPTO_USER, false, std::nullopt, false, "Session(SessionReadOnly)"},
        {"read-only session, officer with admin", UserType::QX_CRYPTO_OFFICER, false, true, false,
         "Session(SessionReadOnly)"},
    };
    for (const auto& c : cases) {
        SessionFixture fx;
        auto s = fx.session(c.read_write);
        approve_all(*s);
        fx.log_in(c.user);
        // Dropped only after the log-in, so the log-in itself ran with the provider present and
        // the refusal comes from the missing provider.
        if (c.provider_gone) s->internal().provider_connection.reset();
        Deleter deleter;
        auto result = fx.run(delete_quorum_token(secret_of(std::vector<std::uint8_t>{1}), *s, c.admin, deleter.fn(), kConsumedQuorumServices));
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().debug(), c.error) << c.name;
        EXPECT_TRUE(deleter.asked.empty()) << c.name;
        EXPECT_EQ(approved(*s).size(), 6u) << c.name;
    }
}

// Runs a successful deletion over three connections and checks both ends of it: what each
// connection was handed, and which approvals remain for the services named as forgotten.
TEST(DeleteQuorumToken, EveryConnectionDeletesThenTheApprovalsAreForgotten) {
    using S = core::QuorumService;
    const std::vector<S> kOnlyTheOther = {S::SERVICE_SET_ATTR_TRUSTED};
    // Static storage keeps the span in the case table valid. Service 6 is SERVICE_MANAGE_KEY, the
    // single entry absent from that case's expected remainder.
    static constexpr std::uint32_t kManageKeyOnly[] = {6};
    const struct {
        std::string name;
        UserType user;
        std::optional<bool> admin;
        SeenToken token;
        // An empty span is a valid choice: the token is still deleted on the connections, but all
        // six approvals remain.
        std::span<const std::uint32_t> forgotten;
        std::vector<S> left;
    } cases[] = {
        {"crypto user, no admin flag", UserType::QX_CRYPTO_USER, std::nullopt, std::vector<std::uint8_t>{1, 2},
         kConsumedQuorumServices, kOnlyTheOther},
        {"crypto user, admin flag false", UserType::QX_CRYPTO_USER, false, std::nullopt, kConsumedQuorumServices,
         kOnlyTheOther},
        {"officer, admin flag true", UserType::QX_CRYPTO_OFFICER, true, std::vector<std::uint8_t>{3},
         kConsumedQuorumServices, kOnlyTheOther},
        // A guarded operation's own token: the approvals of other operations stay.
        {"one service named", UserType::QX_CRYPTO_USER, std::nullopt, std::vector<std::uint8_t>{4}, kManageKeyOnly,
         {S::SERVICE_USER_MGMT, S::SERVICE_MISC_CO, S::SERVICE_USE_KEY, S::SERVICE_SET_PARTITION_DATA,
          S::SERVICE_SET_ATTR_TRUSTED}},
        {"none named", UserType::QX_CRYPTO_USER, std::nullopt, std::vector<std::uint8_t>{5}, {},
         {S::SERVICE_USER_MGMT, S::SERVICE_MISC_CO, S::SERVICE_USE_KEY, S::SERVICE_MANAGE_KEY,
          S::SERVICE_SET_PARTITION_DATA, S::SERVICE_SET_ATTR_TRUSTED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx({"hsm-a", "hsm-b", "hsm-c"});
        auto s = fx.session();
        approve_all(*s);
        fx.log_in(c.user);
        Deleter deleter;
        auto result = fx.run(delete_quorum_token(secret_of(c.token), *s, c.admin, deleter.fn(), c.forgotten));
        ASSERT_TRUE(result.has_value()) << result.error().debug();
        std::vector<std::string> asked = deleter.asked;
        // Sorted because the order in which the connections are asked is not part of what this
        // test fixes. The other recorded vectors need no sorting, since their three entries are
        // expected to be equal.
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, (std::vector<std::string>{"hsm-a:1792", "hsm-b:1792", "hsm-c:1792"}));
        EXPECT_EQ(deleter.tokens, std::vector<SeenToken>(3, c.token));
        // The caller's flag must arrive unchanged: unset stays unset and false stays false, with
        // no default filled in on the way.
        EXPECT_EQ(deleter.admin_flags, std::vector<std::optional<bool>>(3, c.admin));
        EXPECT_EQ(deleter.further_flags, std::vector<bool>(3, false));
        EXPECT_EQ(approved(*s), c.left);
    }
}

// Two of three connections fail with different errors, which separates "first in connection order"
// from "first recorded" or "last seen". One success among the failures is not enough to forget an
// approval.
TEST(DeleteQuorumToken, TheFirstFailureInConnectionOrderWinsAndTheApprovalsStay) {
    SessionFixture fx({"hsm-a", "hsm-b", "hsm-c"});
    auto s = fx.session();
    approve_all(*s);
    fx.log_in(UserType::QX_CRYPTO_USER);
    // The order is taken from the provider rather than assumed from the host names, since the
    // winning failure is defined by that order.
    const auto order = fx.run(fx.provider->retry_get_hsm_connection());
    ASSERT_EQ(order.size(), 3u);
    Deleter deleter;
    // The failure of the last connection is registered first. With InvalidToken at index 2 and
    // NotImplemented at index 1, the expected result is NotImplemented.
    deleter.failures.emplace(order[2]->display(), DeleteTokenError(DeleteTokenErrorKind::InvalidToken));
    deleter.failures.emplace(order[1]->display(), DeleteTokenError(DeleteTokenErrorKind::NotImplemented));
    auto result = fx.run(delete_quorum_token(std::nullopt, *s, std::nullopt, deleter.fn(), kConsumedQuorumServices));
    EXPECT_THAT(result, IsError(DeleteTokenErrorKind::NotImplemented));
    EXPECT_EQ(deleter.asked.size(), 3u) << "every connection was asked";
    EXPECT_EQ(approved(*s).size(), 6u);
}

// Nothing deleted is no success: the session keeps every approval.
TEST(DeleteQuorumToken, NoUsableConnectionIsDisconnectedAndTheApprovalsStay) {
    SessionFixture fx;
    auto s = fx.session();
    approve_all(*s);
    fx.log_in(UserType::QX_CRYPTO_USER);
    // Disconnecting after the log-in keeps the user check satisfied, so the result is
    // Device(Disconnected) and not NotLoggedIn.
    fx.run(fx.member("hsm-a")->disconnect());
    Deleter deleter;
    auto result = fx.run(delete_quorum_token(secret_of(std::vector<std::uint8_t>{1}), *s, std::nullopt, deleter.fn(), kConsumedQuorumServices));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug(), "Device(Disconnected)");
    EXPECT_TRUE(deleter.asked.empty());
    EXPECT_EQ(approved(*s).size(), 6u);
}

}  // namespace quorum_consumption_test
}  // namespace velmora::session
