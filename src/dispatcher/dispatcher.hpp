#pragma once
// One dispatcher per TLS socket to an HSM: any number of callers send requests over the
// socket at once and each gets the answer to its own request, matched by the unique id
// in the header (or, for a few handshake and keep-alive types, by message type).
//
// Behind it runs one socket task with three loops on one strand (the TLS stream is never
// touched from two threads at once): the reader cuts the stream into packets and wakes
// their waiters, the writer writes queued packets one after the other, each whole, and
// one timer fails the requests whose time limit passed.
// Dropping the dispatcher fails every pending request ("Reader was dropped.") and ends
// the task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/notifier.hpp"
#include "async/task.hpp"
#include "dispatcher/deadline_queue.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "dispatcher/dispatcher_strategy.hpp"
#include "dispatcher/pending_request_table.hpp"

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

// One assembled packet on its way to the writer.
struct WriteItem {
    Bytes packet;
    std::uint64_t unique_id = 0;
};

// What the writer side of a dispatcher keeps.
struct WriterHandle {
    async::Sender<WriteItem> sender;
    std::shared_ptr<std::atomic<bool>> writer_health;
};

// The health notifier of the owning HSM connection.
using HealthNotifier = std::shared_ptr<async::Notifier>;

// Queues a packet for the writer without waiting. When the writer has ended: ERROR
// "Writer closed or dropped. Error: {}", writer health false and
// Disconnected("Send to socket write task failed.").
[[nodiscard]] std::expected<void, DispatcherInternalError> queue_packet_to_writer(const WriterHandle& writer, Bytes packet,
                                                                                std::uint64_t unique_id);

// Hands an outcome to the waiter of `unique_id` (matched), or an unmatched response to
// the out-of-band handler. An unmatched error, or a closed out-of-band channel, fails.
[[nodiscard]] std::expected<void, DispatcherInternalError> handle_hsm_response(bool matched, std::uint64_t unique_id,
                                                                             Outcome outcome, DispatcherStrategy& strategy,
                                                                             PendingRequestTable& table);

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

    // Queues the request without registering a waiter: whatever answers it goes to the
    // out-of-band handler.
    [[nodiscard]] std::expected<void, DispatcherInternalError> dispatch_request_without_wait(HsmRequest request);

    // Fails every pending request with `error` and closes the dispatcher for new ones.
    void close_all_active_requests(const DispatcherInternalError& error);

    [[nodiscard]] bool reader_healthy() const noexcept { return reader_health_->load(); }
    [[nodiscard]] bool writer_healthy() const noexcept { return writer_.writer_health->load(); }
    [[nodiscard]] bool is_healthy() const noexcept { return reader_healthy() && writer_healthy() && table_->is_open(); }
    [[nodiscard]] std::size_t pending_requests() const { return table_->size(); }
    [[nodiscard]] const DispatcherStrategy& strategy() const noexcept { return *strategy_; }

private:
    Dispatcher(std::shared_ptr<DispatcherStrategy> strategy, std::shared_ptr<PendingRequestTable> table, WriterHandle writer,
               std::shared_ptr<std::atomic<bool>> reader_health)
        : strategy_(std::move(strategy)), table_(std::move(table)), writer_(std::move(writer)),
          reader_health_(std::move(reader_health)), deadlines_(std::make_shared<DeadlineQueue>()) {}

    std::shared_ptr<DispatcherStrategy> strategy_;
    std::shared_ptr<PendingRequestTable> table_;
    WriterHandle writer_;
    std::shared_ptr<std::atomic<bool>> reader_health_;
    std::shared_ptr<DeadlineQueue> deadlines_;
    async::TaskHandle socket_task_;
};

}  // namespace velmora::dispatcher
