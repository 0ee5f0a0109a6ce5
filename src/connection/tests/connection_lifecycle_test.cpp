// Connect, clean-up, marking and reconnect of one HsmConnection over a fake bring-up.

#include "connection/connection_lifecycle.hpp"

#include <gtest/gtest.h>

#include "connection/tests/lifecycle_fakes.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::connection {
namespace connection_lifecycle_test {

using test_support::IsError;

using namespace testing;
using core::HsmConnectionErrorKind;
using core::LoginErrorKind;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

class ConnectionLifecycleTest : public ::testing::Test, public FakeConnectionFixture {
public:
    // Finishes what a case left running.
    std::function<void()> release_;
};

TEST_F(ConnectionLifecycleTest, ConnectReachesReadyAndStartsTheKeepAlive) {
    struct Case {
        const char* name;
        enum { None, Expired, Present } updater;
    };
    for (const Case c : {Case{"no state updater", Case::None}, Case{"state updater gone", Case::Expired},
                         Case{"state updater", Case::Present}}) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        StateUpdaterRef ref;
        if (c.updater == Case::Present) ref = updater;
        if (c.updater == Case::Expired) ref = std::make_shared<FakeStateUpdater>();  // released at once
        const std::size_t updates = updater->updates.value();
        const std::size_t probes = backend->probes->value();
        logs.clear();

        auto result = rt.run(connect_hsm_connection(connection, ref));
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(kind(connection), StateKind::Ready);
        EXPECT_EQ(connection->read_node_id(), 7U);
        EXPECT_EQ(connection->hsm_info().second_id().read(), 9U);
        ASSERT_TRUE(backend->probes->wait_for_at_least(probes + 1));  // the keep-alive runs

        EXPECT_EQ(messages_at(logs, info),
                  (std::vector<std::string>{"HSM 10.0.0.1:1792 is connecting", "HSM 10.0.0.1:1792 has fips state 2",
                                            "Updating the state of HSM 10.0.0.1:1792",
                                            "HSM 10.0.0.1:1792 is connected and ready"}));
        const bool asked = c.updater == Case::Present;
        EXPECT_EQ(updater->updates.value() - updates, asked ? 1 : 0);
        EXPECT_EQ(logs.contains(debug, "Updating internal HSM connection state"), asked);
        if (asked) {
            // The updater sees the connection already serving requests.
            EXPECT_EQ(updater->seen_at_update().back(), StateKind::Connected);
        }
    }
}

TEST_F(ConnectionLifecycleTest, ConnectIsRefusedOutsideDisconnected) {
    struct Case {
        const char* name;
        std::function<std::future<std::expected<void, core::HsmConnectionError>>(ConnectionLifecycleTest&,
                                                                                 const std::shared_ptr<HsmConnection>&)>
            arrange;  // may leave a connect running, finished by opening the gate
        StateKind state;
        HsmConnectionErrorKind kind;
        const char* text;
    };
    using Running = std::future<std::expected<void, core::HsmConnectionError>>;
    const Case cases[] = {
        {"ready",
         [](ConnectionLifecycleTest& t, const std::shared_ptr<HsmConnection>& c) {
             EXPECT_TRUE(t.connect(c));
             return Running{};
         },
         StateKind::Ready, HsmConnectionErrorKind::InvalidStateTransition, "Can not transition from Ready to Connecting."},
        {"failed authentication",
         [](ConnectionLifecycleTest& t, const std::shared_ptr<HsmConnection>& c) {
             t.updater->update_error = login_refused(LoginErrorKind::UserLocked);
             EXPECT_FALSE(t.connect(c));
             t.updater->update_error.reset();
             return Running{};
         },
         StateKind::FailedAuthentication, HsmConnectionErrorKind::InvalidStateTransition,
         "Can not transition from FailedAuthentication to Connecting."},
        {"connecting",
         [](ConnectionLifecycleTest& t, const std::shared_ptr<HsmConnection>& c) {
             const std::size_t before = t.backend->started.value();
             t.backend->script({std::nullopt, {}, true});
             auto running = start(t.rt, connect_hsm_connection(c, t.updater));
             EXPECT_TRUE(t.backend->started.wait_for_at_least(before + 1));
             return running;
         },
         StateKind::Connecting, HsmConnectionErrorKind::ConnectingInProgress, "HSM is in the middle of connecting"},
        {"connected",
         [](ConnectionLifecycleTest& t, const std::shared_ptr<HsmConnection>& c) {
             auto gate = std::make_shared<async::Notifier>();
             t.updater->during_update = [gate](HsmConnection&) -> boost::asio::awaitable<void> {
                 co_await gate->notified();
             };
             const std::size_t before = t.updater->updates.value();
             auto running = start(t.rt, connect_hsm_connection(c, t.updater));
             EXPECT_TRUE(t.updater->updates.wait_for_at_least(before + 1));
             // Opened once the refused connect is checked (the backend's gate is not used).
             t.release_ = [gate] { gate->notify_one(); };
             return running;
         },
         StateKind::Connected, HsmConnectionErrorKind::ConnectingInProgress, "HSM is in the middle of connecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        release_ = [this] { backend->open_gate(); };
        auto running = c.arrange(*this, connection);
        const std::size_t bring_ups = backend->started.value();
        logs.clear();

        auto refused = connect(connection);
        ASSERT_THAT(refused, IsError(c.kind, c.text));
        EXPECT_EQ(kind(connection), c.state);
        EXPECT_EQ(backend->started.value(), bring_ups);
        for (const auto& r : logs.records()) {
            EXPECT_NE(r.target, kHsmConnectionImplLogTarget) << r.message;
        }

        if (running.valid()) {
            release_();
            EXPECT_TRUE(running.get()) << "the first connect finishes undisturbed";
        }
        updater->during_update = nullptr;
    }
}

TEST_F(ConnectionLifecycleTest, FailedBringUpCleansUpOnceAndReturnsItsError) {
    auto connection = make_connection();
    backend->script({core::HsmConnectionError::with_text(HsmConnectionErrorKind::E2eInitializeError, "no session"), {}});
    logs.clear();

    auto result = connect(connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Failed to initialize E2E with the HSM. no session");
    EXPECT_EQ(kind(connection), StateKind::Disconnected);
    EXPECT_EQ(updater->cleanups.value(), 1u);
    EXPECT_EQ(updater->updates.value(), 0u);
    EXPECT_EQ(connection->read_node_id(), std::nullopt);
    EXPECT_TRUE(logs.contains(debug, "Cleaning up HSM connection state"));
}

// What connect makes of a refused state update.
TEST_F(ConnectionLifecycleTest, RefusedStateUpdateMarksOrCleansUp) {
    struct Case {
        StateUpdateError error;
        StateKind state;
        HsmConnectionErrorKind kind;
    };
    const auto marked = [](LoginErrorKind k) {
        return Case{login_refused(k), StateKind::FailedAuthentication, HsmConnectionErrorKind::Login};
    };
    const auto cleaned = [](LoginErrorKind k) {
        return Case{login_refused(k), StateKind::Disconnected, HsmConnectionErrorKind::Login};
    };
    const Case cases[] = {
        {mfa_present(), StateKind::FailedAuthentication, HsmConnectionErrorKind::InitializationError},
        marked(LoginErrorKind::Mfa),
        marked(LoginErrorKind::NotImplemented),
        marked(LoginErrorKind::CryptoOfficerLoginDuringReadOnlySession),
        marked(LoginErrorKind::IncorrectAuthenticationCredentials),
        marked(LoginErrorKind::InvalidRole),
        marked(LoginErrorKind::UserLocked),
        cleaned(LoginErrorKind::AlreadyLoggedIn),
        cleaned(LoginErrorKind::AnotherUserAlreadyLoggedIn),
        cleaned(LoginErrorKind::AuthenticationCredentialRetrievalFailure),
        cleaned(LoginErrorKind::Device),
        cleaned(LoginErrorKind::Provider),
        cleaned(LoginErrorKind::InternalError),
        cleaned(LoginErrorKind::InvalidSession),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        auto connection = make_connection();
        updater->update_error = c.error;
        const std::size_t cleanups = updater->cleanups.value();

        auto result = connect(connection);
        ASSERT_THAT(result, IsError(c.kind));
        const HsmConnectionState state = connection->state();
        EXPECT_EQ(state.kind(), c.state);
        if (c.state == StateKind::FailedAuthentication) {
            // Still connected underneath: record, handles and keep-alive stay.
            EXPECT_EQ(updater->cleanups.value(), cleanups);
            EXPECT_TRUE(connection->get_session_handle());
            EXPECT_FALSE(state.handles()->keep_alive->is_finished());
            EXPECT_FALSE(connection->is_healthy());
        } else {
            EXPECT_EQ(updater->cleanups.value(), cleanups + 1);
            const auto record = backend->made().back();
            ASSERT_TRUE(backend->released->wait_until([&] { return record.expired(); }));  // with its keep-alive
        }
        if (c.kind == HsmConnectionErrorKind::Login) {
            EXPECT_TRUE(result.error().display().starts_with(
                "The HSM 10.0.0.1:1792 could not be authenticated with the rest of the fleet and needs manual action to "
                "synchronize. "))
                << result.error().display();
        } else {
            EXPECT_EQ(result.error().display(),
                      "Failed to initialize HSM connection. Cannot update HSM connection when MFA credentials are present.");
        }
    }
}

TEST_F(ConnectionLifecycleTest, CleanUpDuringTheStateUpdateDefeatsTheMarking) {
    auto connection = make_connection();
    updater->update_error = login_refused(LoginErrorKind::IncorrectAuthenticationCredentials);
    updater->during_update = [this](HsmConnection& c) -> boost::asio::awaitable<void> {
        co_await cleanup_hsm_connection_state(c, updater);
    };
    logs.clear();

    auto result = connect(connection);
    ASSERT_THAT(result, IsError(HsmConnectionErrorKind::Login));
    EXPECT_EQ(kind(connection), StateKind::Disconnected);
    EXPECT_EQ(updater->cleanups.value(), 2u) << "the one during the update, then the fallback";
    EXPECT_EQ(messages_at(logs, err),
              std::vector<std::string>{"Failed to mark connection as failed authentication, falling back to disconnected. "
                                       "Can not transition from Disconnected to FailedAuthentication.."});
}

TEST_F(ConnectionLifecycleTest, TwoConnectsTogetherOneProceeds) {
    auto connection = make_connection();
    backend->script({std::nullopt, {}, true});
    auto first = start(rt, connect_hsm_connection(connection, updater));
    ASSERT_TRUE(backend->started.wait_for_at_least(1));

    auto second = connect(connection);
    ASSERT_THAT(second, IsError(HsmConnectionErrorKind::ConnectingInProgress));

    backend->open_gate();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(kind(connection), StateKind::Ready);
    EXPECT_EQ(backend->started.value(), 1u);
}

// A bring-up that a clean-up overtook never installs its record.
TEST_F(ConnectionLifecycleTest, OvertakenBringUpIsReleased) {
    struct Case {
        const char* name;
        bool second_connect;  // another connect starts after the clean-up
        bool second_finishes;  // ... and reaches Ready before the first bring-up ends
        StateKind found;
    };
    const Case cases[] = {
        {"clean-up only", false, false, StateKind::Disconnected},
        {"second connect still bringing up", true, false, StateKind::Connecting},
        {"second connect ready", true, true, StateKind::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        const std::size_t started = backend->started.value();
        backend->script({std::nullopt, FakeRecordShape{.node_id = 1}, true});
        auto first = start(rt, connect_hsm_connection(connection, updater));
        ASSERT_TRUE(backend->started.wait_for_at_least(started + 1));
        rt.run(cleanup_hsm_connection_state(*connection, updater));

        std::future<std::expected<void, core::HsmConnectionError>> second;
        if (c.second_connect) {
            backend->script({std::nullopt, FakeRecordShape{.node_id = 2}, !c.second_finishes});
            second = start(rt, connect_hsm_connection(connection, updater));
            if (c.second_finishes) {
                ASSERT_TRUE(second.get());
            } else {
                ASSERT_TRUE(backend->started.wait_for_at_least(started + 2));
            }
        }

        const std::size_t made_before = backend->made().size();
        backend->open_gate();  // the first bring-up ends (the oldest waiter)
        auto result = first.get();
        ASSERT_THAT(result, IsError(HsmConnectionErrorKind::InvalidStateTransition,
                                    fmt::format("Can not transition from {} to Connected.", core::name_of(c.found))));
        const auto first_record = backend->made()[made_before];
        ASSERT_TRUE(backend->released->wait_until([&] { return first_record.expired(); }));  // with its keep-alive

        if (c.second_connect) {
            if (!c.second_finishes) {
                backend->open_gate();
                ASSERT_TRUE(second.get());
            }
            EXPECT_EQ(kind(connection), StateKind::Ready);
            EXPECT_EQ(connection->get_server_connection().value()->server_info_node_id(), 2U);
            EXPECT_EQ(connection->read_node_id(), 2U) << "the identifiers are the installed record's";
        } else {
            EXPECT_EQ(kind(connection), StateKind::Disconnected);
            EXPECT_EQ(connection->read_node_id(), std::nullopt);
        }
    }
}

// A connect whose task is cancelled does not leave a state that refuses the next one,
// also when someone else holds the state lock at that moment. (That a state another
// connect set survives is LifecycleState's, tested with the machine.)
TEST_F(ConnectionLifecycleTest, AbandonedConnectLeavesDisconnected) {
    struct Case {
        const char* name;
        bool in_bring_up;  // else in the state update
        StateKind held;
        bool lock_busy;  // the state lock is held by another task while the connect unwinds
    };
    for (const Case c : {Case{"during the bring-up", true, StateKind::Connecting, false},
                         Case{"during the state update", false, StateKind::Connected, false},
                         Case{"during the bring-up, lock busy", true, StateKind::Connecting, true},
                         Case{"during the state update, lock busy", false, StateKind::Connected, true}}) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        auto gate = std::make_shared<async::Notifier>();
        if (c.in_bring_up) {
            backend->script({std::nullopt, {}, true});
        } else {
            updater->during_update = [gate](HsmConnection&) -> boost::asio::awaitable<void> {
                co_await gate->notified();
            };
        }
        auto body = [](std::shared_ptr<HsmConnection> c, StateUpdaterRef u) -> boost::asio::awaitable<void> {
            (void)co_await connect_hsm_connection(std::move(c), std::move(u));
        };
        const std::size_t started = backend->started.value();
        const std::size_t updates = updater->updates.value();
        auto task = async::spawn(rt.executor(), body(connection, updater));
        if (c.in_bring_up) {
            ASSERT_TRUE(backend->started.wait_for_at_least(started + 1));
        } else {
            // The state update has read the state and waits at its gate.
            ASSERT_TRUE(updater->updates.wait_for_at_least(updates + 1));
        }
        EXPECT_EQ(kind(connection), c.held);

        std::optional<async::ReadGuard> busy;
        if (c.lock_busy) busy = rt.run(connection->hold_state());
        task.cancel();
        EXPECT_EQ(rt.run(task.join()), async::TaskExit::Cancelled);
        if (c.lock_busy) {
            EXPECT_EQ(kind(connection), c.held) << "the settlement waits for the lock";
            busy.reset();
            rt.run(connection->state_reached(StateKind::Disconnected));  // settled once the lock is free
        }
        EXPECT_EQ(kind(connection), StateKind::Disconnected);
        updater->during_update = nullptr;
        EXPECT_TRUE(connect(connection)) << "the next connect is not refused";
    }
}

TEST_F(ConnectionLifecycleTest, MarkingNeedsALiveConnection) {
    struct Case {
        const char* name;
        LoginErrorKind refusal;  // how the connection was left
        bool connect;
        StateKind state;
        bool marks;  // a Ready connection whose cluster login was refused is marked too
    };
    const Case cases[] = {
        {"disconnected", LoginErrorKind::InvalidSession, false, StateKind::Disconnected, false},
        {"ready", LoginErrorKind::InvalidSession, true, StateKind::Ready, true},
        {"failed authentication", LoginErrorKind::UserLocked, true, StateKind::FailedAuthentication, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        if (c.state == StateKind::FailedAuthentication) updater->update_error = login_refused(c.refusal);
        if (c.connect) (void)connect(connection);
        updater->update_error.reset();

        auto marked = rt.run(mark_failed_authentication(*connection));
        if (c.marks) {
            EXPECT_TRUE(marked);
            EXPECT_EQ(kind(connection), StateKind::FailedAuthentication);
            continue;
        }
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error().display(),
                  fmt::format("Can not transition from {} to FailedAuthentication.", core::name_of(c.state)));
        EXPECT_EQ(kind(connection), c.state);
    }
}

TEST_F(ConnectionLifecycleTest, CleanUpAlwaysReachesTheCluster) {
    auto connection = make_connection();
    logs.clear();

    // Already disconnected: the cluster clean-up still runs.
    rt.run(cleanup_hsm_connection_state(*connection, updater));
    EXPECT_EQ(updater->cleanups.value(), 1u);

    // A failing cluster clean-up is only logged.
    updater->cleanup_error = core::InnerErrorBox(core::LoginError(LoginErrorKind::InvalidSession));
    rt.run(cleanup_hsm_connection_state(*connection, updater));
    EXPECT_EQ(messages_at(logs, warn), std::vector<std::string>{"Hsm connection cleanup failed: Invalid session"});

    // Without a state updater nothing beyond the state is touched.
    logs.clear();
    rt.run(cleanup_hsm_connection_state(*connection, {}));
    EXPECT_EQ(updater->cleanups.value(), 2u);
    EXPECT_FALSE(logs.contains(debug, "Cleaning up HSM connection state"));
}

TEST_F(ConnectionLifecycleTest, ReconnectReplacesTheRecord) {
    auto connection = make_connection();
    ASSERT_TRUE(connect(connection));
    auto old = connection->get_server_connection().value();
    std::weak_ptr<const ConnectedHsm> old_weak = old;

    // The logout's reconnect passes no state updater: straight to Ready, no login.
    auto result = rt.run(reconnect(connection, {}));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(kind(connection), StateKind::Ready);
    EXPECT_NE(connection->get_server_connection().value(), old);
    EXPECT_EQ(updater->updates.value(), 1u);

    // A request that took the old record still reads it; it goes when that request ends
    // (and the old keep-alive worker lets go of its target).
    EXPECT_EQ(old->management_session_handle(), 0x2AU);
    old.reset();
    ASSERT_TRUE(backend->released->wait_until([&] { return old_weak.expired(); }));
}

TEST_F(ConnectionLifecycleTest, NodeMembershipProbe) {
    struct Case {
        const char* name;
        bool connected;
        std::vector<std::uint32_t> nodes;
        std::optional<std::uint32_t> node_id;
        bool found;
        int lookups;
    };
    const Case cases[] = {
        {"never connected", false, {7}, std::nullopt, false, 0},
        {"member", true, {3, 7}, 7U, true, 1},
        {"not a member", true, {3}, 7U, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        if (c.connected) {
            ASSERT_TRUE(connect(connection));
        }
        int lookups = 0;
        auto contains = [&](std::uint32_t id) {
            ++lookups;
            return std::find(c.nodes.begin(), c.nodes.end(), id) != c.nodes.end();
        };
        const NodeMembership m = rt.run(probe_node_membership(connection, contains, 0xFEEDFACECAFEBEEFULL));
        EXPECT_EQ(m.node_id, c.node_id);
        EXPECT_EQ(m.found, c.found);
        EXPECT_EQ(m.word, 0xFEEDFACECAFEBEEFULL);
        EXPECT_EQ(m.connection, connection);
        EXPECT_EQ(lookups, c.lookups);
    }
}

}  // namespace connection_lifecycle_test
}  // namespace velmora::connection
