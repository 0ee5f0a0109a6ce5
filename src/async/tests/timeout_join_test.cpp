#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "async/channel.hpp"
#include "async/join.hpp"
#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace timeout_join_test {

using namespace testing;

// An operation whose result arrives after `after` whatever cancellation says.
asio::awaitable<int> arrives_regardless(std::chrono::milliseconds after, int value) {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return value;
}

TEST(Timeout, OutcomeThatArrivedAtTheDeadlineWins) {
    asio::io_context ioc;
    std::expected<int, TimedOut> r = std::unexpected(TimedOut{});
    run(ioc, [](std::expected<int, TimedOut>& out) -> asio::awaitable<void> {
        out = co_await timeout(10ms, arrives_regardless(10ms, 42));
    }(r));
    EXPECT_EQ(r, 42);
}

// Waits for `gate` (none when null), then notes that it ran to its end: a timed-out
// operation is cut off, not awaited to its end.
asio::awaitable<int> wait_then(Notifier* gate, int v, bool& ran_to_end) {
    if (gate) co_await gate->notified();
    ran_to_end = true;
    co_return v;
}

asio::awaitable<void> wait_then_void(Notifier& gate, bool& ran_to_end) {
    co_await gate.notified();
    ran_to_end = true;
}

TEST(Timeout, EndsWithTheResultOrTimedOut) {
    asio::io_context ioc;
    std::expected<int, TimedOut> fast = 0;
    std::expected<int, TimedOut> slow = 0;
    std::expected<void, TimedOut> slow_void;
    bool ended[3] = {false, false, false};
    Notifier never;  // never notified: only the deadline ends these operations
    run(ioc, [](std::expected<int, TimedOut>& f, std::expected<int, TimedOut>& s, std::expected<void, TimedOut>& sv,
                bool (&e)[3], Notifier& gate) -> asio::awaitable<void> {
        f = co_await timeout(1s, wait_then(nullptr, 3, e[0]));
        s = co_await timeout(5ms, wait_then(&gate, 4, e[1]));
        sv = co_await timeout(5ms, wait_then_void(gate, e[2]));
    }(fast, slow, slow_void, ended, never));
    EXPECT_EQ(fast, 3);
    EXPECT_EQ(slow, std::unexpected(TimedOut{}));
    EXPECT_EQ(slow_void, std::unexpected(TimedOut{}));
    EXPECT_TRUE(ended[0]);
    EXPECT_FALSE(ended[1]) << "the operation was awaited to its end";
    EXPECT_FALSE(ended[2]) << "the operation was awaited to its end";
}

// The deadline is whatever operation the caller gives: here a notifier the test signals.
TEST(Timeout, RunUntilEndsWithTheOperationOrTheDeadline) {
    struct Case {
        const char* name;
        bool deadline_first;
    };
    for (const Case c : {Case{"operation first", false}, Case{"deadline first", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        Notifier deadline;
        Notifier op;
        (c.deadline_first ? deadline : op).notify_one();
        std::optional<bool> ran;
        run(ioc, [](Notifier& d, Notifier& o, std::optional<bool>& out) -> asio::awaitable<void> {
            out = co_await run_until(d.notified(), o.notified());
        }(deadline, op, ran));
        EXPECT_EQ(ran, !c.deadline_first);
    }
}

TEST(Timeout, OtherExceptionsOfTheOperationAreRethrown) {
    asio::io_context ioc;
    EXPECT_THROW(run(ioc, []() -> asio::awaitable<void> {
                     (void)co_await timeout(1s, []() -> asio::awaitable<int> {
                         co_await yield();
                         throw std::logic_error("broken");
                     }());
                 }()),
                 std::logic_error);
}

asio::awaitable<void> send_at(Sender<int> tx, std::chrono::microseconds at, int v) {
    co_await sleep(at);
    (void)tx.send(v);
}

asio::awaitable<void> receive_racing(Receiver<int>& rx, std::chrono::microseconds limit, int& delivered, int& timed_out) {
    auto r = co_await timeout(limit, rx.recv());
    if (r && *r) ++delivered;
    if (!r) ++timed_out;
}

TEST(Timeout, MessagesRacingTheDeadlineAreNeverLost) {
    // Sends land right around the deadline; whatever wins, each message is either
    // returned by the timed wait or still waiting in the channel.
    int delivered = 0;
    int timed_out = 0;
    int left_in_channel = 0;
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        asio::io_context ioc;
        auto [tx, rx] = make_channel<int>();
        const auto at = std::chrono::microseconds(500 + (i % 5) * 10);
        auto s = spawn(ioc.get_executor(), send_at(tx, at, 1));
        auto r = spawn(ioc.get_executor(), receive_racing(rx, std::chrono::microseconds(520), delivered, timed_out));
        run_all(ioc, 1);
        if (rx.try_recv()) ++left_in_channel;
    }
    EXPECT_EQ(delivered + left_in_channel, kRounds);
    EXPECT_EQ(delivered + timed_out, kRounds);
}

// A timed operation that ends just as its caller is cancelled: the caller's cancellation
// must never reach the timed operation's strand after that operation has let go of it.
asio::awaitable<void> timed_yield() { (void)co_await timeout(1s, yield()); }

// Whichever ends first cancels the other; both end within a hop or two. The group runs on
// a strand, as every group of the product does, while the timed operation's own strand
// lives on the other threads.
asio::awaitable<void> cancel_as_it_ends(std::atomic<int>& done) {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 2000; ++round) {
        (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, timed_yield(), asio::deferred),
                                                               asio::co_spawn(ex, yield(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        ++done;
    }
}

TEST(Timeout, CancelledAsItEndsOnSeveralThreads) {
    asio::io_context ioc;
    std::atomic<int> rounds{0};
    run(
        ioc,
        [](std::atomic<int>& done) -> asio::awaitable<void> {
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            co_await asio::co_spawn(strand, cancel_as_it_ends(done), asio::use_awaitable);
        }(rounds),
        4);
    EXPECT_EQ(rounds.load(), 2000);
}

// ---- join --------------------------------------------------------------------

asio::awaitable<int> finish_after(std::chrono::milliseconds d, int v, std::vector<int>& finish_order) {
    co_await sleep(d);
    finish_order.push_back(v);
    co_return v;
}

// Finishes when its gate opens, then opens the gate of the operation before it, so the
// operations finish in reverse order of their index whatever the machine's load.
asio::awaitable<int> finish_in_chain(std::vector<std::unique_ptr<Notifier>>& gates, int v, std::vector<int>& order) {
    co_await gates[v]->notified();
    order.push_back(v);
    if (v > 0) gates[v - 1]->notify_one();
    co_return v;
}

TEST(Join, ResultsComeBackByIndexWhateverTheFinishingOrder) {
    asio::io_context ioc;
    std::vector<int> results;
    std::vector<int> finish_order;
    std::tuple<int, std::string> pair;
    std::vector<std::unique_ptr<Notifier>> gates;
    for (int i = 0; i < 5; ++i) gates.push_back(std::make_unique<Notifier>());
    run(ioc, [](std::vector<std::unique_ptr<Notifier>>& g, std::vector<int>& out, std::vector<int>& order,
                std::tuple<int, std::string>& p) -> asio::awaitable<void> {
        std::vector<asio::awaitable<int>> ops;
        for (int i = 0; i < 5; ++i) ops.push_back(finish_in_chain(g, i, order));
        g[4]->notify_one();
        out = co_await join_all(std::move(ops));
        p = co_await join(finish_after(3ms, 9, order), [](std::string s) -> asio::awaitable<std::string> {
            co_return s;
        }("x"));
        auto none = co_await join_all(std::vector<asio::awaitable<int>>{});
        EXPECT_TRUE(none.empty());
    }(gates, results, finish_order, pair));
    EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ((std::vector<int>(finish_order.begin(), finish_order.begin() + 5)), (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(pair, std::make_tuple(9, std::string("x")));
}

TEST(Join, EveryOperationRunsToItsEndThenTheFirstFailureIsRethrown) {
    asio::io_context ioc;
    std::vector<int> finished;
    auto failing = [](std::chrono::milliseconds d, std::string what) -> asio::awaitable<int> {
        co_await sleep(d);
        throw std::runtime_error(what);
    };
    try {
        run(ioc, [](std::vector<int>& done, decltype(failing) f) -> asio::awaitable<void> {
            std::vector<asio::awaitable<int>> ops;
            ops.push_back(finish_after(8ms, 0, done));
            ops.push_back(f(4ms, "second"));
            ops.push_back(f(1ms, "third"));
            ops.push_back(finish_after(6ms, 3, done));
            (void)co_await join_all(std::move(ops));
        }(finished, failing));
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second") << "first by index, not by time";
    }
    EXPECT_EQ(finished.size(), 2u);
}

TEST(Join, ASingleOperationGivesItsResultOrItsFailure) {
    const struct {
        bool fails;
    } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        asio::io_context ioc;
        std::vector<int> out;
        auto one = [](bool fails) -> asio::awaitable<int> {
            co_await yield();  // suspends once, so the join really awaits it
            if (fails) throw std::runtime_error("alone");
            co_return 7;
        };
        try {
            run(ioc, [](std::vector<int>& o, asio::awaitable<int> op) -> asio::awaitable<void> {
                std::vector<asio::awaitable<int>> ops;
                ops.push_back(std::move(op));
                o = co_await join_all(std::move(ops));
            }(out, one(c.fails)));
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(out, std::vector<int>{7});
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.fails);
            EXPECT_STREQ(e.what(), "alone");
        }
    }
}

// 0 .. n-1, each after a yield, so that the join's operations finish in separate handlers.
std::vector<asio::awaitable<int>> yielding_values(int n) {
    std::vector<asio::awaitable<int>> ops;
    for (int i = 0; i < n; ++i) {
        ops.push_back([](int v) -> asio::awaitable<int> {
            co_await yield();
            co_return v;
        }(i));
    }
    return ops;
}

TEST(Join, SafeOnAnExecutorThatRunsHandlersOnSeveralThreads) {
    // Called from a coroutine on the plain multi-thread executor (no strand), the
    // operations finish on different threads; the caller must resume only once the
    // join no longer touches its own frame.
    asio::io_context ioc;
    std::atomic<int> total{0};
    run(
        ioc,
        [](std::atomic<int>& sum) -> asio::awaitable<void> {
            for (int round = 0; round < 300; ++round) {
                for (int v : co_await join_all(yielding_values(8))) sum += v;
            }
        }(total),
        4);
    EXPECT_EQ(total.load(), 300 * 28);
}

// An operation that ends inside its own start: the dispatch onto its executor runs at
// once, yet hands the coroutine to a handler and back on the way.
asio::awaitable<void> ends_at_once() {
    co_await asio::dispatch(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(TimeoutJoin, OperationsThatEndInsideTheirStartLeaveTheCallerFree) {
    // Every operation of the group ends while the group is still starting them; the
    // caller then resumes and ends at once, with what it lent the group for its
    // cancellation. The group must not touch that afterwards (a sanitizer build sees it).
    const struct {
        const char* name;
        std::function<asio::awaitable<void>()> call;
    } cases[] = {
        {"join_all",
         [] {
             std::vector<asio::awaitable<void>> ops;
             ops.push_back(ends_at_once());
             ops.push_back(ends_at_once());
             return join_all(std::move(ops));
         }},
        {"run_until", []() -> asio::awaitable<void> { EXPECT_TRUE(co_await run_until(ends_at_once(), ends_at_once())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        int ended = 0;
        run(
            ioc,
            [](const std::function<asio::awaitable<void>()>& call, int& count) -> asio::awaitable<void> {
                for (int round = 0; round < 50; ++round) {
                    co_await call();
                    ++count;
                }
            }(c.call, ended));
        EXPECT_EQ(ended, 50);
    }
}

// ---- on a serial executor and under the caller's cancellation ----------------

TEST(TimeoutJoin, OnATaskStrandOverSeveralThreads) {
    // A task's strand already serialises the operations: the join and the race run on it
    // while its handlers land on any of the pool's threads.
    asio::io_context ioc;
    std::atomic<int> total{0};
    std::atomic<int> timed_out{0};
    std::atomic<bool> done{false};
    auto t = spawn(ioc.get_executor(), [](std::atomic<int>& sum, std::atomic<int>& cut,
                                          std::atomic<bool>& end) -> asio::awaitable<void> {
        Notifier never;
        for (int round = 0; round < 300; ++round) {
            for (int v : co_await join_all(yielding_values(8))) sum += v;
            auto r = co_await timeout(1s, []() -> asio::awaitable<int> {
                co_await yield();
                co_return 1;
            }());
            if (r) sum += *r;
            if (!co_await run_within(0ms, never.notified())) ++cut;
        }
        end = true;
    }(total, timed_out, done));
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; ++i) pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& th : pool) th.join();
    ASSERT_TRUE(done.load());
    EXPECT_EQ(total.load(), 300 * 29);
    EXPECT_EQ(timed_out.load(), 300);
}

// Waits for a notification that never comes, noting that it started and that the
// caller's cancellation ended it.
asio::awaitable<void> wait_noting_abort(Notifier& never, int& started, int& aborted) {
    ++started;
    try {
        co_await never.notified();
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) ++aborted;
        throw;
    }
}

TEST(TimeoutJoin, CancellingTheCallerCancelsEveryOperation) {
    enum class Use { JoinAll, Timeout, RunUntil };
    struct Case {
        const char* name;
        Use use;
        bool on_task;  // on a task's strand, or a coroutine on the plain executor
        int operations;
    };
    const Case cases[] = {
        {"join_all on a task", Use::JoinAll, true, 3},  {"join_all off a strand", Use::JoinAll, false, 3},
        {"timeout on a task", Use::Timeout, true, 1},   {"timeout off a strand", Use::Timeout, false, 1},
        {"run_until on a task", Use::RunUntil, true, 2}, {"run_until off a strand", Use::RunUntil, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        Notifier never;
        int started = 0;
        int aborted = 0;
        bool caller_aborted = false;
        bool ended = false;
        auto body = [](Use use, Notifier& n, int& s, int& a, bool& ca, bool& e) -> asio::awaitable<void> {
            try {
                if (use == Use::JoinAll) {
                    std::vector<asio::awaitable<void>> ops;
                    for (int i = 0; i < 3; ++i) ops.push_back(wait_noting_abort(n, s, a));
                    co_await join_all(std::move(ops));
                } else if (use == Use::Timeout) {
                    (void)co_await timeout(1h, wait_noting_abort(n, s, a));
                } else {
                    (void)co_await run_until(wait_noting_abort(n, s, a), wait_noting_abort(n, s, a));
                }
            } catch (const boost::system::system_error& err) {
                ca = err.code() == asio::error::operation_aborted;
            }
            e = true;
            co_return;
        }(c.use, never, started, aborted, caller_aborted, ended);
        asio::cancellation_signal signal;
        TaskHandle task;
        if (c.on_task) {
            task = spawn(ioc.get_executor(), std::move(body));
        } else {
            asio::co_spawn(ioc, std::move(body), asio::bind_cancellation_slot(signal.slot(), asio::detached));
        }
        ASSERT_TRUE(run_until(ioc, [&] { return started == c.operations; }));
        if (c.on_task) {
            task.cancel();
        } else {
            signal.emit(asio::cancellation_type::terminal);
        }
        ASSERT_TRUE(run_until(ioc, [&] { return ended; }));
        EXPECT_EQ(aborted, c.operations);
        EXPECT_TRUE(caller_aborted);
    }
}

}  // namespace timeout_join_test
}  // namespace velmora::async
