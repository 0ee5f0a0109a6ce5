#include "dispatcher/pending_request_table.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"

namespace velmora::dispatcher {
namespace pending_request_table_test {

using test_support::IsError;

using IK = DispatcherInternalError::Kind;

TEST(PendingRequestTable, DuplicateIdKeepsTheEarlierWaiter) {
    test_support::LogCapture logs;
    PendingRequestTable table;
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

}  // namespace pending_request_table_test
}  // namespace velmora::dispatcher
