#include "dispatcher/dispatcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/join.hpp"
#include "async/log_context.hpp"
#include "async/timeout.hpp"
#include "dispatcher/packet_reader.hpp"
#include "dispatcher/request_outcome.hpp"
#include "platform/log.hpp"
#include "tls/buffered_tls_stream.hpp"

namespace velmora::dispatcher {

namespace asio = boost::asio;
using platform::LogLevel;
using K = DispatcherInternalError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSendTarget = "velmora_provider_common::dispatcher::dispatcher";
constexpr std::string_view kReaderTarget = "velmora_provider_common::dispatcher::reader";
constexpr std::string_view kWriterTarget = "velmora_provider_common::dispatcher::writer";
constexpr std::string_view kUtilsTarget = "velmora_provider_common::dispatcher::utils";

const char* flag(bool b) { return b ? "true" : "false"; }

// What the reader and writer loops of one socket share. Both run on the socket task's
// strand, so nothing here needs a lock except the shared flags others read.
struct SocketShared {
    tls::BufferedTlsStream stream;
    std::shared_ptr<DispatcherStrategy> strategy;
    std::shared_ptr<PendingRequestTable> table;
    std::shared_ptr<std::atomic<bool>> reader_health;
    std::shared_ptr<std::atomic<bool>> writer_health;
    HealthNotifier notifier;
    DispatcherTimings timings;
    std::shared_ptr<DeadlineQueue> deadlines;
    bool unhealthy_reported = false;

    // The owning HSM connection hears of this socket's failure once.
    void report_unhealthy() {
        if (unhealthy_reported) return;
        unhealthy_reported = true;
        if (notifier) notifier->notify_one();
    }
};

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

asio::awaitable<bool> task_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> reader_loop(SocketShared& s) {
    PacketReader packets;
    DispatcherInternalError closing(K::ReaderClosed);
    std::optional<Clock::time_point> payload_deadline;
    bool stop = false;

    auto finish = [&](DispatcherInternalError error) {
        closing = std::move(error);
        s.reader_health->store(false);
        s.report_unhealthy();
        stop = true;
    };
    auto on_read_failure = [&](DispatcherInternalError error) {
        platform::log(LogLevel::err, kReaderTarget, "Failed to read response from socket. Error: {}", error.display());
        // Past the first byte of a packet the stream position is lost: never resume there.
        if (read_failure_verdict(error, packets.mid_packet()) == SocketVerdict::Close) finish(std::move(error));
    };
    auto on_processing_failure = [&](DispatcherInternalError error) {
        platform::log(LogLevel::err, kReaderTarget, "Failed to process packet received from remote. Error: {}",
                      error.display());
        finish(std::move(error));
    };
    auto process = [&](std::vector<std::uint8_t> packet) {
        platform::log(LogLevel::trace, kReaderTarget, "Processing new packet received from remote.");
        auto routed = s.strategy->route_response_to_waiter(packet);
        if (!routed) return on_processing_failure(DispatcherInternalError::strategy_disconnected(routed.error()));
        const bool matched = routed->matched_id.has_value();
        auto handled = handle_hsm_response(matched, routed->matched_id.value_or(0), Outcome(std::move(routed->response)),
                                           *s.strategy, *s.table);
        if (!handled) on_processing_failure(std::move(handled.error()));
    };

    try {
        while (!stop) {
            // Cut whole packets out of what the stream has buffered.
            const auto data = s.stream.buffered();
            std::span<const std::uint8_t> input = data;
            while (!input.empty() && !stop) {
                auto progress = packets.consume(input);
                if (!progress) {
                    on_read_failure(std::move(progress.error()));
                } else if (*progress == PacketReader::Progress::HeaderComplete) {
                    payload_deadline = Clock::now() + s.timings.payload_read_limit;
                } else if (*progress == PacketReader::Progress::PacketComplete) {
                    payload_deadline.reset();
                    process(packets.take_packet());
                    if (!s.reader_health->load()) stop = true;  // cleared by another party
                }
            }
            s.stream.consume(data.size() - input.size());
            if (stop) break;

            tls::ErrorCode ec;
            if (payload_deadline) {
                const auto remaining = std::max(Clock::duration::zero(), *payload_deadline - Clock::now());
                auto filled = co_await async::timeout(remaining, s.stream.async_fill());
                ec = filled ? *filled : tls::ErrorCode(asio::error::operation_aborted);
                if (ec == asio::error::operation_aborted) {
                    if (co_await task_cancelled()) co_return;
                    on_read_failure(DispatcherInternalError(K::PayloadReadTimeout));
                    continue;
                }
            } else {
                ec = co_await s.stream.async_fill();
                if (ec == asio::error::operation_aborted && co_await task_cancelled()) co_return;
            }
            if (ec) on_read_failure(dispatcher_error_from_io_error(ec, "Failed to read packet."));
            if (!s.reader_health->load()) stop = true;
        }
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) co_return;  // the dispatcher was dropped: it failed the requests itself
        throw;
    }
    platform::log(LogLevel::debug, kReaderTarget, "Reader task exiting. Error: {}", closing.display());
    s.table->close_all_active_requests(closing);
}

// Bytes of queued packets the writer joins into one write at most.
constexpr std::size_t kMaxWriteBatch = 64 * 1024;

asio::awaitable<void> writer_loop(SocketShared& s, async::Receiver<WriteItem> rx) {
    std::vector<WriteItem> batch;
    Bytes joined;
    try {
        for (;;) {
            std::optional<WriteItem> first = co_await rx.recv();
            if (!first) {
                platform::log(LogLevel::debug, kWriterTarget, "Writer task exited as all connected streams were dropped.");
                break;
            }
            // Let the callers that are ready to run queue their packets first: they go out
            // in the same write, whole and in order.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            batch.clear();
            std::size_t total = first->packet.size();
            batch.push_back(std::move(*first));
            while (total < kMaxWriteBatch) {
                auto more = rx.try_recv();
                if (!more) break;
                total += more->packet.size();
                batch.push_back(std::move(*more));
            }
            std::span<const std::uint8_t> bytes = batch.front().packet;
            if (batch.size() > 1) {
                joined.clear();
                joined.reserve(total);
                for (const auto& item : batch) joined.insert(joined.end(), item.packet.begin(), item.packet.end());
                bytes = joined;
            }

            auto [ec, written] = co_await s.stream.async_write(bytes);
            // Packets never stay in the write buffer: a short one is sent at once.
            if (!ec && s.stream.pending_write() > 0) ec = co_await s.stream.async_flush();
            if (ec) {
                if (ec == asio::error::operation_aborted && co_await task_cancelled()) break;
                platform::log(LogLevel::err, kWriterTarget, "Failed write to socket. Error: {}", ec.message());
                DispatcherInternalError error = dispatcher_error_from_io_error(ec, "Write to socket failed.");
                // The callers of the packets not wholly written learn of it at once, not
                // at their time limits.
                std::size_t end = 0;
                for (const auto& item : batch) {
                    end += item.packet.size();
                    if (end <= written) continue;
                    (void)handle_hsm_response(true, item.unique_id, Outcome(std::unexpected(error)), *s.strategy, *s.table);
                }
                // Past the first written byte the peer would read garbage: the socket is finished.
                if (write_failure_verdict(error, written) == SocketVerdict::Close) {
                    s.writer_health->store(false);
                    s.report_unhealthy();
                }
            }
            batch.clear();
            if (!s.writer_health->load()) {
                platform::log(LogLevel::debug, kWriterTarget, "Exiting from the writer task.");
                break;
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
    }
    // Nothing queued is left waiting for its time limit.
    rx.close();
    const auto error = DispatcherInternalError::disconnected("Send to socket write task failed.");
    while (auto item = rx.try_recv()) {
        if (auto waiter = s.table->remove(item->unique_id)) (void)std::move(*waiter).send(Outcome(std::unexpected(error)));
    }
}

// Fails the requests whose time limit passed. An answer that took the entry first wins.
asio::awaitable<void> deadline_loop(SocketShared& s) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    // A deadline earlier than the one the timer sleeps for cuts the sleep short.
    s.deadlines->set_wake([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    try {
        for (;;) {
            timer->expires_at(s.deadlines->arm());
            auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted && co_await task_cancelled()) break;
            for (const std::uint64_t id : s.deadlines->take_expired(Clock::now())) {
                if (auto waiter = s.table->remove(id)) {
                    (void)std::move(*waiter).send(Outcome(std::unexpected(DispatcherInternalError(K::ResponseReceiveTimeout))));
                }
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
    }
    s.deadlines->set_wake({});
}

asio::awaitable<void> socket_task(std::shared_ptr<SocketShared> shared, async::Receiver<WriteItem> rx) {
    std::vector<asio::awaitable<void>> loops;
    loops.push_back(reader_loop(*shared));
    loops.push_back(writer_loop(*shared, std::move(rx)));
    loops.push_back(deadline_loop(*shared));
    co_await async::join_all(std::move(loops));
}

}  // namespace

std::expected<void, DispatcherInternalError> queue_packet_to_writer(const WriterHandle& writer, Bytes packet,
                                                                    std::uint64_t unique_id) {
    if (auto sent = writer.sender.send(WriteItem{std::move(packet), unique_id}); !sent) {
        platform::log(LogLevel::err, kUtilsTarget, "Writer closed or dropped. Error: {}", "channel closed");
        writer.writer_health->store(false);
        return std::unexpected(DispatcherInternalError::disconnected("Send to socket write task failed."));
    }
    return {};
}

std::expected<void, DispatcherInternalError> handle_hsm_response(bool matched, std::uint64_t unique_id, Outcome outcome,
                                                                 DispatcherStrategy& strategy, PendingRequestTable& table) {
    if (matched) {
        if (auto waiter = table.remove(unique_id)) {
            if (!std::move(*waiter).send(std::move(outcome))) {
                platform::log(LogLevel::info, kUtilsTarget, "Could not process HSM Response; Caller unavailable");
            }
            return {};
        }
    }
    if (!outcome) {
        platform::log(LogLevel::err, kUtilsTarget, "Disconnecting the dispatcher due to unexpected error. Out of band error: {}",
                      outcome.error().debug());
        return std::unexpected(DispatcherInternalError::disconnected("Out of band handler does not handle dispatcher error."));
    }
    platform::log(LogLevel::trace, kUtilsTarget, "Unhandled Server response found in the dispatcher.");
    if (auto forwarded = strategy.forward_out_of_band(std::move(*outcome)); !forwarded) {
        platform::log(LogLevel::err, kUtilsTarget, "Dispatcher strategy failed to handle out of band message. Error: {}",
                      forwarded.error().debug());
        return std::unexpected(DispatcherInternalError::strategy_disconnected(forwarded.error()));
    }
    return {};
}

std::unique_ptr<Dispatcher> Dispatcher::start(const asio::any_io_executor& executor, tls::BufferedTlsStream stream,
                                              OutOfBandSink out_of_band_sink, HealthNotifier notifier,
                                              DispatcherTimings timings) {
    auto [sender, receiver] = async::make_channel<WriteItem>();
    std::unique_ptr<Dispatcher> d(new Dispatcher(std::make_shared<DispatcherStrategy>(std::move(out_of_band_sink)),
                                                 std::make_shared<PendingRequestTable>(),
                                                 WriterHandle{std::move(sender), std::make_shared<std::atomic<bool>>(true)},
                                                 std::make_shared<std::atomic<bool>>(true)));

    auto shared = std::make_shared<SocketShared>(SocketShared{std::move(stream), d->strategy_, d->table_,
                                                              d->reader_health_, d->writer_.writer_health,
                                                              std::move(notifier), timings, d->deadlines_});
    d->socket_task_ = async::spawn_with_log_context(executor, socket_task(std::move(shared), std::move(receiver)));
    platform::log(LogLevel::trace, kWriterTarget, "Successfully spawned writer task.");
    platform::log(LogLevel::trace, kUtilsTarget, "Created server dispatcher");
    return d;
}

Dispatcher::~Dispatcher() {
    table_->close_all_active_requests(DispatcherInternalError::disconnected("Reader was dropped."));
    socket_task_.cancel();
}

void Dispatcher::close_all_active_requests(const DispatcherInternalError& error) { table_->close_all_active_requests(error); }

std::expected<void, DispatcherInternalError> Dispatcher::dispatch_request_without_wait(HsmRequest request) {
    auto prepared = strategy_->dispatch_packet(std::move(request));
    if (!prepared) {
        platform::log(LogLevel::err, kSendTarget, "Dispatcher failed to prepare request before send. Error: {}",
                      prepared.error().display());
        return std::unexpected(DispatcherInternalError::request_processing_failed(prepared.error(),
                                                                                  "Failed to append unique_id to packet."));
    }
    platform::log(LogLevel::trace, kSendTarget, "Successfully prepared a request using the dispatcher strategy.");
    const bool reader_ok = reader_health_->load();
    const bool writer_ok = writer_.writer_health->load();
    if (!reader_ok || !writer_ok) {
        platform::log(LogLevel::err, kSendTarget,
                      "Unable to send request to HSM. Internal Error: Dispatcher is unhealthy with Reader health: {} and "
                      "Writer health: {}",
                      flag(reader_ok), flag(writer_ok));
        return std::unexpected(DispatcherInternalError::disconnected("Send Failed. Dispatcher is now disconnected."));
    }
    platform::log(LogLevel::trace, kSendTarget, "Sending request with id: {} to writer.", prepared->unique_id);
    return queue_packet_to_writer(writer_, std::move(prepared->packet), prepared->unique_id);
}

namespace {

// Releases what one request holds on every way out of the send, cancellation included:
// its waiter entry and the message type it may still hold in the tracker.
class RequestGuard {
public:
    RequestGuard(std::shared_ptr<DispatcherStrategy> strategy, std::shared_ptr<PendingRequestTable> table,
                 std::shared_ptr<DeadlineQueue> deadlines, std::uint64_t id)
        : strategy_(std::move(strategy)), table_(std::move(table)), deadlines_(std::move(deadlines)), id_(id) {}
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;
    ~RequestGuard() {
        if (deadline_) deadlines_->remove(*deadline_, id_);
        auto waiter = table_->remove(id_);
        if (answered_) {
            strategy_->forget_request(id_);
        } else {
            strategy_->mark_request_done(id_);
        }
    }
    void answered() noexcept { answered_ = true; }
    void limit_at(DeadlineQueue::TimePoint deadline) {
        deadlines_->add(deadline, id_);
        deadline_ = deadline;
    }

private:
    std::shared_ptr<DispatcherStrategy> strategy_;
    std::shared_ptr<PendingRequestTable> table_;
    std::shared_ptr<DeadlineQueue> deadlines_;
    std::optional<DeadlineQueue::TimePoint> deadline_;
    std::uint64_t id_;
    bool answered_ = false;
};

}  // namespace

asio::awaitable<std::expected<HsmResponse, DispatcherError>> Dispatcher::send_dispatched_request(
    HsmRequest request, std::chrono::nanoseconds limit) {
    // Everything needed after the first suspension is held here, not through `this`.
    auto strategy = strategy_;
    auto table = table_;
    auto reader_health = reader_health_;
    auto deadlines = deadlines_;
    const WriterHandle writer = writer_;
    auto fail = [](DispatcherInternalError e) -> std::expected<HsmResponse, DispatcherError> {
        return std::unexpected(dispatcher_error_from_internal_error(std::move(e)));
    };

    auto prepared = strategy->dispatch_packet(std::move(request));
    if (!prepared) {
        platform::log(LogLevel::err, kSendTarget, "Dispatcher failed to prepare request before send. Error: {}",
                      prepared.error().display());
        co_return fail(
            DispatcherInternalError::request_processing_failed(prepared.error(), "Failed to append unique_id to packet."));
    }
    platform::log(LogLevel::trace, kSendTarget, "Successfully prepared a request using the dispatcher strategy.");
    const std::uint64_t id = prepared->unique_id;
    RequestGuard guard(strategy, table, deadlines, id);

    auto [waiter, receiver] = async::make_oneshot<Outcome>();
    if (auto registered = table->register_pending_request(id, std::move(waiter)); !registered) {
        co_return fail(std::move(registered.error()));
    }
    const bool reader_ok = reader_health->load();
    const bool writer_ok = writer.writer_health->load();
    if (!reader_ok || !writer_ok) {
        platform::log(LogLevel::err, kSendTarget,
                      "Unable to send request to HSM. Internal Error: Dispatcher is unhealthy with Reader health: {} and "
                      "Writer health: {}",
                      flag(reader_ok), flag(writer_ok));
        co_return fail(DispatcherInternalError::disconnected("Send Failed. Dispatcher is now disconnected."));
    }
    platform::log(LogLevel::trace, kSendTarget, "Sending request with id: {} to writer.", id);
    if (auto queued = queue_packet_to_writer(writer, std::move(prepared->packet), id); !queued) {
        co_return fail(std::move(queued.error()));
    }
    platform::log(LogLevel::trace, kSendTarget, "Waiting for response for request with id: {}.", id);

    // The deadline queue fails the request when its limit passes, unless the answer took
    // the entry first; a deadline beyond the clock's range means no deadline.
    std::optional<std::optional<Outcome>> received;
    if (limit <= std::chrono::nanoseconds::zero()) {
        if (auto ready = receiver.try_recv()) received.emplace(std::move(*ready));
    } else {
        const auto now = Clock::now();
        if (limit < Clock::time_point::max() - now) guard.limit_at(now + std::chrono::duration_cast<Clock::duration>(limit));
        received.emplace(co_await receiver.recv());
    }

    auto settled = settle_wait(std::move(received));
    if (settled) {
        guard.answered();
        co_return std::move(*settled);
    }
    platform::log(LogLevel::debug, kSendTarget, "Error dispatching request/receiving response for Unique Id: {}", id);
    co_return fail(std::move(settled.error()));
}

}  // namespace velmora::dispatcher
