#include "async/channel.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "async/tests/support.hpp"

namespace velmora::async {
namespace channel_test {

using namespace testing;

constexpr int kProducers = 8;
constexpr int kPerProducer = 500;

struct Message {
    int producer;
    int seq;
};

asio::awaitable<void> send_all(Sender<Message> tx, int producer) {
    for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(tx.send({producer, i}).has_value());
        if (i % 50 == 0) co_await yield();
    }
    // `tx` goes with this frame: the last producer to end closes the channel.
}

// Sends its share; the last producer whose sender is gone says so.
asio::awaitable<void> produce(Sender<Message> tx, int producer, std::atomic<int>& producing, Notifier& all_gone) {
    co_await send_all(std::move(tx), producer);
    if (--producing == 0) all_gone.notify_one();
}

asio::awaitable<void> consume(Receiver<Message> rx, Notifier& all_gone, std::vector<Message>& got, bool& saw_end) {
    co_await all_gone.notified();  // everything is buffered and every sender gone
    while (auto m = co_await rx.recv()) got.push_back(*m);
    saw_end = true;
}

TEST(Channel, DrainedAfterLastSenderGoneDeliversEveryMessageInSenderOrder) {
    asio::io_context ioc(4);
    std::vector<Message> got;
    bool saw_end = false;
    std::atomic<int> producing{kProducers};
    Notifier all_gone;
    {
        auto [tx, rx] = make_channel<Message>();
        std::vector<TaskHandle> tasks;
        for (int p = 0; p < kProducers; ++p) {
            tasks.push_back(spawn(ioc.get_executor(), produce(tx, p, producing, all_gone)));
        }
        tasks.push_back(spawn(ioc.get_executor(), consume(std::move(rx), all_gone, got, saw_end)));
        { auto drop = std::move(tx); }  // only the producers hold senders now
        for (auto& t : tasks) t.detach();
    }
    run_all(ioc, 4);

    ASSERT_TRUE(saw_end);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    std::map<int, int> next;
    for (const auto& m : got) {
        EXPECT_EQ(m.seq, next[m.producer]) << "producer " << m.producer;
        next[m.producer] = m.seq + 1;
    }
}

// `waiting` is set in the handler that goes on to suspend in recv().
asio::awaitable<void> wait_for_end(Receiver<int>& rx, bool& waiting, std::optional<int>& got, bool& ended) {
    waiting = true;
    got = co_await rx.recv();
    ended = true;
}

TEST(Channel, WaitingReceiverWakesWithEndWhenLastSenderGoes) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    std::optional<int> got = 0;
    bool waiting = false;
    bool ended = false;
    auto task = spawn(ioc.get_executor(), wait_for_end(rx, waiting, got, ended));
    ASSERT_TRUE(run_until(ioc, [&] { return waiting; }));
    EXPECT_FALSE(ended);
    { auto drop = std::move(tx); }
    ioc.restart();
    ioc.poll();  // runs whatever that woke
    EXPECT_FALSE(ended) << "a sender is still alive";
    { auto drop = std::move(tx2); }
    ASSERT_TRUE(run_until(ioc, [&] { return ended; }));
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndHandsTheMessageBack) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("kept");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, "kept");
}

TEST(Channel, ReceiverCloseRefusesNewMessagesButDeliversBuffered) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx.send(2).has_value());
    rx.close();
    EXPECT_FALSE(tx.send(3).has_value());
    std::vector<std::optional<int>> got;
    run(ioc, [](Receiver<int>& r, std::vector<std::optional<int>>& out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) out.push_back(co_await r.recv());
    }(rx, got));
    EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

// What try_recv finds after each kind of change, made on this thread or on another one
// whose end this thread has seen.
TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
    enum class Change { Send, LastSenderGoes, ACopyGoes, ReceiverCloses, RecvTakesOne };
    using Found = std::variant<int, TryRecvError>;
    struct Case {
        std::string name;
        std::vector<Change> changes;
        std::vector<Found> then;  // successive try_recv results
    };
    const std::vector<Case> cases = {
        {"new", {}, {TryRecvError::Empty}},
        {"sent", {Change::Send}, {1, TryRecvError::Empty}},
        {"sent, then the last sender goes", {Change::Send, Change::LastSenderGoes}, {1, TryRecvError::Disconnected}},
        {"the last sender goes", {Change::LastSenderGoes}, {TryRecvError::Disconnected}},
        {"a copy of the sender goes", {Change::ACopyGoes}, {TryRecvError::Empty}},
        {"closed by the receiver", {Change::ReceiverCloses}, {TryRecvError::Disconnected}},
        {"sent, then closed by the receiver", {Change::Send, Change::Send, Change::ReceiverCloses},
         {1, 2, TryRecvError::Disconnected}},
        {"sent twice, one taken by recv", {Change::Send, Change::Send, Change::RecvTakesOne}, {2, TryRecvError::Empty}},
        {"sent, taken by recv", {Change::Send, Change::RecvTakesOne}, {TryRecvError::Empty}},
    };
    for (const bool elsewhere : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (elsewhere ? ", on another thread" : ""));
            auto [tx, rx] = make_channel<int>();
            std::optional<Sender<int>> sender(std::move(tx));
            int sent = 0;
            const auto apply = [&] {
                for (const Change change : c.changes) {
                    if (change == Change::Send) {
                        ASSERT_TRUE(sender->send(++sent).has_value());
                    } else if (change == Change::LastSenderGoes) {
                        sender.reset();
                    } else if (change == Change::ACopyGoes) {
                        Sender<int> copy(*sender);
                    } else if (change == Change::ReceiverCloses) {
                        rx.close();
                    } else {
                        asio::io_context ioc;
                        run(ioc, [](Receiver<int>& r) -> asio::awaitable<void> { (void)co_await r.recv(); }(rx));
                    }
                }
            };
            if (elsewhere) {
                std::thread(apply).join();
            } else {
                apply();
            }
            for (const Found& expected : c.then) {
                auto got = rx.try_recv();
                const Found found = got ? Found(*got) : Found(got.error());
                EXPECT_EQ(found, expected);
            }
        }
    }
}

// The queue under a reader that catches up, lags by one, or falls far behind and then
// catches up: every message comes out once, in order, with its contents intact.
TEST(Channel, QueueKeepsOrderWhateverTheReaderLag) {
    struct Step {
        int sends;
        int receives;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"drained after every send", {{1, 1}, {1, 1}, {1, 1}}},
        {"one behind", {{2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 1}}},
        {"far behind, then caught up", {{9, 2}, {3, 5}, {7, 1}, {1, 12}}},
        {"a burst read in small steps while more come", {{16, 3}, {1, 3}, {1, 3}, {2, 3}, {0, 8}}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_channel<std::string>();
        int sent = 0;
        int received = 0;
        for (const auto& step : c.steps) {
            for (int i = 0; i < step.sends; ++i) ASSERT_TRUE(tx.send("message " + std::to_string(sent++)).has_value());
            for (int i = 0; i < step.receives; ++i) {
                auto got = rx.try_recv();
                ASSERT_TRUE(got.has_value()) << c.name << ", receive " << received;
                EXPECT_EQ(*got, "message " + std::to_string(received++)) << c.name;
            }
        }
        EXPECT_EQ(received, sent) << c.name;
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << c.name;
    }
}

TEST(Channel, CancelledRecvLosesNoMessage) {
    asio::io_context ioc;
    auto [tx, rx] = make_channel<int>();
    run(ioc, [](Sender<int> t, Receiver<int>& r) -> asio::awaitable<void> {
        auto first = co_await timeout(5ms, r.recv());
        EXPECT_FALSE(first.has_value());
        EXPECT_TRUE(t.send(9).has_value());
        auto second = co_await r.recv();
        EXPECT_EQ(second, 9);
    }(tx, rx));
}

}  // namespace channel_test
}  // namespace velmora::async
