#include "dispatcher/pending_request_table.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::dispatcher {
namespace pending_request_table_test {

using test_support::IsError;

using IK = DispatcherInternalError::Kind;
using namespace std::chrono_literals;
using TimePoint = PendingRequestTable::TimePoint;
using Deadline = PendingRequestTable::Deadline;

TEST(PendingRequestTable, DuplicateIdKeepsTheEarlierWaiter) {
    // In a fresh table and in one whose entries reuse the nodes of answered ones.
    for (const int answered_before : {0, 40}) {
        SCOPED_TRACE(answered_before);
        test_support::LogCapture logs;
        PendingRequestTable table;
        for (int i = 0; i < answered_before; ++i) {
            auto [tx, rx] = async::make_oneshot<Outcome>();
            const auto id = static_cast<std::uint64_t>(100 + i);
            ASSERT_TRUE(table.register_pending_request(id, std::move(tx)).has_value());
            ASSERT_TRUE(table.remove(id).has_value());
        }
        auto [first_tx, first_rx] = async::make_oneshot<Outcome>();
        auto [second_tx, second_rx] = async::make_oneshot<Outcome>();
        ASSERT_TRUE(table.register_pending_request(7, std::move(first_tx)).has_value());
        auto dup = table.register_pending_request(7, std::move(second_tx));
        ASSERT_THAT(dup, IsError(IK::RegisterRequest));
        EXPECT_TRUE(logs.contains(spdlog::level::err, "UX000: Unexpected duplicate request found for unique_id 7"));
        EXPECT_EQ(second_rx.try_recv().error(), async::TryRecvError::Disconnected) << "the refused waiter's channel closed";

        auto waiter = table.remove(7);
        ASSERT_TRUE(waiter.has_value());
        ASSERT_TRUE(std::move(*waiter).send(Outcome(marshaling::HsmResponse{})).has_value());
        EXPECT_TRUE(first_rx.try_recv().has_value());
        EXPECT_FALSE(table.remove(7).has_value());
    }
}

TEST(PendingRequestTable, ClosingFailsEveryWaiterAndRefusesNewOnes) {
    test_support::LogCapture logs;
    PendingRequestTable table;
    std::vector<WaiterReceiver> receivers;
    for (std::uint64_t id = 1; id <= 40; ++id) {
        auto [tx, rx] = async::make_oneshot<Outcome>();
        ASSERT_TRUE(table.register_pending_request(id, std::move(tx)).has_value());
        receivers.push_back(std::move(rx));
    }
    table.close_all_active_requests(DispatcherInternalError::disconnected("All pending messages cleared"));
    EXPECT_FALSE(table.is_open());
    EXPECT_EQ(table.size(), 0u);
    for (auto& rx : receivers) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().text(), "All pending messages cleared");
    }
    auto [tx, rx] = async::make_oneshot<Outcome>();
    auto late = table.register_pending_request(99, std::move(tx));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().display(), "Dispatcher is disconnected. Error: \"Send Failed. Dispatcher is now disconnected.\"");
    EXPECT_EQ(table.size(), 0u);

    // A second close finds nothing but still says so.
    logs.clear();
    table.close_all_active_requests(DispatcherInternalError(IK::ReaderClosed));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Exiting all active dispatcher operations"));
}

// Registration racing the close: no waiter is left behind in the closed table, and no
// receiver is left waiting for an outcome that can never come.
TEST(PendingRequestTable, NoWaiterStaysInAClosedTable) {
    for (int round = 0; round < 50; ++round) {
        PendingRequestTable table;
        constexpr int kThreads = 4;
        constexpr int kPerThread = 200;
        std::vector<std::vector<std::pair<bool, WaiterReceiver>>> outcomes(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    auto [tx, rx] = async::make_oneshot<Outcome>();
                    const auto id = static_cast<std::uint64_t>(t * kPerThread + i + 1);
                    const bool registered = table.register_pending_request(id, std::move(tx)).has_value();
                    outcomes[static_cast<std::size_t>(t)].emplace_back(registered, std::move(rx));
                }
            });
        }
        table.close_all_active_requests(DispatcherInternalError(IK::ReaderClosed));
        for (auto& th : threads) th.join();
        EXPECT_EQ(table.size(), 0u);
        for (auto& per_thread : outcomes) {
            for (auto& [registered, rx] : per_thread) {
                auto got = rx.try_recv();
                if (registered) {
                    // Registered before the close took it: it holds the closing error.
                    ASSERT_TRUE(got.has_value());
                    EXPECT_THAT(got->error(), IsError(IK::ReaderClosed));
                } else if (!got.has_value()) {
                    // Refused: its channel closed with the withdrawn entry.
                    EXPECT_EQ(got.error(), async::TryRecvError::Disconnected);
                }
            }
        }
    }
}

// Entries reuse the nodes of earlier ones: every id still reaches its own waiter, in
// rounds that leave more spare nodes than are kept and fewer.
TEST(PendingRequestTable, EachIdReachesItsOwnWaiterAcrossReusedEntries) {
    PendingRequestTable table;
    std::uint64_t next_id = 1;
    for (const std::size_t in_flight : {200u, 3u, 100u, 1u}) {
        SCOPED_TRACE(in_flight);
        std::vector<std::pair<std::uint64_t, WaiterReceiver>> receivers;
        for (std::size_t i = 0; i < in_flight; ++i) {
            auto [tx, rx] = async::make_oneshot<Outcome>();
            ASSERT_TRUE(table.register_pending_request(next_id, std::move(tx)).has_value());
            receivers.emplace_back(next_id++, std::move(rx));
        }
        EXPECT_EQ(table.size(), in_flight);
        // Answers come back in another order than the requests went out.
        for (auto it = receivers.rbegin(); it != receivers.rend(); ++it) {
            auto waiter = table.remove(it->first);
            ASSERT_TRUE(waiter.has_value());
            marshaling::HsmResponse answer;
            answer.header.inconnid = it->first;
            ASSERT_TRUE(std::move(*waiter).send(Outcome(std::move(answer))).has_value());
        }
        EXPECT_EQ(table.size(), 0u);
        for (auto& [id, rx] : receivers) {
            auto got = rx.try_recv();
            ASSERT_TRUE(got.has_value() && got->has_value());
            EXPECT_EQ((*got)->header.inconnid, id);
        }
    }
}

TEST(PendingRequestTable, WakesTheTimerOnlyForAnEarlierDeadline) {
    PendingRequestTable table;
    int wakes = 0;
    table.set_wake([&] { ++wakes; });
    const TimePoint t0{};
    std::vector<WaiterReceiver> receivers;
    auto add = [&](std::uint64_t id, std::chrono::milliseconds deadline, std::chrono::milliseconds limit) {
        auto [tx, rx] = async::make_oneshot<Outcome>();
        ASSERT_TRUE(table.register_pending_request(id, std::move(tx), Deadline{t0 + deadline, limit}).has_value());
        receivers.push_back(std::move(rx));
    };
    EXPECT_EQ(table.arm(), TimePoint::max());  // the timer sleeps with nothing to wait for
    add(1, 50ms, 50ms);
    EXPECT_EQ(wakes, 1);
    add(2, 60ms, 50ms);  // later than what the timer will sleep for
    add(3, 55ms, 50ms);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(table.arm(), t0 + 50ms);
    add(4, 40ms, 40ms);
    EXPECT_EQ(wakes, 2);
    add(5, 45ms, 50ms);  // earlier than armed, but a wake-up is already on its way
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(table.arm(), t0 + 40ms);
}

// Whoever takes an entry out takes its deadline with it: the answer, the caller giving
// up, the deadline itself or the close. Entries reuse the nodes of earlier ones, and
// keep no deadline of theirs.
TEST(PendingRequestTable, AnEntryAndItsDeadlineLeaveTogether) {
    enum class Taker { Answer, Expiry, Close };
    struct Row {
        const char* name;
        Taker taker;
        bool with_deadline;
    };
    const std::vector<Row> rows = {
        {"answered in time", Taker::Answer, true},
        {"answered, no deadline", Taker::Answer, false},
        {"its deadline passed first", Taker::Expiry, true},
        {"the table closed", Taker::Close, true},
    };
    const TimePoint t0{};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PendingRequestTable table;
        // Earlier entries leave spare nodes behind, deadlines and all.
        for (std::uint64_t id = 100; id < 164; ++id) {
            auto [tx, rx] = async::make_oneshot<Outcome>();
            ASSERT_TRUE(table.register_pending_request(id, std::move(tx), Deadline{t0 + 10ms, 10ms}).has_value());
            ASSERT_TRUE(table.remove(id).has_value());
        }
        ASSERT_EQ(table.deadlines(), 0u);
        std::vector<WaiterReceiver> receivers;
        for (std::uint64_t id = 1; id <= 40; ++id) {
            auto [tx, rx] = async::make_oneshot<Outcome>();
            std::optional<Deadline> deadline;
            if (row.with_deadline) deadline = Deadline{t0 + std::chrono::milliseconds(id), 50ms};
            ASSERT_TRUE(table.register_pending_request(id, std::move(tx), deadline).has_value());
            receivers.push_back(std::move(rx));
        }
        EXPECT_EQ(table.deadlines(), row.with_deadline ? 40u : 0u);
        EXPECT_EQ(table.arm(), row.with_deadline ? t0 + 1ms : TimePoint::max());
        switch (row.taker) {
            case Taker::Answer:
                for (std::uint64_t id = 1; id <= 40; ++id) ASSERT_TRUE(table.remove(id).has_value());
                EXPECT_TRUE(table.take_expired(t0 + 1h).empty()) << "no answered entry expires";
                break;
            case Taker::Expiry: {
                auto expired = table.take_expired(t0 + 20ms);
                ASSERT_EQ(expired.size(), 20u);
                for (auto& [id, waiter] : expired) {
                    EXPECT_LE(id, 20u);
                    EXPECT_FALSE(table.remove(id).has_value()) << "a late answer finds nobody waiting";
                }
                EXPECT_EQ(table.arm(), t0 + 21ms);
                EXPECT_EQ(table.size(), 20u);
                for (std::uint64_t id = 21; id <= 40; ++id) ASSERT_TRUE(table.remove(id).has_value());
                break;
            }
            case Taker::Close:
                table.close_all_active_requests(DispatcherInternalError(IK::ReaderClosed));
                EXPECT_TRUE(table.take_expired(t0 + 1h).empty());
                break;
        }
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.deadlines(), 0u);
        EXPECT_EQ(table.arm(), TimePoint::max());
    }
}

// Registrations racing the timer's re-arming, after the deadline it slept for was
// answered: every deadline is either seen by arm() or wakes the timer afterwards, never
// compared with the stale one and lost.
TEST(PendingRequestTable, NoDeadlineSlipsPastTheArmingTimer) {
    const TimePoint t0{};
    for (int round = 0; round < 200; ++round) {
        PendingRequestTable table;
        std::atomic<int> wakes{0};
        table.set_wake([&] { wakes.fetch_add(1); });
        // The timer sleeps for a request that was answered since.
        {
            auto [tx, rx] = async::make_oneshot<Outcome>();
            ASSERT_TRUE(table.register_pending_request(1'000'000, std::move(tx), Deadline{t0 + 1ms, 1ms}).has_value());
            ASSERT_EQ(table.arm(), t0 + 1ms);
            ASSERT_TRUE(table.remove(1'000'000).has_value());
        }
        constexpr int kThreads = 4;
        constexpr int kPerThread = 100;
        std::atomic<int> registered{0};
        std::atomic<int> registering{kThreads};
        std::vector<std::vector<WaiterReceiver>> receivers(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    auto [tx, rx] = async::make_oneshot<Outcome>();
                    const auto id = static_cast<std::uint64_t>(t * kPerThread + i + 1);
                    // Later requests, later deadlines, all after the stale one.
                    const Deadline d{t0 + 2ms + std::chrono::milliseconds(i * kThreads + t), 10s};
                    EXPECT_TRUE(table.register_pending_request(id, std::move(tx), d).has_value());
                    registered.fetch_add(1);
                    receivers[static_cast<std::size_t>(t)].push_back(std::move(rx));
                }
                registering.fetch_sub(1);
            });
        }
        // The timer wakes at the stale deadline, finds nothing expired and re-arms while
        // the registrations go on; from then on it re-arms only when woken.
        while (registered.load() == 0) {
        }
        int wakes_seen = wakes.load();
        TimePoint armed = table.arm();
        auto rearm_if_woken = [&] {
            if (wakes.load() == wakes_seen) return;
            wakes_seen = wakes.load();
            armed = table.arm();
        };
        while (registering.load() > 0) rearm_if_woken();
        rearm_if_woken();
        for (auto& th : threads) th.join();
        ASSERT_EQ(armed, t0 + 2ms) << "round " << round;
    }
}

}  // namespace pending_request_table_test
}  // namespace velmora::dispatcher
