#pragma once
// One dispatcher per TLS socket to an HSM: any number of callers send requests over the
// socket at once and each gets the answer to its own request, matched by the unique id
// in the header (or, for a few handshake and keep-alive types, by message type).
//
// Behind it one driver per socket does the socket's whole exchange, one thread at a time: the
// one holding the socket's turn (socket_turn.hpp), the socket's worker or the thread of a
// caller whose request is alone on the socket, which writes it itself. It feeds what happens
// on the socket, in the writer's queue and on its timer into one machine (ExchangeFsm) and
// does what that decides. The reader cuts the stream into packets and wakes their waiters, the
// writer writes queued packets one after the other, each whole, and one timer keeps the
// payloads' and the requests' time limits. Dropping the dispatcher fails every pending
// request ("Reader was dropped.") and ends the socket's task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "async/task.hpp"
#include "async/worker_ring.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "dispatcher/dispatcher_strategy.hpp"
#include "dispatcher/pending_request_table.hpp"
#include "dispatcher/write_queue.hpp"
#include "dispatcher/writer_fsm.hpp"

// Known here by name only, so that users of the dispatcher do not parse the TLS headers.
namespace velmora::tls {
class BufferedTlsStream;
}  // namespace velmora::tls

namespace velmora::dispatcher {

// Time limits of the socket tasks (fixed in production; tests shorten them).
struct DispatcherTimings {
    // A packet's payload must follow its header within this limit.
    std::chrono::nanoseconds payload_read_limit = std::chrono::seconds(5);
};

// The health notifier of the owning HSM connection.
using HealthNotifier = std::shared_ptr<async::Notifier>;

// Everything one socket's dispatcher keeps, in one place. The dispatcher, its socket
// task and the sends in flight share this one object: a send woken by the dispatcher's
// drop still releases its entry here after the dispatcher is gone. The reader and the
// writer run inside the socket's driver; callers touch only the parts made for it
// (the strategy, the table with the deadlines, and the health flags).
struct SocketState {
    SocketState(OutOfBandSink out_of_band_sink, HealthNotifier notifier, DispatcherTimings timings,
                async::SocketBusyMark busy_mark)
        : strategy(std::move(out_of_band_sink)),
          notifier(std::move(notifier)),
          timings(timings),
          busy_mark(std::move(busy_mark)) {}
    SocketState(const SocketState&) = delete;
    SocketState& operator=(const SocketState&) = delete;

    DispatcherStrategy strategy;
    PendingRequestTable table;
    std::atomic<bool> reader_health{true};
    std::atomic<bool> writer_health{true};
    // Calls of send_dispatched_request under way: with none but its own, the writer sends a
    // packet without first letting other callers queue theirs and a caller's thread writes
    // its own, and with none at all a sender may move to the socket's worker (idle_home).
    std::atomic<std::size_t> sends_in_flight{0};
    WriteQueue writes;
    const HealthNotifier notifier;
    const DispatcherTimings timings;
    // The socket's worker is marked busy while sends_in_flight is not zero.
    const async::SocketBusyMark busy_mark;

    // The owning HSM connection hears of this socket's failure once. Inside the socket's driver only.
    void report_unhealthy();

private:
    bool unhealthy_reported_ = false;
};

namespace detail {
class SocketDriver;
}  // namespace detail

// One request from its registration to its answer: made by Dispatcher::begin, which
// registers and queues it at once; the caller then waits (when waits()) and takes the
// answer. Whichever way it goes, abandoned included, its entry and its message type are
// released as it ends, and it counts as a send under way until then.
class [[nodiscard]] DispatchedCall {
public:
    DispatchedCall(DispatchedCall&&) noexcept = default;
    DispatchedCall& operator=(DispatchedCall&&) = delete;
    DispatchedCall(const DispatchedCall&) = delete;
    DispatchedCall& operator=(const DispatchedCall&) = delete;
    ~DispatchedCall() { release(); }

    // Whether the answer may still come: false when the call failed before it was queued,
    // or has no time to wait.
    [[nodiscard]] bool waits() const noexcept { return failure_ == nullptr && limited_; }
    // Completes once an answer, a failure or the time limit came, leaving it for take().
    // An operation without a coroutine frame of its own: await it where it is made.
    [[nodiscard]] boost::asio::awaitable<void> wait() { return receiver_->wait(); }
    // The outcome, once; after it the call holds nothing.
    [[nodiscard]] std::expected<HsmResponse, DispatcherError> take();

private:
    friend class Dispatcher;
    explicit DispatchedCall(std::shared_ptr<SocketState> state) noexcept;
    void fail(DispatcherInternalError error);
    void release() noexcept;

    std::shared_ptr<SocketState> state_;
    std::uint64_t id_ = 0;
    std::optional<WaiterReceiver> receiver_;
    std::unique_ptr<DispatcherInternalError> failure_;
    bool limited_ = false;
    bool registered_ = false;
    bool answered_ = false;
    bool woken_ = false;
    bool wakes_writer_ = false;  // its packet found the writer waiting, not yet woken
};

class Dispatcher {
public:
    // Builds the dispatcher on a connected stream and starts its socket task on `executor`
    // (with the caller's log context).
    [[nodiscard]] static std::unique_ptr<Dispatcher> start(const boost::asio::any_io_executor& executor,
                                                           tls::BufferedTlsStream stream, OutOfBandSink out_of_band_sink,
                                                           HealthNotifier notifier, DispatcherTimings timings = {});

    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Sends the request and waits at most `limit` for its answer. The caller keeps the
    // dispatcher alive until the call completes. Abandoning the call releases its entry
    // and its message type at once.
    [[nodiscard]] boost::asio::awaitable<std::expected<HsmResponse, DispatcherError>> send_dispatched_request(
        HsmRequest request, std::chrono::nanoseconds limit);

    // The same as plain calls: registers and queues the request now; the call's wait
    // completes with its answer. The request is laid out where it lies, not moved first.
    // `on_arrival`, if given, works on the answer as the reader takes it (ArrivalStep); it
    // must outlive the call.
    [[nodiscard]] DispatchedCall begin(HsmRequest&& request, std::chrono::nanoseconds limit,
                                       ArrivalStep* on_arrival = nullptr);
    // begin in two steps: the request registered and queued, then the writer woken for it.
    // The wake may run the socket's exchange in place, waking other callers' waiters, so
    // a caller that queues under a lock of its own wakes once out of it.
    [[nodiscard]] DispatchedCall enqueue(HsmRequest&& request, std::chrono::nanoseconds limit,
                                         ArrivalStep* on_arrival = nullptr);
    void wake_writer_for(DispatchedCall& call) {
        if (std::exchange(call.wakes_writer_, false)) wake_writer();
    }

    // Queues the request without registering a waiter: whatever answers it goes to the
    // out-of-band handler.
    [[nodiscard]] std::expected<void, DispatcherInternalError> dispatch_request_without_wait(HsmRequest request);

    // Fails every pending request with `error` and closes the dispatcher for new ones.
    void close_all_active_requests(const DispatcherInternalError& error) { state_->table.close_all_active_requests(error); }

    [[nodiscard]] bool reader_healthy() const noexcept { return state_->reader_health.load(); }
    [[nodiscard]] bool writer_healthy() const noexcept { return state_->writer_health.load(); }
    [[nodiscard]] bool is_healthy() const noexcept { return reader_healthy() && writer_healthy() && state_->table.is_open(); }
    [[nodiscard]] std::size_t pending_requests() const { return state_->table.size(); }
    // The worker that runs the socket task, when no send is under way on the socket: a
    // sender alone on it may move there (async/roaming_executor.hpp). Asked before every
    // command, so one counter is read rather than the pending table's locks.
    [[nodiscard]] const boost::asio::any_io_executor* idle_home() const noexcept {
        return state_->sends_in_flight.load(std::memory_order_relaxed) == 0 ? &home_ : nullptr;
    }
    // The same worker while a send is under way: a caller's loop may hand itself to it there.
    [[nodiscard]] const boost::asio::any_io_executor* busy_home() const noexcept {
        return state_->sends_in_flight.load(std::memory_order_relaxed) != 0 ? &home_ : nullptr;
    }
    [[nodiscard]] const DispatcherStrategy& strategy() const noexcept { return state_->strategy; }

private:
    Dispatcher(std::shared_ptr<SocketState> state, std::shared_ptr<detail::SocketDriver> driver,
               boost::asio::any_io_executor home)
        : state_(std::move(state)), driver_(std::move(driver)), home_(std::move(home)) {}

    // The request laid out under a fresh unique id; its failure is logged.
    [[nodiscard]] std::expected<DispatchedPacket, DispatcherInternalError> prepare(HsmRequest&& request, bool trace);
    // Checks the reader and writer and queues the packet for the writer; true when the
    // writer waits for it and must be woken. `trace`: whether trace records are written.
    [[nodiscard]] std::expected<bool, DispatcherInternalError> queue_for_writer(DispatchedPacket&& prepared, bool trace);
    // The writer that waits writes the packet queued: on this thread when it may hold the
    // socket's turn (socket_turn.hpp), else on the socket's worker.
    void wake_writer();

    std::shared_ptr<SocketState> state_;
    std::shared_ptr<detail::SocketDriver> driver_;
    const boost::asio::any_io_executor home_;
    async::TaskHandle socket_task_;
};

}  // namespace velmora::dispatcher
