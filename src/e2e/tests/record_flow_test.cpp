// Record numbers and the order of answers: a request takes its number at once however many
// are out; the HSM seals each answer under a number of its own, so an answer held back
// while other callers complete many round trips still opens; and a request that ends in
// any way leaves the channel usable.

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
// server's keys) and answers, as its script says, under its own next write number.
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
        const std::uint64_t under = way == Way::BelowWindow ? 0 : next_answer_++;
        answer_numbers.push_back(under);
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
    std::vector<std::uint64_t> numbers;         // of the commands, in arrival order
    std::vector<std::uint64_t> answer_numbers;  // of the answers, in sealing order
    async::Notifier received;                   // one wake-up per command

private:
    RecordLayer server_;
    std::uint64_t next_answer_ = 1;  // 0 was the server's Finished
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
    boost::asio::awaitable<int> send_many(int count) {
        int ok = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t expected = channel->connector().get_write_sequence_number();
            auto r = co_await send();
            if (r && r->payload == Bytes{static_cast<std::uint8_t>(expected)}) ++ok;
        }
        co_return ok;
    }
};

// Far more requests than the window's 128 flags are out at once: each takes its number and
// reaches the HSM while none has been answered.
TEST(E2eRecordFlow, RequestsTakeTheirNumbersAtOnceHoweverManyAreOut) {
    constexpr std::size_t kOut = 300;
    Channel c;
    c.hsm->script = [](std::uint64_t) { return ScriptedHsm::Way::Hold; };
    boost::asio::io_context ioc;
    int ok = 0;
    std::size_t answered_when_all_out = 0;
    auto caller = [&]() -> boost::asio::awaitable<void> {
        const std::uint64_t number = c.channel->connector().get_write_sequence_number();
        auto r = co_await c.send();
        if (r && r->payload == Bytes{static_cast<std::uint8_t>(number)}) ++ok;
    };
    auto releaser = [&]() -> boost::asio::awaitable<void> {
        while (c.hsm->numbers.size() < kOut) co_await c.hsm->received.notified();
        answered_when_all_out = c.hsm->answer_numbers.size();
        c.hsm->release_held();
    };
    std::vector<boost::asio::awaitable<void>> ops;
    for (std::size_t i = 0; i < kOut; ++i) ops.push_back(caller());
    ops.push_back(releaser());
    test_support::run(ioc, async::join_all(std::move(ops)));

    EXPECT_EQ(answered_when_all_out, 0U);
    std::vector<std::uint64_t> sorted = c.hsm->numbers;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), kOut);
    for (std::size_t i = 0; i < kOut; ++i) EXPECT_EQ(sorted[i], i + 1);
    EXPECT_EQ(ok, static_cast<int>(kOut));
    EXPECT_EQ(c.metrics.pending_request_count().load(), 0U);
}

// One caller's answer is held back while other callers complete 200 round trips, more
// than the window's 128 flags: the others never wait for it, and the held answer, sealed
// last under the HSM's next number, still opens.
TEST(E2eRecordFlow, AnAnswerHeldBackWhileOthersCompleteStillOpens) {
    Channel c;
    c.hsm->script = [](std::uint64_t n) { return n == 1 ? ScriptedHsm::Way::Hold : ScriptedHsm::Way::Answer; };
    boost::asio::io_context ioc;
    std::optional<std::expected<HsmResponse, HsmConnectionError>> held;
    int others_ok = 0;
    std::uint64_t highest_while_held = 0;
    async::Notifier others_done;

    auto held_caller = [&]() -> boost::asio::awaitable<void> { held = co_await c.send(); };
    auto other_callers = [&]() -> boost::asio::awaitable<void> {
        others_ok = co_await c.send_many(200);
        others_done.notify_one();
    };
    auto releaser = [&]() -> boost::asio::awaitable<void> {
        co_await others_done.notified();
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
    EXPECT_EQ(highest_while_held, 201U) << "every other command was sent while the first was held";
    EXPECT_EQ(c.hsm->numbers.size(), 201U);
    ASSERT_EQ(c.hsm->answer_numbers.size(), 201U);
    EXPECT_EQ(c.hsm->answer_numbers.back(), 201U) << "the held answer was sealed last";
    EXPECT_EQ(c.metrics.pending_request_count().load(), 0U);
}

// However a request ends, 200 more round trips (more than the window's 128 flags) complete
// afterwards.
TEST(E2eRecordFlow, AnyEndOfARequestLeavesTheChannelUsable) {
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
        EXPECT_EQ(test_support::run(ioc, c.send_many(200)), 200);
        EXPECT_EQ(c.metrics.pending_request_count().load(), 0U);
    }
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
