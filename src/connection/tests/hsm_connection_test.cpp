// The HsmConnection record: what its accessors answer in each state.

#include "connection/hsm_connection.hpp"

#include <gtest/gtest.h>

#include "connection/tests/lifecycle_fakes.hpp"
#include "support/error_matchers.hpp"

namespace velmora::connection {
namespace hsm_connection_test {

using test_support::IsError;

using namespace testing;
using core::HsmConnectionErrorKind;
using core::LoginErrorKind;

// Checks what an HsmConnection hands out in each of its states, using a fake backend and state
// updater in place of the network. in_state() drives a connection through real operations; for the
// two passing states it leaves the connect running behind a gate, and finish_running() must then
// open the gates and collect the results before the next case starts. The backend, updater and
// their counters are shared by all connections of one test, so waits are relative to the counts
// read beforehand. Other tests hold a transition midway to see what readers and waiters observe.
class HsmConnectionTest : public ::testing::Test, public FakeConnectionFixture {
public:
    // Brings a new connection to `state` through the operations that lead there.
    std::shared_ptr<HsmConnection> in_state(StateKind state, bool single) {
        auto c = make_connection(single);
        switch (state) {
            case StateKind::Disconnected:
                break;
            case StateKind::Ready:
                EXPECT_TRUE(connect(c));
                break;
            case StateKind::FailedAuthentication:
                // A refused login makes connect fail but keeps the record, which is what sets this
                // state apart from Disconnected. The error is reset afterwards because later
                // connections use the same updater.
                updater->update_error = login_refused(LoginErrorKind::IncorrectAuthenticationCredentials);
                EXPECT_FALSE(connect(c));
                updater->update_error.reset();
                break;
            case StateKind::Connected:
            case StateKind::Connecting: {
                // Held there by a gate, opened when the case is done.
                auto gate = std::make_shared<async::Notifier>();
                // Read before the connect starts: the counters keep growing from case to case, so
                // waiting for a fixed total could be satisfied by an earlier connection.
                const std::size_t updates = updater->updates.value();
                const std::size_t started = backend->started.value();
                if (state == StateKind::Connecting) {
                    // Passes the backend's current shape, in which make_connection() has just set
                    // the single flag; a default shape would always give separate server
                    // connections.
                    backend->script({std::nullopt, backend->shape, true});
                    gates_.push_back([this] { backend->open_gate(); });
                } else {
                    // Holds the connect inside the state update, where the record already exists
                    // but Ready has not been reached. The coroutine uses the gate captured in this
                    // stored function, so the function must stay in place until the coroutine has
                    // finished.
                    updater->during_update = [gate](HsmConnection&) -> boost::asio::awaitable<void> {
                        co_await gate->notified();
                    };
                    gates_.push_back([gate] { gate->notify_one(); });
                }
                running_.push_back(start(rt, connect_hsm_connection(c, updater)));
                if (state == StateKind::Connecting) {
                    // Waits until the task has really got to bring-up; without this the state
                    // check below could still see Disconnected.
                    EXPECT_TRUE(backend->started.wait_for_at_least(started + 1));
                } else {
                    EXPECT_TRUE(updater->updates.wait_for_at_least(updates + 1));
                }
                break;
            }
        }
        EXPECT_EQ(kind(c), state);
        return c;
    }
    // The order matters: the gates open first, or get() would block forever, and during_update is
    // cleared last, because a suspended hook still uses its captures. For states that left nothing
    // running it does nothing but clear the hook.
    void finish_running() {
        for (auto& open : gates_) open();
        for (auto& r : running_) EXPECT_TRUE(r.get());
        gates_.clear();
        running_.clear();
        updater->during_update = nullptr;
    }

private:
    std::vector<std::function<void()>> gates_;
    std::vector<std::future<std::expected<void, core::HsmConnectionError>>> running_;
};

TEST_F(HsmConnectionTest, AccessorsByState) {
    struct Case {
        StateKind state;
        bool connected;  // the record and handles are handed out
        bool healthy;
    };
    // FailedAuthentication counts as connected but not healthy: its record and handles can still
    // be read, while usable_read() refuses it.
    const Case cases[] = {
        {StateKind::Disconnected, false, false}, {StateKind::Connecting, false, false},
        {StateKind::Connected, true, false},     {StateKind::Ready, true, true},
        {StateKind::FailedAuthentication, true, false},
    };
    for (const bool single : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", core::name_of(c.state), single ? "single" : "separate"));
            auto connection = in_state(c.state, single);

            auto record = connection->get_server_connection();
            auto crypto = connection->get_session_handle();
            auto management = connection->get_management_session_handle();
            auto metrics = connection->get_connection_metrics();
            EXPECT_EQ(connection->is_healthy(), c.healthy);
            // usable_read() gives metrics only for a healthy connection, whereas
            // metrics_and_health() gives them whenever a record exists. Connected and
            // FailedAuthentication show the difference.
            const auto usable = connection->usable_read();
            EXPECT_EQ(usable.usable, c.healthy);
            if (c.healthy) {
                EXPECT_EQ(usable.metrics, metrics.value()) << "the record's own metrics";
            } else {
                EXPECT_EQ(usable.metrics, nullptr);
            }
            const auto together = connection->metrics_and_health();
            EXPECT_EQ(together.healthy, c.healthy);
            ASSERT_EQ(together.metrics.has_value(), metrics.has_value());
            if (metrics) {
                EXPECT_EQ(*together.metrics, *metrics) << "the record's own metrics";
            }
            EXPECT_EQ(record.has_value(), c.connected);
            EXPECT_EQ(crypto.has_value(), c.connected);
            if (c.connected) {
                ASSERT_TRUE(record);
                EXPECT_EQ(management.value(), 0x2AU);
                // With a single server connection both roles share one handle, 0x2A; with separate
                // ones the crypto connection has its own, 0x3A.
                EXPECT_EQ(crypto.value(), single ? 0x2AU : 0x3AU);
                EXPECT_EQ(metrics.value(), (*record)->metrics());
            } else {
                for (const auto* e : {&record.error(), &crypto.error(), &management.error(), &metrics.error()}) {
                    EXPECT_THAT(*e, IsError(HsmConnectionErrorKind::Disconnected, "HSM is disconnected"));
                }
            }
            finish_running();
        }
    }
}

TEST_F(HsmConnectionTest, ReadyIsHealthyOnlyWithHealthyDispatchersAndKeepAlive) {
    auto connection = in_state(StateKind::Ready, false);
    EXPECT_TRUE(connection->is_healthy());

    // Health is worked out at each call from the backend's answer, so it changes while the state
    // stays Ready.
    backend->healthy = false;  // a dispatcher's reader or writer failed
    EXPECT_FALSE(connection->is_healthy());
    // Restored so that the next false can come only from the keep-alive flag.
    backend->healthy = true;

    connection->state().handles()->keep_alive->health().store(false);
    EXPECT_FALSE(connection->is_healthy());
}

// While a reconnect's clean-up holds off the transitions, the accessors answer for the
// Disconnected it set, never for the record it dropped; the next transition waits for the
// clean-up to end.
TEST_F(HsmConnectionTest, ReadersSeeDisconnectedWhileACleanUpHoldsTheTransitions) {
    auto connection = in_state(StateKind::Ready, false);
    // The result holds the transition lock for as long as it lives, which stands for a clean-up
    // still in progress.
    auto held = rt.run(connection->disconnect_for_reconnect());
    ASSERT_TRUE(held);
    const auto disconnected = IsError(HsmConnectionErrorKind::Disconnected, "HSM is disconnected");
    EXPECT_EQ(connection->state().kind(), StateKind::Disconnected);
    EXPECT_FALSE(connection->is_healthy());
    EXPECT_FALSE(connection->usable_read().usable);
    EXPECT_THAT(connection->get_server_connection().error(), disconnected);
    EXPECT_THAT(connection->get_session_handle().error(), disconnected);
    EXPECT_THAT(connection->get_connection_metrics().error(), disconnected);
    EXPECT_THAT(connection->metrics_and_health().metrics.error(), disconnected);
    rt.run(connection->state_reached(StateKind::Disconnected));  // already there
    // Started without waiting, since running it to its end here would block on the lock that this
    // test itself holds.
    auto begun = start(rt, connection->begin_connect());
    EXPECT_EQ(begun.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "waits for the clean-up";

    held->unlock();
    // Blocks until begin_connect() has taken the freed lock and moved to Connecting. The epoch it
    // returns is what abandon_connect() needs to settle this attempt.
    const auto epoch = begun.get();
    ASSERT_TRUE(epoch);
    EXPECT_EQ(kind(connection), StateKind::Connecting);
    EXPECT_TRUE(connection->abandon_connect(*epoch, rt.executor())) << "the lock is free: settled at once";
    EXPECT_EQ(kind(connection), StateKind::Disconnected);
    EXPECT_FALSE(connection->is_healthy());
}

TEST_F(HsmConnectionTest, IdentityOutlivesTheConnectionAndHoldersOutliveTheState) {
    auto connection = make_connection();
    EXPECT_EQ(connection->read_node_id(), std::nullopt);
    ASSERT_TRUE(connect(connection));
    // A shared holder taken before the clean-up keeps the record alive after the state has dropped
    // it, so its handles and metrics stay readable below.
    auto held = connection->get_server_connection().value();

    rt.run(cleanup_hsm_connection_state(*connection, {}));
    // The identifier is unset before the first connect, becomes the fake record's 7 during it, and
    // is not erased by the disconnect.
    EXPECT_EQ(connection->read_node_id(), 7U) << "kept after the disconnect";
    EXPECT_EQ(held->session_handle(), 0x3AU);
    EXPECT_EQ(held->management_session_handle(), 0x2AU);
    EXPECT_NE(held->metrics(), nullptr);
}

// A waiter of state_reached wakes at the transition it waits for, not before.
TEST_F(HsmConnectionTest, StateReachedWakesAtTheTransition) {
    auto connection = make_connection();
    rt.run(connection->state_reached(StateKind::Disconnected));  // already there

    const std::size_t started = backend->started.value();
    // The gate keeps the connection in Connecting, so the waiter below is registered before Ready
    // is reached.
    backend->script({std::nullopt, {}, true});
    auto connecting = start(rt, connect_hsm_connection(connection, updater));
    ASSERT_TRUE(backend->started.wait_for_at_least(started + 1));
    auto ready = start(rt, connection->state_reached(StateKind::Ready));
    EXPECT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still Connecting";

    backend->open_gate();
    // Returns only once the waiter has woken. The connect's own result is collected after it, so
    // no task is left running when the test ends.
    ready.get();
    EXPECT_EQ(kind(connection), StateKind::Ready);
    EXPECT_TRUE(connecting.get());
}

TEST_F(HsmConnectionTest, TextForms) {
    auto connection = make_connection();
    EXPECT_EQ(connection->display(), "10.0.0.1:1792");
    EXPECT_EQ(connection->debug(), "HsmConnection { hsm_info: HSM { IP: \"10.0.0.1\", Port: 1792 } }");
}

TEST_F(HsmConnectionTest, TakesItsOwnCopyOfTheRetryStrategy) {
    auto pool = std::make_shared<PoolConnectionSettings>();
    const auto pool_strategy = std::make_shared<const dispatcher::StandardRetry>(std::chrono::seconds(20), 2);
    pool->retry_strategy = pool_strategy;
    auto with = HsmConnection::create(pool, HsmInfo("10.0.0.1", 1792), nullptr, 5s, false, backend);
    ASSERT_NE(with->retry_strategy(), nullptr);
    // The pointers must differ while the debug texts agree: the connection holds an equal
    // strategy, not the pool's object.
    EXPECT_NE(with->retry_strategy(), pool_strategy.get());
    EXPECT_EQ(with->retry_strategy()->debug(), pool_strategy->debug());

    // A pool without a strategy gives a connection without one; no default is put in its place.
    EXPECT_EQ(make_connection()->retry_strategy(), nullptr);
}

TEST(HsmConnectionNetwork, BringUpWithoutOutOfBandSetUpIsRefused) {
    sim::ClientRuntime rt;
    // No backend is passed, so this connection uses its default one instead of the fake.
    // bring_up() is called directly, without the state machine, and its refusal comes back as an
    // error value.
    auto connection = HsmConnection::create(nullptr, HsmInfo("127.0.0.1", 1), nullptr, 5s, false);
    auto result = rt.run(connection->backend().bring_up(*connection));
    ASSERT_THAT(result, IsError(HsmConnectionErrorKind::ImplementationError));
}

}  // namespace hsm_connection_test
}  // namespace velmora::connection
