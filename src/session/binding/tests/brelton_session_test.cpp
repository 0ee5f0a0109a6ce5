// Session creation: ids shared by both modes, the provider's list of open sessions, the
// copy of the retry strategy, and the session's debug form.

#include "session/binding/brelton_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/records/hsm_key.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace brelton_session_test {

using ::testing::ElementsAre;
using fixtures::SessionFixture;

TEST(CreateSession, IdsModesAndTheListOfOpenSessions) {
    SessionFixture fx;
    const struct {
        bool read_write;
        std::uint64_t id;
        core::SessionKind mode;
    } cases[] = {
        {true, 1, core::SessionKind::ReadWrite},
        {false, 2, core::SessionKind::ReadOnly},
        {true, 3, core::SessionKind::ReadWrite},
    };
    std::vector<std::shared_ptr<BreltonSession>> made;
    for (const auto& c : cases) {
        made.push_back(fx.session(c.read_write));
        EXPECT_EQ(made.back()->session_id(), c.id);
        EXPECT_EQ(made.back()->mode(), c.mode);
        EXPECT_EQ(made.back()->is_read_write(), c.read_write);
        EXPECT_EQ(made.back()->internal().provider_connection.lock(), fx.provider);
    }
    EXPECT_THAT(fx.fx.messages(kSessionLogTarget, spdlog::level::debug),
                ElementsAre("Successfully created session with id: 1", "Successfully created session with id: 2",
                            "Successfully created session with id: 3"));
    const auto& list = fx.provider->session_list()->sessions;
    ASSERT_EQ(list.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(list[i].lock(), made[i]) << i;
    made.pop_back();
    EXPECT_TRUE(list.back().expired()) << "the list does not keep a session alive";
}

TEST(CreateSession, TakesACopyOfTheProvidersRetryStrategy) {
    const struct {
        std::string name;
        std::optional<config::RetryMode> mode;
        std::optional<std::string> strategy;
    } cases[] = {
        {"default", std::nullopt, "StandardRetry { max_retry_duration: 20s, max_retry_count: 2 }"},
        {"off", config::RetryMode::Off, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture fx({"hsm-a"}, [&](config::VelmoraCluster& entry) {
            if (c.mode) entry.cluster.retries = config::Retries{config::RetryDetails{*c.mode}};
        });
        auto s = fx.session();
        if (!c.strategy) {
            EXPECT_EQ(s->internal().retry_strategy, nullptr);
            continue;
        }
        ASSERT_NE(s->internal().retry_strategy, nullptr);
        EXPECT_EQ(s->internal().retry_strategy->debug(), *c.strategy);
        EXPECT_NE(static_cast<const void*>(s->internal().retry_strategy.get()),
                  static_cast<const void*>(fx.provider->retry_strategy().get()))
            << "a copy of its own";
    }
}

TEST(CreateSession, DebugFormShowsTheRecordAndNoToken) {
    SessionFixture fx;
    auto s = fx.session(false);
    s->internal().approved_quorum_token_tracker.insert(5, core::QuorumApproval{secret_alloc::SecretVec(), {}});
    const std::string shown = s->debug();
    EXPECT_EQ(shown.rfind("ReadOnly(BreltonSessionInternal { provider_connection: (Weak), session_id: ProviderSessionId { inner: 1 }", 0), 0u)
        << shown;
    EXPECT_NE(shown.find("SERVICE_USE_KEY: <approved token>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Some(StandardRetry"), std::string::npos) << shown;
}

TEST(SessionDigest, OnlyWhileAUserIsLoggedIn) {
    SessionFixture fx;
    std::shared_ptr<ProviderSession> s = fx.session();
    auto refused = fx.run(s->digest(core::DigestMechanism::DigestSha256));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug(), "UserNotLoggedIn");
    fx.log_in(codec::UserType::QX_CRYPTO_USER);
    auto started = fx.run(s->digest(core::DigestMechanism::DigestSha256));
    EXPECT_TRUE(started.has_value());
}

}  // namespace brelton_session_test
}  // namespace velmora::session
