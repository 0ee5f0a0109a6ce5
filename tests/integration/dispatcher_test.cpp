// The dispatcher against the simulated HSM over loopback mTLS.

#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/caller_loop.hpp"
#include "async/join.hpp"
#include "async/tests/ring_support.hpp"
#include "support/error_matchers.hpp"
#include "support/log_capture.hpp"
#include "tls/outer_connection.hpp"
#include "support/loopback/transport_fixture.hpp"

namespace velmora::integration {
namespace dispatcher_test {

using namespace test_support;  // the loopback fixture and what it names

using dispatcher::DispatcherError;
using DK = DispatcherError::Kind;
using Result = std::expected<HsmResponse, DispatcherError>;

// Echo requests that the simulated HSM takes in silence, each one signalled on a channel
// so that a coroutine can wait for them.
class SilentEcho {
public:
    explicit SilentEcho(sim::HsmSimulator& hsm) {
        auto [tx, rx] = async::make_channel<int>();
        rx_.emplace(std::move(rx));
        hsm.on(kEchoType, kEchoOpcode, [tx](const sim::SimRequest&) -> std::optional<sim::SimReply> {
            (void)tx.send(1);
            return std::nullopt;
        });
    }
    // Completes once `count` requests have arrived.
    boost::asio::awaitable<void> received(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) co_await rx_->recv();
    }

private:
    std::optional<async::Receiver<int>> rx_;
};

boost::asio::awaitable<Result> reset_half_way_through_answer(sim::HsmSimulator* hsm, SilentEcho* echo, Dispatcher* d,
                                                            std::size_t after) {
    co_await echo->received(after);
    sim::Faults reset;
    reset.reset_mid_answer = true;
    hsm->set_faults(reset);
    co_return co_await d->send_dispatched_request(make_request(sim::kKeepAliveMsgType, 0), 10s);
}

boost::asio::awaitable<Result> drop_when_received(SilentEcho* echo, std::unique_ptr<Dispatcher>* d, std::size_t after) {
    co_await echo->received(after);
    d->reset();
    co_return std::unexpected(DispatcherError::send_failure("dropper"));
}

TEST_F(TransportTest, ThousandConcurrentRequestsAnsweredInRandomOrderReachTheirCallers) {
    sim::Faults f;
    f.max_random_delay = 40ms;
    sim_->set_faults(f);
    Dispatcher& d = connect();

    constexpr std::uint64_t kRequests = 1000;
    std::mutex mutex;
    std::vector<std::uint64_t> completion_order;
    auto one = [&](std::uint64_t i) -> boost::asio::awaitable<bool> {
        auto r = co_await d.send_dispatched_request(make_request(kEchoType, kEchoOpcode, bytes_of(i)), 10s);
        {
            std::lock_guard lock(mutex);
            completion_order.push_back(i);
        }
        co_return r.has_value() && r->payload == bytes_of(i) && r->header.status == 0;
    };
    std::vector<boost::asio::awaitable<bool>> ops;
    for (std::uint64_t i = 0; i < kRequests; ++i) ops.push_back(one(i));
    const std::vector<bool> ok = rt_.run(async::join_all(std::move(ops)));

    EXPECT_EQ(std::count(ok.begin(), ok.end(), true), static_cast<long>(kRequests));
    EXPECT_FALSE(std::is_sorted(completion_order.begin(), completion_order.end())) << "answers came back in order";
    EXPECT_EQ(d.pending_requests(), 0u);
    // Every request carried its own identifier, 1 to 1000, and arrived whole.
    auto headers = sim_->received_headers();
    ASSERT_EQ(headers.size(), kRequests);
    std::vector<std::uint64_t> ids;
    for (const auto& h : headers) ids.push_back(h.inconnid);
    std::sort(ids.begin(), ids.end());
    for (std::uint64_t i = 0; i < kRequests; ++i) ASSERT_EQ(ids[i], i + 1);
    EXPECT_EQ(sim_->unhandled_requests(), 0u);
}

// The simulated HSM received `sent` requests, none of them twice.
void expect_each_request_sent_once(const sim::HsmSimulator& hsm, std::size_t sent) {
    std::vector<std::uint64_t> ids;
    for (const auto& h : hsm.received_headers()) ids.push_back(h.inconnid);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a request went out twice";
    EXPECT_EQ(ids.size(), sent);
}

// Callers that wait in loops of their own, as exports do, over a ring of workers: a request
// alone on the socket is written from its caller's thread, the others by the socket's
// worker, and an answer or a wake that comes while a caller's thread writes goes on from
// the worker. Whichever way, every caller gets its own answer and every request goes out
// once.
TEST_F(TransportTest, CallersWaitingInTheirOwnLoopsGetTheirOwnAnswers) {
    struct Case {
        const char* name;
        int callers;
        int requests;  // each
        std::chrono::milliseconds max_delay;
    };
    const Case cases[] = {
        {"one caller, prompt answers", 1, 300, 0ms},
        {"one caller, answers late at random", 1, 60, 3ms},
        {"eight callers, prompt answers", 8, 60, 0ms},
        {"eight callers, answers late at random", 8, 30, 3ms},
    };
    async::testing::RingOfWorkers ring(2);
    std::unique_ptr<Dispatcher> d = connect_over(ring.ring);
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults f;
        f.max_random_delay = c.max_delay;
        sim_->set_faults(f);
        std::atomic<int> answered{0};
        {
            std::vector<std::jthread> callers;
            for (int k = 0; k < c.callers; ++k) {
                callers.emplace_back([&, k] {
                    for (int i = 0; i < c.requests; ++i) {
                        const Bytes payload = bytes_of(static_cast<std::uint64_t>(k) * 100000 + static_cast<std::uint64_t>(i));
                        async::CallerLoop loop(ring.ring->at(0));
                        auto r = async::testing::run_on_loop(
                            loop, d->send_dispatched_request(make_request(kEchoType, kEchoOpcode, payload), 10s));
                        if (r && r->payload == payload && r->header.status == 0) ++answered;
                    }
                });
            }
        }
        const int expected = c.callers * c.requests;
        EXPECT_EQ(answered.load(), expected);
        sent += static_cast<std::size_t>(expected);
        EXPECT_EQ(d->pending_requests(), 0u);
        EXPECT_TRUE(d->is_healthy());
    }
    expect_each_request_sent_once(*sim_, sent);
    d.reset();
}

// Tasks on each worker of the ring send on one socket: the writer takes a wake from the
// socket's own worker in place and one from another worker through a hand-off to its own.
// Either way every request goes out once and its answer reaches its sender.
TEST_F(TransportTest, SendersOnEveryWorkerOfTheRingGetTheirOwnAnswers) {
    async::testing::RingOfWorkers ring(2);
    std::unique_ptr<Dispatcher> d = connect_over(ring.ring);
    const auto* idle = d->idle_home();
    ASSERT_NE(idle, nullptr);
    const auto home = ring.ring->index_of(*idle);
    ASSERT_TRUE(home.has_value());
    struct Case {
        const char* name;
        std::size_t worker;
    };
    const Case cases[] = {{"the socket's own worker", *home}, {"another worker", 1 - *home}};
    constexpr int kTasks = 4;
    constexpr int kRequests = 50;  // each
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::future<int>> answered;
        for (int t = 0; t < kTasks; ++t) {
            auto task = [](Dispatcher* d, int t) -> boost::asio::awaitable<int> {
                int ok = 0;
                for (int i = 0; i < kRequests; ++i) {
                    const Bytes payload = bytes_of(static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(i));
                    auto r = co_await d->send_dispatched_request(make_request(kEchoType, kEchoOpcode, payload), 10s);
                    if (r && r->payload == payload && r->header.status == 0) ++ok;
                }
                co_return ok;
            };
            answered.push_back(boost::asio::co_spawn(ring.ring->at(c.worker), task(d.get(), t), boost::asio::use_future));
        }
        int ok = 0;
        for (auto& a : answered) ok += a.get();
        EXPECT_EQ(ok, kTasks * kRequests);
        sent += static_cast<std::size_t>(kTasks * kRequests);
        EXPECT_EQ(d->pending_requests(), 0u);
        EXPECT_TRUE(d->is_healthy());
    }
    expect_each_request_sent_once(*sim_, sent);
    d.reset();
}

// A write that fails on the thread of a caller waiting in its own loop fails that caller at
// once; the writer is then done and the reader goes on.
TEST_F(TransportTest, WriteFailingOnACallersOwnThreadFailsItsCallerAtOnce) {
    sim::Faults f;
    f.hold_half_closed = true;
    sim_->set_faults(f);
    test_support::LogCapture logs;
    async::testing::RingOfWorkers ring(2);
    std::unique_ptr<Dispatcher> d;
    int fd = -1;
    {
        async::CallerLoop loop(ring.ring->at(0));
        // In an optional: the loop's result must be default-constructible.
        using Connected = std::expected<tls::BufferedTlsStream, tls::ServerConnectionError>;
        const auto tls_config = good_tls();
        const auto translation = tls::AddressTranslation::passthrough();
        const tls::HsmAddress hsm{"127.0.0.1", sim_->port()};
        auto held = async::testing::run_on_loop(loop, [&]() -> boost::asio::awaitable<std::optional<Connected>> {
            co_return co_await tls::connect_tls_to_server(tls_config, translation, hsm);
        }());
        ASSERT_TRUE(held.has_value());
        Connected& stream = *held;
        ASSERT_TRUE(stream.has_value()) << stream.error().display();
        fd = stream->tls().next_layer().native_handle();
        const auto home = stream->tls().get_executor();
        d = Dispatcher::start(home, std::move(*stream), *oob_tx_, notifier_);
    }
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const auto send_from_own_loop = [&] {
        async::CallerLoop loop(ring.ring->at(0));
        return async::testing::run_on_loop(loop, d->send_dispatched_request(make_request(kEchoType, kEchoOpcode), 60s));
    };
    const auto r = send_from_own_loop();  // at once, long before its limit
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r, IsError(DK::Disconnected));
    EXPECT_TRUE(r.error().display().starts_with(
        "Server is disconnected. Error: Tls disconnected. Reason: Write to socket failed."))
        << r.error().display();
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed write to socket. Error: Broken pipe"));
    EXPECT_FALSE(d->writer_healthy());
    EXPECT_TRUE(d->reader_healthy());
    EXPECT_EQ(d->pending_requests(), 0u);
    const auto after = send_from_own_loop();
    EXPECT_THAT(after, IsError(DK::Disconnected));
    d.reset();
}

TEST_F(TransportTest, AnswerSizesFromEmptyToLargest) {
    Dispatcher& d = connect();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{56}, std::size_t{65535}}) {
        SCOPED_TRACE(size);
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        auto r = send(make_request(kEchoType, kEchoOpcode, payload));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->payload, payload);
        EXPECT_EQ(r->header.in_len, size);
    }
    EXPECT_TRUE(d.is_healthy());
}

// A limit that passes before the answer, or a limit of zero (the answer cannot be there
// yet), ends the wait; the entry goes and the late answer reaches the out-of-band handler.
TEST_F(TransportTest, TimeOutFreesTheEntryAndTheLateAnswerGoesOutOfBand) {
    sim_->on(kEchoType, 0x100, [](const sim::SimRequest& r) {
        auto reply = sim::SimReply::ok(Bytes(r.payload().begin(), r.payload().end()));
        reply.delay = 300ms;
        return std::optional(reply);
    });
    Dispatcher& d = connect();
    struct Case {
        const char* name;
        std::chrono::nanoseconds limit;
        std::uint8_t payload;
    };
    for (const Case& c : {Case{"limit passes first", 50ms, 42}, Case{"zero limit", 0ns, 43}}) {
        SCOPED_TRACE(c.name);
        auto r = send(make_request(kEchoType, 0x100, bytes_of(c.payload)), c.limit);
        EXPECT_THAT(r, IsError(DK::RequestTimeout,
                               "Timeout trying to handle the request. Error: Timeout trying to receive response from server"));
        EXPECT_EQ(d.pending_requests(), 0u);

        // The answer still comes; nobody waits for it any more.
        auto late = rt_.run(oob_rx_->recv());
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(late->payload, bytes_of(c.payload));
        EXPECT_TRUE(d.is_healthy());
    }
    // The socket keeps serving.
    EXPECT_TRUE(send(make_request(kEchoType, kEchoOpcode, bytes_of(7))).has_value());
}

TEST_F(TransportTest, TrackedTypeIsFreedByATimeOutAndRefusedWhileOutstanding) {
    sim::Faults f;
    f.silent_types = {sim::kKeepAliveMsgType};
    sim_->set_faults(f);
    Dispatcher& d = connect();

    // Two keep-alives at once: the second is refused before anything is sent.
    auto refused = rt_.run([&]() -> boost::asio::awaitable<Result> {
        std::vector<boost::asio::awaitable<Result>> ops;
        ops.push_back(d.send_dispatched_request(make_request(sim::kKeepAliveMsgType, 0), 200ms));
        ops.push_back(d.send_dispatched_request(make_request(sim::kKeepAliveMsgType, 0), 200ms));
        auto results = co_await async::join_all(std::move(ops));
        co_return !results[0] && results[0].error().kind() == DK::SendFailure ? results[0] : results[1];
    }());
    EXPECT_THAT(refused, IsError(DK::SendFailure,
                                 "Failed to send request to the Server. Error: Failed to append unique_id to packet."));

    // The time-out of the first freed the type: the next keep-alive goes out and is answered.
    sim_->set_faults({});
    auto again = send(make_request(sim::kKeepAliveMsgType, 0), 2s);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->header.msg_type, sim::kKeepAliveMsgType);
}

// A call begun with plain calls and left before its answer, whichever way it is left,
// gives its entry and its tracked type back as it goes.
TEST_F(TransportTest, AbandonedCallReleasesItsEntryAndItsTypeAtOnce) {
    sim::Faults f;
    f.silent_types = {sim::kKeepAliveMsgType};
    sim_->set_faults(f);
    Dispatcher& d = connect();
    struct Case {
        const char* name;
        bool waited;  // its wait was begun, and cancelled, before it went
    };
    for (const Case& c : {Case{"never waited for", false}, Case{"its wait cancelled", true}}) {
        SCOPED_TRACE(c.name);
        {
            auto call = d.begin(make_request(sim::kKeepAliveMsgType, 0), 10s);
            ASSERT_TRUE(call.waits());
            EXPECT_EQ(d.pending_requests(), 1u);
            // A second call of the tracked type is refused while the first holds it.
            auto refused = d.begin(make_request(sim::kKeepAliveMsgType, 0), 10s);
            EXPECT_FALSE(refused.waits());
            EXPECT_THAT(refused.take(), IsError(DK::SendFailure, "Failed to send request to the Server. Error: Failed to "
                                                                 "append unique_id to packet."));
            if (c.waited) {
                const bool timed_out = !rt_.run(async::timeout(std::chrono::steady_clock::duration::zero(), call.wait()));
                EXPECT_TRUE(timed_out);
            }
        }
        EXPECT_EQ(d.pending_requests(), 0u);
    }
    // The type is free again: the next keep-alive goes out and is answered.
    sim_->set_faults({});
    auto again = send(make_request(sim::kKeepAliveMsgType, 0), 5s);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_TRUE(d.is_healthy());
}

// A socket marks its worker busy from the first send under way to the end of the last,
// abandoned ones included: what a caller's next loop that lends reads before it starts there.
TEST_F(TransportTest, ASocketMarksItsWorkerBusyWhileSendsAreUnderWay) {
    SilentEcho echo(*sim_);
    async::testing::RingOfWorkers ring(2);
    std::unique_ptr<Dispatcher> d = connect_over(ring.ring);
    ASSERT_NE(d->idle_home(), nullptr);
    const auto worker = ring.ring->index_of(*d->idle_home());
    ASSERT_TRUE(worker.has_value());
    const auto busy = [&] { return ring.ring->has_busy_socket(*worker); };
    EXPECT_FALSE(busy()) << "before any send";
    {
        auto first = d->begin(make_request(kEchoType, kEchoOpcode, bytes_of(1)), 10s);
        EXPECT_TRUE(busy()) << "one send under way";
        {
            auto second = d->begin(make_request(kEchoType, kEchoOpcode, bytes_of(2)), 10s);
            EXPECT_TRUE(busy()) << "two under way";
        }
        EXPECT_TRUE(busy()) << "the first still under way after the second was abandoned";
        EXPECT_FALSE(ring.ring->has_busy_socket(1 - *worker)) << "the other worker has no socket";
    }
    EXPECT_FALSE(busy()) << "after the last";
    d.reset();
}

TEST_F(TransportTest, ResetMidStreamFailsEveryPendingRequestAndRaisesTheNotifierOnce) {
    test_support::LogCapture logs;
    SilentEcho echo(*sim_);
    Dispatcher& d = connect();

    constexpr int kPending = 20;
    auto pending = rt_.run([&]() -> boost::asio::awaitable<std::vector<Result>> {
        std::vector<boost::asio::awaitable<Result>> ops;
        for (int i = 0; i < kPending; ++i) ops.push_back(d.send_dispatched_request(make_request(kEchoType, kEchoOpcode), 10s));
        // One more, answered half-way before the connection is reset.
        ops.push_back(reset_half_way_through_answer(sim_.get(), &echo, &d, kPending));
        co_return co_await async::join_all(std::move(ops));
    }());

    ASSERT_EQ(pending.size(), static_cast<std::size_t>(kPending + 1));
    for (const auto& r : pending) {
        ASSERT_THAT(r, IsError(DK::Disconnected));
        EXPECT_FALSE(r.error().is_retryable());
    }
    EXPECT_FALSE(d.reader_healthy());
    EXPECT_EQ(d.pending_requests(), 0u);

    // Nothing more is accepted, so the writer has nothing left to fail on.
    auto after = send(make_request(kEchoType, kEchoOpcode));
    EXPECT_THAT(after, IsError(DK::Disconnected,
                               "Server is disconnected. Error: Tls disconnected. Reason: Send Failed. Dispatcher is now "
                               "disconnected."));
    // The reader failed the requests as it ended, after its last raise.
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Reader task exiting."));
    EXPECT_EQ(raises_seen(), 1);
}

// Holds every worker thread of a runtime until released: none of its tasks runs meanwhile.
class RuntimeHold {
public:
    explicit RuntimeHold(sim::ClientRuntime& rt) : entered_(rt.thread_count()) {
        auto released = released_.get_future().share();
        for (int i = 0; i < rt.thread_count(); ++i) {
            boost::asio::post(rt.context(), [this, released] {
                entered_.count_down();
                released.wait();
            });
        }
        entered_.wait();
    }
    ~RuntimeHold() { released_.set_value(); }
    RuntimeHold(const RuntimeHold&) = delete;
    RuntimeHold& operator=(const RuntimeHold&) = delete;

private:
    std::latch entered_;
    std::promise<void> released_;
};

// The write fails on a socket whose sending side is shut while the HSM keeps the
// connection open, so only the writer sees the failure.
TEST_F(TransportTest, FailedWriteFailsItsCallersAtOnceAndEndsTheWriter) {
    sim::Faults f;
    f.hold_half_closed = true;
    sim_->set_faults(f);
    test_support::LogCapture logs;
    auto stream = rt_.run(tls::connect_tls_to_server(good_tls(), tls::AddressTranslation::passthrough(),
                                                     tls::HsmAddress{"127.0.0.1", sim_->port()}));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    const int fd = stream->tls().next_layer().native_handle();
    dispatcher_ = Dispatcher::start(rt_.executor(), std::move(*stream), *oob_tx_, notifier_);
    Dispatcher& d = *dispatcher_;

    // Three packets queued while the socket tasks cannot run. Two of these sizes fill one
    // write, so the third is still queued when that write fails.
    sim::ClientRuntime callers;
    std::future<std::vector<Result>> results;
    {
        RuntimeHold hold(rt_);
        const std::string waiting = "Waiting for response for request with id";
        const std::size_t waiting_before = logs.count(spdlog::level::trace, waiting);
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        results = std::async(std::launch::async, [&] {
            return callers.run([&]() -> boost::asio::awaitable<std::vector<Result>> {
                std::vector<boost::asio::awaitable<Result>> ops;
                for (int i = 0; i < 3; ++i) {
                    ops.push_back(d.send_dispatched_request(make_request(kEchoType, kEchoOpcode, Bytes(40000, 0x5A)), 60s));
                }
                co_return co_await async::join_all(std::move(ops));
            }());
        });
        ASSERT_TRUE(logs.wait_for(spdlog::level::trace, waiting, waiting_before + 3));
    }
    // Well before their time limit (the run gives up sooner).
    const auto r = results.get();

    const std::string write_failed = "Server is disconnected. Error: Tls disconnected. Reason: Write to socket failed.";
    const std::string queued_failed =
        "Server is disconnected. Error: Tls disconnected. Reason: Send to socket write task failed.";
    std::size_t in_failed_write = 0;
    std::size_t left_queued = 0;
    for (const auto& one : r) {
        ASSERT_FALSE(one.has_value());
        EXPECT_THAT(one, IsError(DK::Disconnected));
        in_failed_write += one.error().display().starts_with(write_failed) ? 1 : 0;
        left_queued += one.error().display() == queued_failed ? 1 : 0;
    }
    EXPECT_EQ(in_failed_write, 2u);
    EXPECT_EQ(left_queued, 1u);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed write to socket. Error: Broken pipe"));
    EXPECT_FALSE(d.writer_healthy());
    EXPECT_TRUE(d.reader_healthy());
    EXPECT_EQ(d.pending_requests(), 0u);
    EXPECT_TRUE(raises_.wait_for_at_least(1));
    EXPECT_EQ(raises_.value(), 1u);

    auto after = send(make_request(kEchoType, kEchoOpcode));
    EXPECT_THAT(after, IsError(DK::Disconnected,
                               "Server is disconnected. Error: Tls disconnected. Reason: Send Failed. Dispatcher is now "
                               "disconnected."));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Unable to send request to HSM. Internal Error: Dispatcher is unhealthy "
                                                  "with Reader health: true and Writer health: false"));
}

TEST_F(TransportTest, PayloadThatNeverCompletesEndsTheReader) {
    sim::Faults f;
    f.truncate_answers = true;
    sim_->set_faults(f);
    dispatcher::DispatcherTimings timings;
    timings.payload_read_limit = 150ms;
    Dispatcher& d = connect(timings);
    test_support::LogCapture logs;

    const auto start = std::chrono::steady_clock::now();
    auto r = send(make_request(kEchoType, kEchoOpcode, bytes_of(1)), 10s);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_THAT(r, IsError(DK::RequestTimeout,
                           "Timeout trying to handle the request. Error: Timeout trying to read payload of the request"));
    EXPECT_FALSE(r.error().is_retryable());
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(d.reader_healthy());
    EXPECT_TRUE(raises_.wait_for_at_least(1));
    EXPECT_EQ(raises_.value(), 1u);
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to read response from socket. Error: Timeout trying to read payload of the request"));
}

// Drops the dispatcher once `waiting` silent requests have reached the HSM; their callers'
// results come first, the dropper's last.
std::vector<Result> drop_with_waiting(sim::HsmSimulator& hsm, std::unique_ptr<Dispatcher>& d, sim::ClientRuntime& rt,
                                      std::size_t waiting) {
    SilentEcho echo(hsm);
    return rt.run([&]() -> boost::asio::awaitable<std::vector<Result>> {
        std::vector<boost::asio::awaitable<Result>> ops;
        for (std::size_t i = 0; i < waiting; ++i) {
            ops.push_back(d->send_dispatched_request(make_request(kEchoType, kEchoOpcode), 10s));
        }
        ops.push_back(drop_when_received(&echo, &d, waiting));
        co_return co_await async::join_all(std::move(ops));
    }());
}

TEST_F(TransportTest, DroppingTheDispatcherFailsTheWaitingCallers) {
    LogCapture logs;
    connect();
    const auto results = drop_with_waiting(*sim_, dispatcher_, rt_, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(results[static_cast<std::size_t>(i)],
                    IsError(DK::Disconnected, "Server is disconnected. Error: Tls disconnected. Reason: Reader was dropped."));
    }
    // The socket goes with the dispatcher; dropping is not a failure to report. The
    // simulator sees the socket close only once the socket task is over.
    ASSERT_TRUE(sim_->wait_for(sim::HsmSimulator::Counter::ReadsEnded, 1, 30s));
    EXPECT_EQ(sim_->reads_ended(), 1u);
    EXPECT_EQ(raises_seen(), 0);
    EXPECT_EQ(logs.count(spdlog::level::info, "Exiting all active dispatcher operations"), 1U);
}

TEST_F(TransportTest, DroppingAnIdleDispatcherStillClosesItsTable) {
    LogCapture logs;
    connect();
    (void)drop_with_waiting(*sim_, dispatcher_, rt_, 0);
    ASSERT_TRUE(sim_->wait_for(sim::HsmSimulator::Counter::ReadsEnded, 1, 30s));
    EXPECT_EQ(raises_seen(), 0);
    EXPECT_EQ(logs.count(spdlog::level::info, "Exiting all active dispatcher operations"), 1U);
}

TEST_F(TransportTest, UnsolicitedMessagesReachTheOutOfBandHandler) {
    Dispatcher& d = connect();
    ASSERT_TRUE(send(make_request(kEchoType, kEchoOpcode)).has_value());  // the connection is registered
    sim::SimReply cluster_info = sim::SimReply::ok(Bytes{1, 2, 3});
    sim_->push_out_of_band(cluster_info, 0x55);
    auto oob = rt_.run(oob_rx_->recv());
    ASSERT_TRUE(oob.has_value());
    EXPECT_EQ(oob->header.msg_type, 0x55);
    EXPECT_EQ(oob->header.inconnid, 0u);
    EXPECT_EQ(oob->payload, (Bytes{1, 2, 3}));

    // Sent without waiting: the answer arrives out of band too.
    ASSERT_TRUE(d.dispatch_request_without_wait(make_request(kEchoType, kEchoOpcode, bytes_of(9))).has_value());
    auto answer = rt_.run(oob_rx_->recv());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, bytes_of(9));
    EXPECT_TRUE(d.is_healthy());
}

// An unsolicited message with no handler left to take it ends the socket, but it is no
// failure of the socket itself: the connection is not told at once.
TEST_F(TransportTest, AMessageNoHandlerTakesEndsTheReaderWithoutRaisingTheNotifier) {
    test_support::LogCapture logs;
    Dispatcher& d = connect();
    ASSERT_TRUE(send(make_request(kEchoType, kEchoOpcode)).has_value());  // the connection is registered
    oob_rx_.reset();
    sim_->push_out_of_band(sim::SimReply::ok(Bytes{1, 2, 3}), 0x55);
    ASSERT_TRUE(logs.wait_for(spdlog::level::debug, "Reader task exiting.", 1));
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to process packet received from remote. Error:"));
    EXPECT_FALSE(d.reader_healthy());
    EXPECT_EQ(raises_seen(), 0);
}

TEST_F(TransportTest, ThrottlingStatusIsHandedToTheCaller) {
    sim::Faults f;
    f.throttle_status = sim::kThrottledStatus;
    sim_->set_faults(f);
    connect();
    auto r = send(make_request(kEchoType, kEchoOpcode, bytes_of(3)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->header.status, sim::kThrottledStatus);
}

}  // namespace dispatcher_test
}  // namespace velmora::integration
