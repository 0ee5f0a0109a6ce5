/*
 * Drives a single-value channel and a wake-up notifier on an io_context polled or run from the
 * test's own thread. The oneshot tests send or drop one end and read the outcome through recv or
 * try_recv. The notifier tests spawn coroutines that share an order vector and a counter, and wait
 * for the counter before they go on, since a notification given too early would meet no queued
 * waiter. Coroutines report through references to the test's locals, so they must have ended, or
 * their context must be gone, before those locals die.
 */
#include <gtest/gtest.h>

#include <optional>

#include "async/notifier.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace oneshot_notifier_test {

using namespace testing;

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<std::string> got;
    run(ioc, [](OneshotSender<std::string> t, OneshotReceiver<std::string>& r,
                std::optional<std::string>& out) -> asio::awaitable<void> {
        // The inner lambda takes the sender as a parameter instead of capturing it: parameters
        // live in the coroutine frame, while a capture would die with the closure object at the
        // end of this statement, before the sleep is over.
        auto sender = spawn(co_await asio::this_coro::executor,
                            [](OneshotSender<std::string> s) -> asio::awaitable<void> {
                                // The pause lets the outer coroutine reach recv first, so the
                                // value meets a receiver that is already waiting.
                                co_await sleep(2ms);
                                EXPECT_TRUE(std::move(s).send("answer").has_value());
                            }(std::move(t)));
        out = co_await r.recv();
        co_await sender.join();
    }(std::move(tx), rx, got));
    EXPECT_EQ(got, "answer");
}

TEST(Oneshot, SenderGoneWithoutSendingEndsTheWait) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<int>();
    // Starts with a value so that the final nullopt can only have come from recv.
    std::optional<int> got = 1;
    run(ioc, [](OneshotSender<int> t, OneshotReceiver<int>& r, std::optional<int>& out) -> asio::awaitable<void> {
        auto dropper = spawn(co_await asio::this_coro::executor, [](OneshotSender<int> s) -> asio::awaitable<void> {
            // After the pause the sender is moved into a block of its own and destroyed there
            // unsent, while the receiver is waiting.
            co_await sleep(2ms);
            { auto drop = std::move(s); }
        }(std::move(t)));
        out = co_await r.recv();
        co_await dropper.join();
    }(std::move(tx), rx, got));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Oneshot, SendToAGoneOrClosedReceiverHandsTheValueBack) {
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto drop = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(std::move(tx).send(4).error(), 4);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        // Closing keeps the receiver object alive, unlike the block above, so it can still be
        // polled: the refused 5 comes back to the sender and try_recv reports Disconnected.
        rx.close();
        EXPECT_EQ(std::move(tx).send(5).error(), 5);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    }
}

TEST(Oneshot, ValueSentBeforeATimedOutRecvStaysAvailable) {
    asio::io_context ioc;
    auto [tx, rx] = make_oneshot<int>();
    run(ioc, [](OneshotReceiver<int>& r) -> asio::awaitable<void> {
        auto first = co_await timeout(2ms, r.recv());
        EXPECT_FALSE(first.has_value());
    }(rx));
    // Empty, not Disconnected: the sender still exists, and giving up the wait has not closed the
    // channel. The 8 sent afterwards is therefore accepted and can be read.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(std::move(tx).send(8).has_value());
    EXPECT_EQ(rx.try_recv().value(), 8);
}

// `waiting` counts the waiters whose handler has run up to the wait: once the test
// sees the count, each of them is queued, or took a permit and marked at once.
asio::awaitable<void> wait_and_mark(Notifier& n, std::vector<int>& order, int id, int& waiting) {
    ++waiting;
    co_await n.notified();
    order.push_back(id);
}

// Runs every handler that is ready now, without waiting for more.
void drain(asio::io_context& ioc) {
    // An earlier run that ended for lack of work leaves the context stopped, and poll would then
    // return without running anything.
    ioc.restart();
    ioc.poll();
}

TEST(Notifier, KeepsExactlyOnePendingWakeUp) {
    asio::io_context ioc;
    Notifier n;
    n.notify_one();
    n.notify_one();  // still one permit
    std::vector<int> order;
    int waiting = 0;
    auto a = spawn(ioc.get_executor(), wait_and_mark(n, order, 1, waiting));
    auto b = spawn(ioc.get_executor(), wait_and_mark(n, order, 2, waiting));
    ASSERT_TRUE(run_until(ioc, [&] { return waiting == 2; }));
    drain(ioc);
    // Nobody waited during the two calls, so they merged: waiter 1 took the permit and waiter 2
    // queued. Had they added up, the order would already be 1, 2.
    ASSERT_EQ(order, std::vector<int>{1}) << "the single permit wakes exactly one waiter";
    n.notify_one();
    ASSERT_TRUE(run_until(ioc, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Notifier, NotifyOneWakesWaitersOldestFirst) {
    asio::io_context ioc;
    Notifier n;
    std::vector<int> order;
    int waiting = 0;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(spawn(ioc.get_executor(), wait_and_mark(n, order, i, waiting)));
        ASSERT_TRUE(run_until(ioc, [&] { return waiting == i + 1; }));  // each queues before the next starts
    }
    // No handler runs between these calls, yet they must not merge as permits do: with three
    // waiters queued, each call picks a different one.
    for (int i = 0; i < 3; ++i) n.notify_one();
    ASSERT_TRUE(run_until(ioc, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Notifier, NotifyWaitersWakesAllAndStoresNothing) {
    asio::io_context ioc;
    Notifier n;
    std::vector<int> order;
    int waiting = 0;
    auto a = spawn(ioc.get_executor(), wait_and_mark(n, order, 1, waiting));
    auto b = spawn(ioc.get_executor(), wait_and_mark(n, order, 2, waiting));
    ASSERT_TRUE(run_until(ioc, [&] { return waiting == 2; }));
    n.notify_waiters();
    ASSERT_TRUE(run_until(ioc, [&] { return order.size() == 2; }));

    // A later waiter finds no permit: it stays queued until the next notification.
    auto c = spawn(ioc.get_executor(), wait_and_mark(n, order, 3, waiting));
    ASSERT_TRUE(run_until(ioc, [&] { return waiting == 3; }));
    // Gives waiter 3 the chance to run on a leftover permit; without this the size check would
    // pass even if there were one.
    drain(ioc);
    EXPECT_EQ(order.size(), 2u) << "notify_waiters must not leave a permit behind";
    n.notify_one();
    ASSERT_TRUE(run_until(ioc, [&] { return order.size() == 3; }));
}

TEST(Notifier, CancelledWaitConsumesNoWakeUp) {
    asio::io_context ioc;
    Notifier n;
    bool woke = true;
    run(ioc, [](Notifier& nn, bool& w) -> asio::awaitable<void> {
        // The wait is given up after 2 ms. If it stayed queued, the later notify_one could be
        // spent on it and the second wait would time out.
        w = (co_await timeout(2ms, nn.notified())).has_value();
    }(n, woke));
    EXPECT_FALSE(woke);
    n.notify_one();
    run(ioc, [](Notifier& nn, bool& w) -> asio::awaitable<void> {
        w = (co_await timeout(1s, nn.notified())).has_value();
    }(n, woke));
    EXPECT_TRUE(woke);
}

// Marks its end: the frame holding it was destroyed.
struct FrameEnd {
    bool* ended;
    ~FrameEnd() { *ended = true; }
};

asio::awaitable<void> wait_unrung(Notifier& never, bool& waiting, bool& ended) {
    // Lives in the coroutine frame across the wait, so its destructor runs when the frame is
    // destroyed, even though the notification never comes.
    FrameEnd end{&ended};
    waiting = true;
    co_await never.notified();
}

TEST(Notifier, PendingWaitersEndWithTheirRuntimeEachTimeOneIsBuiltAtTheSameAddress) {
    // A runtime built where an earlier one died must have its own waiters, not the
    // dead runtime's.
    std::optional<asio::io_context> ioc;
    Notifier never;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        bool waiting = false;
        bool ended = false;
        // An optional keeps its object in its own storage, so each round builds the context at the
        // same address.
        ioc.emplace();
        spawn(ioc->get_executor(), wait_unrung(never, waiting, ended)).detach();
        ASSERT_TRUE(run_until(*ioc, [&] { return waiting; }));
        EXPECT_FALSE(ended);
        // Destroys the context with the waiter still suspended. The frame has to go now, because
        // it refers to flags that are locals of this round.
        ioc.reset();
        EXPECT_TRUE(ended) << "the runtime's shutdown ends its pending waiter";
    }
}

}  // namespace oneshot_notifier_test
}  // namespace velmora::async
