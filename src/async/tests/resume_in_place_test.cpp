/*
 * Checks when a woken coroutine goes on relative to the handler that woke it, with and without
 * ResumeInPlace scopes open. A posted handler wakes the first of a chain of coroutines, each
 * waiting on its own oneshot receiver, and they append their names to a shared log whose order is
 * the result. The waiters must be settled into their waits before the handler is posted.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/oneshot.hpp"
#include "async/resume_in_place.hpp"
#include "async/task.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace resume_in_place_test {

using namespace testing;

void settle(asio::io_context& ioc) {
    ioc.restart();
    ioc.poll();
}

// Wakes the next in the chain inside `scopes` nested scopes, then notes its own name.
void wake(std::optional<OneshotSender<int>>& next, int scopes, std::vector<std::string>& log, const std::string& name) {
    {
        // Optionals let the number of scopes be chosen at run time. They end at the closing brace,
        // inner before outer and both before the name is logged, so a wake that runs at a scope's
        // end is logged ahead of its waker.
        std::optional<ResumeInPlace> outer;
        std::optional<ResumeInPlace> inner;
        if (scopes > 0) outer.emplace();
        if (scopes > 1) inner.emplace();
        (void)std::move(*next).send(1);
        next.reset();
    }
    log.push_back(name);
}

// The receiver and the next sender are taken by value and live in the frame; the log is a
// reference and must outlive the coroutine.
asio::awaitable<void> link(OneshotReceiver<int> mine, std::optional<OneshotSender<int>> next, int scopes,
                           std::vector<std::string>& log, std::string name) {
    (void)co_await mine.recv();
    if (next) {
        wake(next, scopes, log, name);
    } else {
        log.push_back(name);
    }
}

struct ChainCase {
    std::string name;
    int waker_scopes;
    int middle_scopes;
    std::vector<std::string> order;
};

TEST(ResumeInPlace, AWaiterOnTheRunningContextGoesOnAsTheScopeEndsAndOthersStayQueued) {
    // A handler wakes "middle", which wakes "last": a scope's wake runs before its waker
    // goes on; without one, it runs after; what the woken one wakes follows its own scope,
    // or is held by a scope of its waker's that is still open.
    const std::vector<ChainCase> cases = {
        {"both scoped", 1, 1, {"last", "middle", "waker"}},
        {"waker scoped", 1, 0, {"middle", "waker", "last"}},
        {"middle scoped", 0, 1, {"waker", "last", "middle"}},
        {"neither", 0, 0, {"waker", "middle", "last"}},
        {"waker in two scopes", 2, 0, {"middle", "last", "waker"}},
        {"both in two scopes", 2, 2, {"last", "middle", "waker"}},
    };
    // In "waker in two scopes", middle resumes as the inner scope ends and wakes last without a
    // scope of its own; the outer scope still holds that wake, so last runs as it ends, and the
    // waker logs third. With one scope, last goes to the queue and runs after the waker.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ioc;
        std::vector<std::string> log;
        auto [to_middle, middle_rx] = make_oneshot<int>();
        auto [to_last, last_rx] = make_oneshot<int>();
        auto last = spawn(ioc.get_executor(), link(std::move(last_rx), std::nullopt, 0, log, "last"));
        auto middle = spawn(ioc.get_executor(), link(std::move(middle_rx), std::move(to_last), c.middle_scopes, log, "middle"));
        settle(ioc);  // both wait
        std::optional<OneshotSender<int>> first(std::move(to_middle));
        // Posted rather than called directly, so that the wake happens inside a handler while this
        // thread is running the waiters' context.
        asio::post(ioc, [&] { wake(first, c.waker_scopes, log, "waker"); });
        settle(ioc);
        EXPECT_EQ(log, c.order);
        EXPECT_TRUE(middle.is_finished());
        EXPECT_TRUE(last.is_finished());
    }
}

TEST(ResumeInPlace, AWaiterOnAContextThisThreadDoesNotRunStaysQueuedThere) {
    asio::io_context here;
    asio::io_context elsewhere;
    std::vector<std::string> log;
    auto [tx, rx] = make_oneshot<int>();
    auto waiter = spawn(elsewhere.get_executor(), link(std::move(rx), std::nullopt, 0, log, "woken"));
    settle(elsewhere);
    std::optional<OneshotSender<int>> sender(std::move(tx));
    asio::post(here, [&] { wake(sender, 1, log, "waker"); });
    // Only this context is polled, so the end of the scope must leave the waiter queued on the
    // other one. It runs once that context is polled below.
    settle(here);
    EXPECT_EQ(log, std::vector<std::string>{"waker"});
    settle(elsewhere);
    EXPECT_EQ(log, (std::vector<std::string>{"waker", "woken"}));
    EXPECT_TRUE(waiter.is_finished());
}

}  // namespace resume_in_place_test
}  // namespace velmora::async
