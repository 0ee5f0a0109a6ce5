// How many record numbers a channel hands out before its oldest request ends: an answer
// held back while other callers complete many round trips still opens, because no request
// takes a number 128 or more above the oldest one still held; and a number is given back
// however its request ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "async/caller_loop.hpp"
#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/tests/ring_support.hpp"
#include "async/worker_ring.hpp"

#include "async/join.hpp"
#include "async/notifier.hpp"
#include "async/timeout.hpp"
#include "codec/e2e_commands.hpp"
#include "e2e/e2e_channel.hpp"
#include "e2e/record_numbers.hpp"
#include "e2e/tests/openssl_pair.hpp"
#include "support/error_matchers.hpp"
#include "support/wait.hpp"

namespace velmora::e2e {
namespace record_flow_test {

using test_support::IsError;

using namespace std::chrono_literals;
using marshaling::Bytes;

const sim::TestPki& pki() {
    static const sim::TestPki p = sim::TestPki::generate();
    return p;
}

// ---- The bookkeeping alone ----

struct Step {
    enum Op { Take, Release } op;
    std::uint64_t number;  // Take: the number expected (0: refused); Release: the number given back
    bool made_room;        // Release: whether the oldest moved on
    std::uint64_t oldest_after;
};

TEST(OutstandingRecords, HandsOutNumbersOnlyWithin128OfTheOldestHeld) {
    struct Scenario {
        const char* name;
        std::uint64_t taken_first;  // numbers 1.. taken before the steps
        std::vector<Step> steps;
    };
    using S = Step;
    const std::vector<Scenario> scenarios{
        {"first number is 1", 0, {{S::Take, 1, false, 1}, {S::Take, 2, false, 1}}},
        {"128 held, the 129th waits", 128, {{S::Take, 0, false, 1}}},
        {"a newer release makes no room", 128,
         {{S::Release, 128, false, 1}, {S::Take, 0, false, 1}, {S::Release, 2, false, 1}, {S::Take, 0, false, 1}}},
        {"the oldest release makes room for one", 128, {{S::Release, 1, true, 2}, {S::Take, 129, false, 2}, {S::Take, 0, false, 2}}},
        {"the oldest moves past every number already given back", 128,
         {{S::Release, 3, false, 1}, {S::Release, 2, false, 1}, {S::Release, 1, true, 4}, {S::Take, 129, false, 4},
          {S::Take, 130, false, 4}, {S::Take, 131, false, 4}, {S::Take, 0, false, 4}}},
        {"nothing held: oldest is the next number", 3,
         {{S::Release, 2, false, 1}, {S::Release, 1, true, 3}, {S::Release, 3, true, 4}, {S::Take, 4, false, 4}}},
        {"a number given back twice or never taken changes nothing", 2,
         {{S::Release, 1, true, 2}, {S::Release, 1, false, 2}, {S::Release, 7, false, 2}, {S::Release, 0, false, 2},
          {S::Release, 2, true, 3}}},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        OutstandingRecords o(1);
        for (std::uint64_t i = 1; i <= sc.taken_first; ++i) ASSERT_EQ(o.take(), i);
        for (const auto& st : sc.steps) {
            SCOPED_TRACE(::testing::Message() << (st.op == S::Take ? "take " : "release ") << st.number);
            if (st.op == S::Take) {
                const auto n = o.take();
                if (st.number == 0) {
                    EXPECT_FALSE(n);
                    EXPECT_FALSE(o.has_room());
                } else {
                    EXPECT_EQ(n, st.number);
                }
            } else {
                EXPECT_EQ(o.release(st.number), st.made_room);
            }
            EXPECT_EQ(o.oldest(), st.oldest_after);
            EXPECT_LT(o.next() - o.oldest(), OutstandingRecords::kLimit + 1);
        }
    }
}

// ---- The channel against a scripted HSM ----

// Packet data of an answer: 56-byte header (data length, status), then the data.
Bytes answer_packet(const Bytes& data) {
    Bytes p(56, 0);
    p[0x16] = static_cast<std::uint8_t>(data.size() >> 8);
    p[0x17] = static_cast<std::uint8_t>(data.size());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

marshaling::HsmRequest command() {
    marshaling::MessageHeader h{};
    h.msg_type = 0x57;
    h.opcode = 0x21C;
    h.session_handle = 0x2A;
    h.inconnid = marshaling::kUnassignedInconnid;
    // One input and one output of a single byte.
    Bytes body(40, 0);
    body[1] = 1;
    body[2] = 1;
    body[8] = body[10] = 1;
    const Bytes descriptors{0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0};
    body.insert(body.end(), descriptors.begin(), descriptors.end());
    body.push_back(0x5A);
    return std::move(*marshaling::new_hsm_request(h, {}, body));
}

// The HSM's end: opens each command under the number it carries (checking it with the
// server's keys) and answers under the same number, as its script says.
class ScriptedHsm final : public RequestSender {
public:
    enum class Way { Answer, Hold, Fail, TimeOut, Disconnect, NeverAnswer, BelowWindow, Damaged };

    explicit ScriptedHsm(RecordLayer server) : server_(std::move(server)) {}

    std::function<Way(std::uint64_t)> script = [](std::uint64_t) { return Way::Answer; };

    boost::asio::awaitable<DispatchResult> send_dispatched_request(HsmRequest request,
                                                                   std::chrono::nanoseconds) override {
        const auto payload = request.payload();
        std::uint64_t sequence = 0;
        for (std::size_t i = 0; i < 8; ++i) sequence = (sequence << 8) | payload[i];
        const std::size_t body = payload.size() - 28;
        Bytes record{0x17, 0x03, 0x03, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
        record.insert(record.end(), payload.begin() + 28, payload.end());
        if (!server_.open(sequence, record)) ADD_FAILURE() << "command " << sequence << " does not open";
        sent_on = std::this_thread::get_id();
        numbers.push_back(sequence);
        received.notify_one();

        const Way way = script(sequence);
        if (way == Way::Hold) co_await held_.notified();
        if (way == Way::NeverAnswer) co_await never_.notified();
        if (way == Way::Fail) co_return std::unexpected(dispatcher::DispatcherError::send_failure("scripted"));
        if (way == Way::TimeOut) {
            co_return std::unexpected(dispatcher::dispatcher_error_from_internal_error(
                dispatcher::DispatcherInternalError(dispatcher::DispatcherInternalErrorKind::ResponseReceiveTimeout)));
        }
        if (way == Way::Disconnect) co_return std::unexpected(dispatcher::DispatcherError::disconnected("scripted"));
        const std::uint64_t under = way == Way::BelowWindow ? 0 : sequence;
        co_return answer(under, Bytes{static_cast<std::uint8_t>(sequence)}, way == Way::Damaged);
    }

    HsmResponse answer(std::uint64_t sequence, const Bytes& data, bool damaged) const {
        auto rec = server_.seal(sequence, kRecordTypeApplicationData, answer_packet(data));
        HsmResponse r;
        r.header.msg_type = 0x57;
        r.header.e2e_msg = 2;
        r.payload.assign(rec->begin() + 5, rec->end());
        if (damaged) r.payload[2] ^= 0x01;
        for (int i = 7; i >= 0; --i) r.payload.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
        return r;
    }

    void release_held() { held_.notify_waiters(); }

    [[nodiscard]] const boost::asio::any_io_executor* idle_home() const override { return home ? &*home : nullptr; }
    [[nodiscard]] const boost::asio::any_io_executor* busy_home() const override { return busy ? &*busy : nullptr; }

    std::optional<boost::asio::any_io_executor> home;  // the socket's worker while idle
    std::optional<boost::asio::any_io_executor> busy;  // the socket's worker while others' requests are in flight
    std::thread::id sent_on;                            // the thread of the latest command
    std::vector<std::uint64_t> numbers;  // of the commands, in arrival order
    async::Notifier received;            // one wake-up per command

private:
    RecordLayer server_;
    async::Notifier held_;
    async::Notifier never_;
};

struct Channel {
    testing::OpensslPair pair{pki().server, "ECDHE-ECDSA-AES128-GCM-SHA256"};
    std::shared_ptr<E2eChannel> channel;
    std::shared_ptr<ScriptedHsm> hsm;
    ServerConnection server;
    HsmConnectionMetrics metrics;

    Channel() {
        auto client = RecordLayer::from_session(pair.client.get(), RecordRole::Client);
        auto srv = RecordLayer::from_session(pair.server.get(), RecordRole::Server);
        if (!client || !srv) throw std::runtime_error("record layers");
        channel = std::make_shared<E2eChannel>(E2eConnector(std::move(*client)));
        hsm = std::make_shared<ScriptedHsm>(std::move(*srv));
        server = ServerConnection{hsm, channel, 0x2A};
    }

    // One command; its answer's data is the low byte of its record number.
    boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send() {
        auto formatted = codec::prepare_e2e_request(command());
        co_return co_await send_e2e_request(5s, formatted->request, formatted->lengths, server, metrics);
    }

    // `count` commands one after another; how many were answered with their own data.
    boost::asio::awaitable<int> send_many(int count, std::function<void(int)> after_each = {}) {
        int ok = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t expected = channel->connector().get_write_sequence_number();
            auto r = co_await send();
            if (r && r->payload == Bytes{static_cast<std::uint8_t>(expected)}) ++ok;
            if (after_each) after_each(i + 1);
        }
        co_return ok;
    }
};

// A number is handed out at once only while it lies within 128 of the oldest one held.
TEST(E2eRecordFlow, ANumberIsTakenAtOnceOnlyWithinTheWindow) {
    Channel c;
    std::vector<E2eChannel::RecordNumber> held;
    for (std::uint64_t expected = 1; expected <= 128; ++expected) {
        auto n = c.channel->take_record_number();
        ASSERT_TRUE(n) << expected;
        EXPECT_EQ(n->value(), expected);
        held.push_back(std::move(*n));
    }
    EXPECT_FALSE(c.channel->take_record_number()) << "129 lies 128 above the oldest held";
    held.back().release();
    EXPECT_FALSE(c.channel->take_record_number()) << "a newer release makes no room";
    held.front().release();
    auto next = c.channel->take_record_number();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value(), 129U);
}

// A request that found the window full takes again whenever the wait ends, as the round
// trip does.
boost::asio::awaitable<void> take_when_free(E2eChannel& channel, std::optional<E2eChannel::RecordNumber>& out) {
    std::optional<E2eChannel::RecordNumber> n = channel.take_record_number();
    while (!n) {
        co_await channel.room_for_record_number();
        n = channel.take_record_number();
    }
    out = std::move(n);
}

// One release that makes room for many wakes one waiter, and each waiter that takes a
// number passes the wake-up on while room is left; a waiter whose number someone else took
// first waits again for the next room.
TEST(E2eRecordFlow, OneReleaseThatMakesRoomWakesEveryWaiterInTurn) {
    Channel c;
    std::vector<E2eChannel::RecordNumber> held;
    for (int i = 0; i < 128; ++i) held.push_back(std::move(*c.channel->take_record_number()));
    boost::asio::io_context ioc;
    std::vector<std::optional<E2eChannel::RecordNumber>> got(3);
    for (auto& g : got) boost::asio::co_spawn(ioc, take_when_free(*c.channel, g), boost::asio::detached);
    auto taken = [&] { return std::count_if(got.begin(), got.end(), [](const auto& g) { return g.has_value(); }); };
    // Runs what is ready to run: waiters nobody woke stay parked.
    auto settle = [&] {
        ioc.restart();
        ioc.poll();
    };

    settle();
    EXPECT_EQ(taken(), 0) << "the window is full";
    for (std::size_t i = held.size() - 1; i > 0; --i) held[i].release();
    settle();
    EXPECT_EQ(taken(), 0) << "the oldest is still held";

    // Room for 128: the one wake-up reaches every waiter.
    held[0].release();
    settle();
    ASSERT_EQ(taken(), 3);
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a->value() < b->value(); });
    std::vector<std::uint64_t> numbers;
    for (const auto& g : got) numbers.push_back(g->value());
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{129, 130, 131}));

    // Fill the window again (132 to 256), with one more waiter.
    held.clear();
    for (int i = 0; i < 125; ++i) held.push_back(std::move(*c.channel->take_record_number()));
    ASSERT_FALSE(c.channel->take_record_number());
    std::optional<E2eChannel::RecordNumber> late;
    boost::asio::co_spawn(ioc, take_when_free(*c.channel, late), boost::asio::detached);
    settle();
    EXPECT_FALSE(late);
    // The room the oldest's release makes goes to a taker that did not wait; the woken
    // waiter finds none and waits again.
    got[0]->release();
    auto first = c.channel->take_record_number();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value(), 257U);
    settle();
    EXPECT_FALSE(late);
    got[1]->release();
    settle();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->value(), 258U);
}

// The fault under load: one caller's answer is held back while other callers complete
// many round trips. Before, the others took numbers up to 201, the window moved to 74 and
// the held answer (number 1) was refused as below the minimum. Now the others stop at
// number 128 until the held request ends; then everything completes.
TEST(E2eRecordFlow, AnAnswerHeldBackWhileOthersCompleteStillOpens) {
    Channel c;
    c.hsm->script = [](std::uint64_t n) { return n == 1 ? ScriptedHsm::Way::Hold : ScriptedHsm::Way::Answer; };
    boost::asio::io_context ioc;
    std::optional<std::expected<HsmResponse, HsmConnectionError>> held;
    int others_ok = 0;
    std::uint64_t highest_while_held = 0;
    async::Notifier others_done_127;

    auto held_caller = [&]() -> boost::asio::awaitable<void> { held = co_await c.send(); };
    auto other_callers = [&]() -> boost::asio::awaitable<void> {
        others_ok = co_await c.send_many(200, [&](int done) {
            if (done == 127) others_done_127.notify_one();
        });
    };
    auto releaser = [&]() -> boost::asio::awaitable<void> {
        co_await others_done_127.notified();
        for (auto n : c.hsm->numbers) highest_while_held = std::max(highest_while_held, n);
        c.hsm->release_held();
    };
    std::vector<boost::asio::awaitable<void>> ops;
    ops.push_back(held_caller());
    ops.push_back(other_callers());
    ops.push_back(releaser());
    test_support::run(ioc, async::join_all(std::move(ops)));

    ASSERT_TRUE(held);
    ASSERT_TRUE(*held) << held->error().display();
    EXPECT_EQ((*held)->payload, Bytes{1});
    EXPECT_EQ(others_ok, 200);
    EXPECT_EQ(highest_while_held, 128U) << "no number 128 or more above the held one while it was held";
    EXPECT_EQ(c.hsm->numbers.size(), 201U);
    EXPECT_EQ(c.channel->connector().outstanding().count(), 0U);
    EXPECT_EQ(c.metrics.pending_request_count().load(), 0U);
}

// However the request holding the oldest number ends, its number is given back: 200 more
// round trips (more than the 128 a kept number would allow) complete afterwards.
TEST(E2eRecordFlow, TheNumberIsGivenBackHoweverTheRequestEnds) {
    using Way = ScriptedHsm::Way;
    struct Case {
        const char* name;
        Way way;
        bool cancel;  // cancelled once the HSM has the command
        std::optional<HsmConnectionErrorKind> kind;
    };
    const std::vector<Case> cases{
        {"send failure", Way::Fail, false, HsmConnectionErrorKind::FailedToSend},
        {"time-out", Way::TimeOut, false, HsmConnectionErrorKind::Timeout},
        {"connection lost", Way::Disconnect, false, std::nullopt},
        {"answer below the window", Way::BelowWindow, false, HsmConnectionErrorKind::E2eResponseProcessingError},
        {"answer that does not authenticate", Way::Damaged, false, HsmConnectionErrorKind::E2eResponseProcessingError},
        {"cancelled while the HSM works", Way::NeverAnswer, true, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Channel c;
        c.hsm->script = [&](std::uint64_t n) { return n == 1 ? k.way : Way::Answer; };
        boost::asio::io_context ioc;
        std::optional<std::expected<HsmResponse, HsmConnectionError>> first;
        bool first_ran_out = false;
        auto first_request = [&]() -> boost::asio::awaitable<void> {
            if (!k.cancel) {
                first = co_await c.send();
                co_return;
            }
            auto deadline = [&]() -> boost::asio::awaitable<void> { co_await c.hsm->received.notified(); };
            auto op = [&]() -> boost::asio::awaitable<void> { first = co_await c.send(); };
            first_ran_out = !co_await async::run_until(deadline(), op());
        };
        test_support::run(ioc, first_request());
        if (k.cancel) {
            EXPECT_TRUE(first_ran_out);
            EXPECT_FALSE(first);
        } else {
            ASSERT_TRUE(first);
            ASSERT_FALSE(*first);
            if (k.kind) {
                EXPECT_THAT(first->error(), IsError(*k.kind)) << first->error().display();
            }
        }
        ASSERT_EQ(c.hsm->numbers, std::vector<std::uint64_t>{1});
        ASSERT_EQ(c.channel->connector().outstanding().count(), 0U);
        EXPECT_EQ(test_support::run(ioc, c.send_many(200)), 200);
        EXPECT_EQ(c.channel->connector().outstanding().count(), 0U);
    }
}

// A request waiting for a number that is cancelled takes none and leaves the next
// waiter its turn.
TEST(E2eRecordFlow, ACancelledWaitForANumberTakesNone) {
    Channel c;
    c.hsm->script = [](std::uint64_t n) { return n <= 128 ? ScriptedHsm::Way::Hold : ScriptedHsm::Way::Answer; };
    boost::asio::io_context ioc;
    int held_ok = 0;
    bool waiter_ran_out = false;
    std::optional<std::expected<HsmResponse, HsmConnectionError>> next;
    async::Notifier all_held;
    async::Notifier give_up;

    auto holder = [&]() -> boost::asio::awaitable<void> {
        if (auto r = co_await c.send(); r) ++held_ok;
    };
    auto counter = [&]() -> boost::asio::awaitable<void> {
        while (c.hsm->numbers.size() < 128) co_await c.hsm->received.notified();
        all_held.notify_one();
    };
    auto cancelled_waiter = [&]() -> boost::asio::awaitable<void> {
        co_await all_held.notified();
        auto deadline = [&]() -> boost::asio::awaitable<void> { co_await give_up.notified(); };
        auto op = [&]() -> boost::asio::awaitable<void> { (void)co_await c.send(); };
        auto stop = [&]() -> boost::asio::awaitable<void> {
            give_up.notify_one();
            co_return;
        };
        auto waiter = [&]() -> boost::asio::awaitable<void> {
            waiter_ran_out = !co_await async::run_until(deadline(), op());
        };
        std::vector<boost::asio::awaitable<void>> both;
        both.push_back(waiter());
        both.push_back(stop());
        co_await async::join_all(std::move(both));
        // The number the cancelled request would have had goes to the next one.
        auto later = [&]() -> boost::asio::awaitable<void> { next = co_await c.send(); };
        auto release = [&]() -> boost::asio::awaitable<void> {
            c.hsm->release_held();
            co_return;
        };
        std::vector<boost::asio::awaitable<void>> rest;
        rest.push_back(later());
        rest.push_back(release());
        co_await async::join_all(std::move(rest));
    };
    std::vector<boost::asio::awaitable<void>> ops;
    for (int i = 0; i < 128; ++i) ops.push_back(holder());
    ops.push_back(counter());
    ops.push_back(cancelled_waiter());
    test_support::run(ioc, async::join_all(std::move(ops)));

    EXPECT_TRUE(waiter_ran_out);
    EXPECT_EQ(held_ok, 128);
    ASSERT_TRUE(next);
    ASSERT_TRUE(*next) << next->error().display();
    EXPECT_EQ((*next)->payload, Bytes{129});
    EXPECT_EQ(c.hsm->numbers.size(), 129U);
    EXPECT_EQ(c.channel->connector().outstanding().count(), 0U);
}

// ---- The thread a command is sent and opened on ----

struct SentFrom {
    bool answered = false;
    std::thread::id opened_on;
};

boost::asio::awaitable<void> send_and_report(Channel& c, async::OneshotSender<SentFrom> out) {
    auto r = co_await c.send();
    (void)std::move(out).send(SentFrom{r.has_value(), std::this_thread::get_id()});
}

// Sends one command from a task that a caller's loop spawned on worker 0.
boost::asio::awaitable<SentFrom> send_from_spawned_task(Channel& c) {
    auto [tx, rx] = async::make_oneshot<SentFrom>();
    async::spawn(co_await boost::asio::this_coro::executor, send_and_report(c, std::move(tx))).detach();
    co_return (co_await rx.recv()).value_or(SentFrom{});
}

TEST(E2eRecordFlow, ACommandAloneOnItsSocketIsSentAndOpenedOnTheSocketsWorker) {
    async::testing::RingOfWorkers workers(2);
    boost::asio::io_context plain;
    constexpr int kBusy = -1;     // the socket has requests in flight: no home given
    constexpr int kNoRing = -2;   // a home of no ring
    const struct {
        const char* name;
        int home;
        std::size_t on;
    } cases[] = {
        {"idle, served by another worker: there", 1, 1},
        {"idle, served by the task's worker: there", 0, 0},
        {"busy: where the task is", kBusy, 0},
        {"a home of no ring: where the task is", kNoRing, 0},
    };
    for (const auto& c : cases) {
        Channel channel;
        if (c.home >= 0) channel.hsm->home = workers.ring->at(static_cast<std::size_t>(c.home));
        if (c.home == kNoRing) channel.hsm->home = plain.get_executor();
        async::CallerLoop loop(workers.ring->at(0));
        std::optional<SentFrom> seen;
        boost::asio::co_spawn(loop.executor(), send_from_spawned_task(channel), [&](std::exception_ptr, SentFrom s) {
            seen = s;
            loop.stop();
        });
        loop.run();
        ASSERT_TRUE(seen) << c.name;
        EXPECT_TRUE(seen->answered) << c.name;
        EXPECT_EQ(channel.hsm->sent_on, workers.id(c.on)) << c.name;
        EXPECT_EQ(seen->opened_on, workers.id(c.on)) << c.name;
    }
}

// Sends one command from the caller's loop itself.
boost::asio::awaitable<SentFrom> send_from_the_loop(Channel& c) {
    auto r = co_await c.send();
    co_return SentFrom{r.has_value(), std::this_thread::get_id()};
}

TEST(E2eRecordFlow, ACommandOnABusySocketTakesALoopMadeToLendToTheSocketsWorker) {
    async::testing::RingOfWorkers workers(2);
    constexpr int kCaller = -1;
    const struct {
        const char* name;
        async::LoopLending lending;
        bool busy;
        int on;  // the worker the command is sent and opened on, or the caller's thread
    } cases[] = {
        {"busy, a loop made to lend: the socket's worker", async::LoopLending::ToBusySocket, true, 1},
        {"idle, a loop made to lend: the caller's thread", async::LoopLending::ToBusySocket, false, kCaller},
        {"busy, a loop made never to lend: the caller's thread", async::LoopLending::Never, true, kCaller},
    };
    for (const auto& c : cases) {
        Channel channel;
        if (c.busy) {
            channel.hsm->busy = workers.ring->at(1);
        } else {
            channel.hsm->home = workers.ring->at(1);
        }
        async::CallerLoop loop(workers.ring->at(0), c.lending);
        const SentFrom seen = async::testing::run_on_loop(loop, send_from_the_loop(channel));
        const std::thread::id on = c.on == kCaller ? std::this_thread::get_id() : workers.id(1);
        EXPECT_TRUE(seen.answered) << c.name;
        EXPECT_EQ(channel.hsm->sent_on, on) << c.name;
        EXPECT_EQ(seen.opened_on, on) << c.name;
    }
}

}  // namespace record_flow_test
}  // namespace velmora::e2e
