// Requests with a key under its operation tracker: what runs and what is refused, and
// how requests and a repair of the same session key wait for each other.

#include "session/core/operation_tracker_ops.hpp"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "session/tests/scripted_answers.hpp"
#include "session/tests/session_fixtures.hpp"

namespace velmora::session {
namespace operation_tracker_test {

using fixtures::persistent_key_on;
using fixtures::SessionFixture;

// Puts hand-made entries into the provider's table of tracked session keys and runs
// perform_crypto_operation_with_tracker against them. The first test checks whether the operation
// is started at all; the other two check how holders of one tracker share it or wait. Those two
// run their coroutines on one io_context in the test's own thread, so tasks interleave only where
// they suspend, and the order of spawning and polling decides who asks for the tracker first.
constexpr std::uint64_t kSessionKey = 0x20005;
constexpr std::uint64_t kPersistentKey = 5;

// Adds the handle to the provider's table (nothing else runs yet) and returns its tracker.
std::shared_ptr<provider::OperationTracker> track(SessionFixture& fx, std::uint64_t handle) {
    // The table keeps the entry and the caller gets that entry's own tracker, so a lock taken
    // through the returned pointer is the one a request with this handle meets.
    auto entry = std::make_shared<provider::TrackedSessionKey>(provider::TrackedSessionKey{core::ProviderSessionId{}});
    fx.provider->tracked_session_keys().keys[handle] = entry;
    return entry->tracker;
}

template <class T>
bool ready(std::future<T>& f) {
    // A zero wait asks without blocking, so a coroutine that never finished shows up as a failed
    // check and not as a test that hangs in get().
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

using OpResult = std::expected<int, std::string>;

TEST(PerformWithTracker, WhatRunsAndWhatIsRefused) {
    SessionFixture fx;
    auto s = fx.session();
    track(fx, kSessionKey);
    // The empty weak pointer stands for a session whose provider connection is gone.
    const BreltonSessionInternal orphan(std::weak_ptr<provider::Ark1Connection>(), core::ProviderSessionId{}, nullptr);
    const auto session_key = create_ephemeral_key(kSessionKey, fx.member("hsm-a"), std::nullopt);
    // This handle is not put into the table; 0x20009 is 131081 in decimal, the number the refusal
    // text must show.
    const auto untracked = create_ephemeral_key(0x20009, fx.member("hsm-a"), std::nullopt);

    const struct {
        const char* name;
        const BreltonSessionInternal* session;
        HsmKey key;
        // What the operation itself returns. Its failure is still a value to the tracker call: the
        // outer result succeeds and holds the inner error unchanged.
        OpResult op_result;
        bool runs;
        std::string refusal;  // prefix of the tracker error's text
    } cases[] = {
        {"persistent key, provider gone", &orphan, persistent_key_on(kPersistentKey), 7, true, ""},
        {"tracked session key", &s->internal(), session_key, 7, true, ""},
        {"operation's own failure passes through", &s->internal(), session_key, std::unexpected("TooManyRecords"), true,
         ""},
        {"session key never tracked", &s->internal(), untracked, 7, false,
         "Key with hsm-handle 131081 is not available on any HSMs."},
        {"session key, provider gone", &orphan, session_key, 7, false, "Unable to get underlying provider connection: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        auto op = [&]() -> boost::asio::awaitable<OpResult> {
            // Counting the runs proves that a refused operation was not started, which the
            // returned error alone would not show.
            ++runs;
            co_return c.op_result;
        };
        auto r = fx.run(perform_crypto_operation_with_tracker(*c.session, c.key, op));
        EXPECT_EQ(runs, c.runs ? 1 : 0);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, c.op_result);
        } else {
            ASSERT_FALSE(r.has_value());
            // rfind with position 0 can match only at the start of the text, so this is a prefix
            // check; the rest of the text is left open.
            EXPECT_EQ(r.error().display().rfind(c.refusal, 0), 0U) << r.error().display();
        }
    }
}

TEST(PerformWithTracker, RequestsWithOneKeyRunTogether) {
    SessionFixture fx;
    auto s = fx.session();
    track(fx, kSessionKey);
    const auto key = create_ephemeral_key(kSessionKey, fx.member("hsm-a"), std::nullopt);

    // Each waits inside until the other is inside too: both finish only if both hold the
    // tracker at once.
    async::Notifier first_in, second_in;
    // Each side gives its notice before it waits. The side that starts second waits for a notice
    // already given, so the notifier has to keep one that comes before its waiter.
    auto inside = [](async::Notifier& mine, async::Notifier& other) -> boost::asio::awaitable<int> {
        mine.notify_one();
        co_await other.notified();
        co_return 1;
    };
    boost::asio::io_context io;
    auto a = boost::asio::co_spawn(
        io, perform_crypto_operation_with_tracker(s->internal(), key, [&] { return inside(first_in, second_in); }),
        boost::asio::use_future);
    auto b = boost::asio::co_spawn(
        io, perform_crypto_operation_with_tracker(s->internal(), key, [&] { return inside(second_in, first_in); }),
        boost::asio::use_future);
    io.run();
    ASSERT_TRUE(ready(a));
    ASSERT_TRUE(ready(b));
    EXPECT_EQ(*a.get(), 1);
    EXPECT_EQ(*b.get(), 1);
}

TEST(PerformWithTracker, RequestsAndARepairTakeTurnsInArrivalOrder) {
    SessionFixture fx;
    auto s = fx.session();
    auto tracker = track(fx, kSessionKey);
    const auto key = create_ephemeral_key(kSessionKey, fx.member("hsm-a"), std::nullopt);
    std::vector<std::string> events;
    auto request = [&](std::string name) {
        return perform_crypto_operation_with_tracker(s->internal(), key, [&events, name]() -> boost::asio::awaitable<int> {
            events.push_back(name);
            co_return 0;
        });
    };
    auto repair = [&]() -> boost::asio::awaitable<void> {
        // The exclusive lock is held to the end of the coroutine, so the event below is noted
        // while no request holds the tracker.
        const auto exclusive = co_await tracker->lock.write();
        events.push_back("repair");
    };

    boost::asio::io_context io;
    // A request is in flight when the repair asks; a request that comes after the repair
    // asked waits behind it.
    auto in_flight = tracker->lock.try_read();
    ASSERT_TRUE(in_flight.has_value());
    auto repaired = boost::asio::co_spawn(io, repair(), boost::asio::use_future);
    // Runs the repair up to its wait for the lock, so that it is queued before the late request
    // asks.
    io.poll();
    auto late = boost::asio::co_spawn(io, request("late request"), boost::asio::use_future);
    // A context that ran out of work stays stopped, and poll would then do nothing until a
    // restart.
    io.restart();
    io.poll();
    EXPECT_TRUE(events.empty()) << "the repair waits for the request in flight, the late request for the repair";

    // Giving up the shared lock lets the repair in, and the end of the repair lets the late
    // request in.
    in_flight.reset();
    io.restart();
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"repair", "late request"}));
    repaired.get();
    EXPECT_TRUE(late.get().has_value());
}

}  // namespace operation_tracker_test
}  // namespace velmora::session
