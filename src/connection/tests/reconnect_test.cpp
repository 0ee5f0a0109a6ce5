// The reconnect task over a fake bring-up.

#include "connection/reconnect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "connection/tests/lifecycle_fakes.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace reconnect_test {

using test_support::IsError;

using namespace testing;
using core::HsmConnectionErrorKind;
using core::LoginErrorKind;
using spdlog::level::info;
using spdlog::level::warn;

// Compared as a whole, so the address and port have to match those of the fixture's connections.
constexpr const char* kUnhealthy = "Connection HSM { IP: \"10.0.0.1\", Port: 1792 } is unhealthy, attempting to reconnect";

// Joins the gtest fixture with the shared fakes; the tests below script the backend and updater
// and read their counters.
class ReconnectTest : public ::testing::Test, public FakeConnectionFixture {};

TEST_F(ReconnectTest, ActsOnlyOnDisconnectedOrUnhealthyReady) {
    struct Case {
        const char* name;
        StateKind state;
        bool servers_healthy;
        bool keep_alive_healthy;
        bool reconnects;
    };
    const Case cases[] = {
        {"ready and healthy", StateKind::Ready, true, true, false},
        {"ready, a dispatcher failed", StateKind::Ready, false, true, true},
        {"ready, keep-alive gave up", StateKind::Ready, true, false, true},
        {"disconnected", StateKind::Disconnected, true, true, true},
        {"failed authentication, whatever its flags", StateKind::FailedAuthentication, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = make_connection();
        // Makes the login step refuse the user, so that the connect below ends in
        // FailedAuthentication.
        if (c.state == StateKind::FailedAuthentication) updater->update_error = login_refused(LoginErrorKind::UserLocked);
        // A new connection is already Disconnected, so that case skips the connect. The result is
        // ignored because the refused login is expected to fail; the state is asserted afterwards
        // instead.
        if (c.state != StateKind::Disconnected) (void)connect(connection);
        // Cleared again so that the refusal cannot affect anything the task does later.
        updater->update_error.reset();
        auto before = connection->state();
        ASSERT_EQ(before.kind(), c.state);
        // The health flags live in the handles, so they can be changed only in a state that has
        // them.
        if (const ConnectionHandles* h = before.handles()) {
            if (!c.servers_healthy) backend->fail_dispatchers_of(*h->connected);
            h->keep_alive->health().store(c.keep_alive_healthy);
        }
        // The counters run on across the cases and include the connect above, so the checks
        // compare against these starting values.
        const std::size_t bring_ups = backend->started.value();
        const std::size_t cleanups = updater->cleanups.value();
        // The predicate and the task are held to the same table, so they cannot drift apart.
        EXPECT_EQ(needs_reconnect(*connection), c.reconnects);
        // Drops the lines of the preparing connect, since the checks below look at the first info
        // line.
        logs.clear();

        rt.run(reconnect_task(connection, updater));
        if (!c.reconnects) {
            EXPECT_EQ(backend->started.value(), bring_ups);
            EXPECT_TRUE(messages_at(logs, info).empty());
            EXPECT_EQ(kind(connection), c.state);
            continue;
        }
        ASSERT_FALSE(messages_at(logs, info).empty());
        // Only the first line is compared, because the connect that follows writes info lines of
        // its own.
        EXPECT_EQ(messages_at(logs, info)[0], kUnhealthy);
        EXPECT_TRUE(messages_at(logs, warn).empty());
        // One bring-up and one cluster clean-up per reconnect: the old connection is taken down
        // once, also when it was already Disconnected.
        EXPECT_EQ(backend->started.value(), bring_ups + 1);
        EXPECT_EQ(updater->cleanups.value(), cleanups + 1);
        EXPECT_EQ(kind(connection), StateKind::Ready);
        if (before.handles()) {
            // A weak pointer, so that the test does not itself keep the old keep-alive task alive.
            std::weak_ptr<const KeepAliveTask> old_keep_alive = before.handles()->keep_alive;
            EXPECT_NE(connection->get_server_connection().value(), before.handles()->connected);
            // The saved state still owns the old handles. It has to be let go before the check,
            // and after the comparison above, which needs them.
            before = HsmConnectionState::disconnected();
            EXPECT_TRUE(old_keep_alive.expired()) << "the old keep-alive is cancelled";
        }
    }
}

TEST_F(ReconnectTest, AFailedReconnectIsLoggedAndLeavesDisconnected) {
    auto connection = make_connection();
    // Scripts a bring-up that fails with one connection error boxed in another, so the logged text
    // has to show both levels.
    backend->script({core::HsmConnectionError::boxing(HsmConnectionErrorKind::InitializationError,
                                                      core::HsmConnectionError(HsmConnectionErrorKind::Disconnected)),
                     {}});

    rt.run(reconnect_task(connection, updater));
    ASSERT_FALSE(messages_at(logs, info).empty());
    EXPECT_EQ(messages_at(logs, info)[0], kUnhealthy);
    // The warning joins the outer text and the inner one: the initialization failure first, then
    // the disconnected HSM.
    EXPECT_EQ(messages_at(logs, warn),
              std::vector<std::string>{"CC000: Failed to reconnect HSM { IP: \"10.0.0.1\", Port: 1792 }. Error: Failed to "
                                       "initialize HSM connection. HSM is disconnected"});
    // The connection does not stay in Connecting. Disconnected is a state that needs_reconnect
    // accepts, so a later pass can try again.
    EXPECT_EQ(kind(connection), StateKind::Disconnected);
}

// The cluster clean-up runs before any other transition, while the connection reads the
// Disconnected it is cleaned up from.
TEST_F(ReconnectTest, TheClusterCleanUpRunsUnderTheTransitionLock) {
    auto connection = make_connection();
    ASSERT_TRUE(connect(connection));
    // Written by a coroutine that the runtime executes and read by the test body, hence the
    // atomics. Both start with the value that would fail the test, so a hook that never ran is
    // noticed.
    std::atomic<bool> lock_held{false};
    std::atomic<StateKind> seen{StateKind::Ready};
    // Runs inside the clean-up and tries another transition from there. A refusal is taken as
    // proof that the transition lock is held.
    updater->during_cleanup = [&](HsmConnection& c) -> boost::asio::awaitable<void> {
        // Changes nothing either way: no connect of that epoch is under way.
        lock_held = !c.abandon_connect(0, co_await boost::asio::this_coro::executor);
        seen = c.state().kind();
        co_return;
    };

    // No epoch is passed, and in that form even a healthy Ready connection is disconnected, so
    // nothing has to be broken first.
    auto result = rt.run(disconnect_for_reconnect(*connection, updater));
    ASSERT_TRUE(result);
    EXPECT_TRUE(lock_held.load());
    EXPECT_EQ(seen.load(), StateKind::Disconnected);
    EXPECT_EQ(kind(connection), StateKind::Disconnected);
}

TEST_F(ReconnectTest, LeavesAConnectUnderWayAlone) {
    auto connection = make_connection();
    // The last value makes the bring-up stop at a gate until open_gate is called, which keeps the
    // connection in Connecting for as long as the test needs.
    backend->script({std::nullopt, {}, true});
    auto first = start(rt, connect_hsm_connection(connection, updater));
    // Without this wait the task could look before the connect had begun and find a Disconnected
    // connection to act on.
    ASSERT_TRUE(backend->started.wait_for_at_least(1));

    // Seen at the first look: nothing to do.
    rt.run(reconnect_task(connection, updater));
    EXPECT_TRUE(messages_at(logs, info).size() == 1) << "only the connect's own line";
    // Lost the race after the first look: the guarded disconnect refuses.
    auto refused = rt.run(disconnect_for_reconnect(*connection, updater));
    ASSERT_THAT(refused, IsError(HsmConnectionErrorKind::ConnectingInProgress));
    EXPECT_EQ(kind(connection), StateKind::Connecting);

    // Opened only after both attempts were turned away; the first connect cannot finish before
    // this.
    backend->open_gate();
    EXPECT_TRUE(first.get());
    // Still the one bring-up: neither the task nor the guarded disconnect started or restarted
    // anything.
    EXPECT_EQ(backend->started.value(), 1u);
}

// The monitor's passes overlap: a task that looked while the connection was down can reach
// its guarded disconnect after another task's connect has made it Ready again.
TEST_F(ReconnectTest, AReadyReachedSinceTheLookIsLeftAlone) {
    auto connection = make_connection();
    // Keeps the epoch of the look. The connect below moves the connection on, so this epoch
    // becomes stale.
    const auto looked = connection->state();
    ASSERT_EQ(looked.kind(), StateKind::Disconnected);
    ASSERT_TRUE(connect(connection));
    const std::size_t cleanups = updater->cleanups.value();

    // The stale epoch makes the disconnect refuse. Without that comparison it would tear down a
    // connection that another task has just brought up.
    auto refused = rt.run(disconnect_for_reconnect(*connection, updater, looked.epoch()));
    EXPECT_THAT(refused, IsError(HsmConnectionErrorKind::ConnectingInProgress));
    EXPECT_EQ(kind(connection), StateKind::Ready);
    EXPECT_TRUE(connection->is_healthy());
    // The refusal comes before the clean-up, so the cluster side is left untouched as well.
    EXPECT_EQ(updater->cleanups.value(), cleanups);

    // A look at this connect's own Ready still decides.
    backend->fail_dispatchers_of(*connection->state().handles()->connected);
    // The epoch now belongs to the Ready that was looked at, and its dispatchers have failed, so
    // the same call goes through.
    auto current = rt.run(disconnect_for_reconnect(*connection, updater, connection->state().epoch()));
    EXPECT_TRUE(current);
    EXPECT_EQ(kind(connection), StateKind::Disconnected);
    EXPECT_EQ(updater->cleanups.value(), cleanups + 1);
}

TEST_F(ReconnectTest, KeepAliveThatGivesUpMakesTheConnectionUnhealthy) {
    auto connection = make_connection();
    ASSERT_TRUE(connect(connection));

    // The worker gives up after its third failure in a row and wakes the pool's monitor.
    backend->keep_alive_fails->store(true);
    // Waiting for the wake-up makes sure that the worker has given up before the health is read.
    rt.run(notifier->notified());
    EXPECT_FALSE(connection->is_healthy());
    EXPECT_TRUE(needs_reconnect(*connection));

    // Reset before reconnecting, or the new connection's keep-alive would fail in the same way.
    backend->keep_alive_fails->store(false);
    rt.run(reconnect_task(connection, updater));
    EXPECT_TRUE(connection->is_healthy());
}

}  // namespace reconnect_test
}  // namespace velmora::connection
