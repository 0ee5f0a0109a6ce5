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
#include "async/resume_in_place.hpp"
#include "async/timeout.hpp"
#include "dispatcher/log_targets.hpp"
#include "dispatcher/reader_fsm.hpp"
#include "dispatcher/request_outcome.hpp"
#include "platform/log.hpp"
#include "tls/as_continuation.hpp"
#include "tls/buffered_tls_stream.hpp"

namespace velmora::dispatcher {

namespace asio = boost::asio;
using platform::LogLevel;
using K = DispatcherInternalError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSendTarget = "velmora_provider_common::dispatcher::dispatcher";
using detail::kReaderTarget;
using detail::kWriterTarget;
using detail::kUtilsTarget;

// The writer's waits: their completion continues the writer, so a wait that ends at once
// wakes no idle worker.
constexpr tls::detail::AsContinuation<std::decay_t<decltype(tls::detail::kTuple)>> kContinuing{tls::detail::kTuple};

const char* flag(bool b) { return b ? "true" : "false"; }

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

asio::awaitable<bool> task_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Hands `error` to the waiter of `unique_id`. A request nobody waits for any more is
// only logged.
void fail_waiter(PendingRequestTable& table, std::uint64_t unique_id, const DispatcherInternalError& error) {
    if (auto waiter = table.remove(unique_id)) {
        if (!std::move(*waiter).send(Outcome(std::unexpected(error)))) {
            platform::log(LogLevel::info, kUtilsTarget, "Could not process HSM Response; Caller unavailable");
        }
        return;
    }
    platform::log(LogLevel::err, kUtilsTarget, "Disconnecting the dispatcher due to unexpected error. Out of band error: {}",
                  error.debug());
}

// The reader: performs what ReaderFsm decides. Returns the error the socket closed with,
// or nothing when the task was cancelled (the dispatcher was dropped and failed the
// requests itself).
asio::awaitable<std::optional<DispatcherInternalError>> read_until_closed(SocketState& s, tls::BufferedTlsStream& stream) {
    using Kind = ReaderAction::Kind;
    ReaderFsm fsm(s.timings.payload_read_limit);
    ReaderAction action = fsm.next(reader_event::Buffered{stream.buffered(), Clock::now()});
    for (;;) {
        stream.consume(action.consumed);
        write_lines(action.lines);
        switch (action.kind) {
            case Kind::Close:
                co_return std::move(action.error);
            case Kind::ProcessBuffered:
                action = fsm.next(reader_event::Buffered{stream.buffered(), Clock::now()});
                break;
            case Kind::RoutePacket:
                action = fsm.next(reader_event::Routed{s.strategy.route_response_to_waiter(action.packet)});
                break;
            case Kind::WakeWaiter: {
                auto waiter = s.table.remove(action.unique_id);
                if (!waiter) {
                    action = fsm.next(reader_event::NoWaiter{std::move(*action.response)});
                    break;
                }
                bool delivered = false;
                {
                    // A waiter on this worker goes on from here, before the reader's next
                    // read: queued, it would wait behind a poll of the sockets that finds
                    // nothing.
                    const async::ResumeInPlace here;
                    delivered = std::move(*waiter).send(Outcome(std::move(*action.response))).has_value();
                }
                action = delivered ? fsm.next(reader_event::WaiterWoken{}) : fsm.next(reader_event::CallerGone{});
                break;
            }
            case Kind::ForwardOutOfBand:
                action = fsm.next(reader_event::Forwarded{s.strategy.forward_out_of_band(std::move(*action.response))});
                break;
            case Kind::Read: {
                // The stream's read, driven from here: its step, and between steps the wait
                // it asks for, within the time left for a payload whose header has come.
                // Bytes already there are taken on at once: a trip through the executor
                // would only queue the reader behind the callers it has just woken on this
                // same worker, for a scheduler round of its own.
                tls::TlsStep step = stream.fill();
                bool timed_out = false;
                while (step.next != tls::TlsNext::Complete) {
                    tls::ErrorCode wait_ec;
                    if (action.payload_deadline) {
                        const auto remaining = std::max(Clock::duration::zero(), *action.payload_deadline - Clock::now());
                        auto waited = co_await async::timeout(remaining, stream.async_wait(step.next, tls::detail::kTuple));
                        wait_ec = waited ? std::get<0>(*waited) : tls::ErrorCode(asio::error::operation_aborted);
                        timed_out = wait_ec == asio::error::operation_aborted;
                    } else {
                        std::tie(wait_ec) = co_await stream.async_wait(step.next, tls::detail::kTuple);
                    }
                    if (wait_ec) {
                        step = {wait_ec};
                        break;
                    }
                    step = stream.fill();
                }
                const tls::ErrorCode ec = step.ec;
                if (ec == asio::error::operation_aborted && co_await task_cancelled()) co_return std::nullopt;
                if (timed_out) {
                    action = fsm.next(reader_event::PayloadTimedOut{});
                    break;
                }
                if (ec) {
                    action = fsm.next(reader_event::ReadFailed{ec});
                } else {
                    action = fsm.next(reader_event::Buffered{stream.buffered(), Clock::now()});
                }
                break;
            }
        }
    }
}

asio::awaitable<void> reader_loop(SocketState& s, tls::BufferedTlsStream& stream) {
    std::optional<DispatcherInternalError> closing;
    try {
        closing = co_await read_until_closed(s, stream);
    } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) co_return;  // the dispatcher was dropped: it failed the requests itself
        throw;
    }
    if (!closing) co_return;
    s.reader_health.store(false);
    s.report_unhealthy();
    platform::log(LogLevel::debug, kReaderTarget, "Reader task exiting. Error: {}", closing->display());
    s.table.close_all_active_requests(*closing);
}

// A write (of `data`) or a flush (no data) whose first step asked to wait: the waits and the
// steps again until it is done, with the count of `data` taken in all. Nothing: the task was
// cancelled.
asio::awaitable<std::optional<tls::TlsStep>> write_rest(tls::BufferedTlsStream& stream, tls::TlsStep step,
                                                        std::optional<std::span<const std::uint8_t>> data) {
    std::size_t taken = step.bytes;
    while (!step.ec && step.next != tls::TlsNext::Complete) {
        auto [ec] = co_await stream.async_wait(step.next, kContinuing);
        if (ec == asio::error::operation_aborted && co_await task_cancelled()) co_return std::nullopt;
        if (ec) co_return tls::TlsStep{ec, taken};
        step = data ? stream.write(data->subspan(taken)) : stream.flush();
        taken += step.bytes;
    }
    co_return tls::TlsStep{step.ec, taken};
}

// The writer: performs what WriterFsm decides, until it exits.
asio::awaitable<void> writer_loop(SocketState& s, tls::BufferedTlsStream& stream, async::Receiver<WriteItem> rx) {
    using Kind = WriterAction::Kind;
    WriterFsm fsm;
    WriterAction action = WriterFsm::start();
    try {
        while (action.kind != Kind::Exit) {
            write_lines(action.lines);
            switch (action.kind) {
                case Kind::WaitForPacket: {
                    auto item = rx.try_recv();
                    while (!item && item.error() == async::TryRecvError::Empty) {
                        co_await rx.wait();
                        item = rx.try_recv();
                    }
                    if (item) {
                        const bool others = s.sends_in_flight.load(std::memory_order_relaxed) > 1;
                        action = fsm.next(writer_event::Queued{std::move(*item), others});
                    } else {
                        action = fsm.next(writer_event::QueueClosed{});
                    }
                    break;
                }
                case Kind::LetCallersQueue:
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    action = fsm.next(writer_event::CallersQueued{});
                    break;
                case Kind::TakeQueued:
                    if (auto more = rx.try_recv()) {
                        action = fsm.next(writer_event::Queued{std::move(*more)});
                    } else {
                        action = fsm.next(writer_event::QueueEmpty{});
                    }
                    break;
                case Kind::Write: {
                    // Bytes the stream takes at once need no suspension; only what is left waits.
                    tls::TlsStep step = stream.write(action.bytes);
                    if (!step.ec && step.next != tls::TlsNext::Complete) {
                        auto rest = co_await write_rest(stream, step, action.bytes);
                        if (!rest) {
                            action = fsm.next(writer_event::Cancelled{});
                            break;
                        }
                        step = *rest;
                    }
                    action = fsm.next(writer_event::Written{step.ec, step.bytes, stream.pending_write()});
                    break;
                }
                case Kind::Flush: {
                    tls::TlsStep step = stream.flush();
                    if (!step.ec && step.next != tls::TlsNext::Complete) {
                        auto rest = co_await write_rest(stream, step, std::nullopt);
                        if (!rest) {
                            action = fsm.next(writer_event::Cancelled{});
                            break;
                        }
                        step = *rest;
                    }
                    action = fsm.next(writer_event::Flushed{step.ec});
                    break;
                }
                case Kind::FailRequests:
                    for (const std::uint64_t id : action.unique_ids) fail_waiter(s.table, id, *action.error);
                    if (action.close_socket) {
                        s.writer_health.store(false);
                        s.report_unhealthy();
                    }
                    action = fsm.next(writer_event::RequestsFailed{});
                    break;
                case Kind::Exit:
                    break;
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
        action = fsm.next(writer_event::Cancelled{});
    }
    write_lines(action.lines);
    // Nothing queued is left waiting for its time limit.
    rx.close();
    while (auto item = rx.try_recv()) {
        if (auto waiter = s.table.remove(item->unique_id)) (void)std::move(*waiter).send(Outcome(std::unexpected(*action.error)));
    }
}

// Fails the requests whose time limit passed. An answer that took the entry first wins.
asio::awaitable<void> deadline_loop(SocketState& s) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    // A deadline earlier than the one the timer sleeps for cuts the sleep short.
    s.table.set_wake([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    try {
        for (;;) {
            timer->expires_at(s.table.arm());
            auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted && co_await task_cancelled()) break;
            for (auto& [id, waiter] : s.table.take_expired(Clock::now())) {
                (void)std::move(waiter).send(Outcome(std::unexpected(DispatcherInternalError(K::ResponseReceiveTimeout))));
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
    }
    s.table.set_wake({});
}

// The socket task owns the stream; the socket closes when the task ends.
asio::awaitable<void> socket_task(std::shared_ptr<SocketState> state, tls::BufferedTlsStream stream,
                                  async::Receiver<WriteItem> rx) {
    std::vector<asio::awaitable<void>> loops;
    loops.push_back(reader_loop(*state, stream));
    loops.push_back(writer_loop(*state, stream, std::move(rx)));
    loops.push_back(deadline_loop(*state));
    co_await async::join_all(std::move(loops));
}

}  // namespace

void SocketState::report_unhealthy() {
    if (unhealthy_reported_) return;
    unhealthy_reported_ = true;
    if (notifier) notifier->notify_one();
}

std::unique_ptr<Dispatcher> Dispatcher::start(const asio::any_io_executor& executor, tls::BufferedTlsStream stream,
                                              OutOfBandSink out_of_band_sink, HealthNotifier notifier,
                                              DispatcherTimings timings) {
    auto [sender, receiver] = async::make_channel<WriteItem>();
    auto state = std::make_shared<SocketState>(std::move(out_of_band_sink), std::move(notifier), timings);
    std::unique_ptr<Dispatcher> d(new Dispatcher(state, std::move(sender), executor));
    d->socket_task_ =
        async::spawn_with_log_context(executor, socket_task(std::move(state), std::move(stream), std::move(receiver)));
    platform::log(LogLevel::trace, kWriterTarget, "Successfully spawned writer task.");
    platform::log(LogLevel::trace, kUtilsTarget, "Created server dispatcher");
    return d;
}

Dispatcher::~Dispatcher() {
    state_->table.close_all_active_requests(DispatcherInternalError::disconnected("Reader was dropped."));
    socket_task_.cancel();
}

void Dispatcher::close_all_active_requests(const DispatcherInternalError& error) { state_->table.close_all_active_requests(error); }

std::expected<void, DispatcherInternalError> Dispatcher::queue_for_writer(DispatchedPacket&& prepared, bool trace) {
    const bool reader_ok = state_->reader_health.load();
    const bool writer_ok = state_->writer_health.load();
    if (!reader_ok || !writer_ok) {
        platform::log(LogLevel::err, kSendTarget,
                      "Unable to send request to HSM. Internal Error: Dispatcher is unhealthy with Reader health: {} and "
                      "Writer health: {}",
                      flag(reader_ok), flag(writer_ok));
        return std::unexpected(DispatcherInternalError::disconnected("Send Failed. Dispatcher is now disconnected."));
    }
    if (trace) platform::log(LogLevel::trace, kSendTarget, "Sending request with id: {} to writer.", prepared.unique_id);
    if (auto sent = writer_.send(WriteItem{std::move(prepared.packet), prepared.unique_id}); !sent) {
        platform::log(LogLevel::err, kUtilsTarget, "Writer closed or dropped. Error: {}", "channel closed");
        state_->writer_health.store(false);
        return std::unexpected(DispatcherInternalError::disconnected("Send to socket write task failed."));
    }
    return {};
}

std::expected<void, DispatcherInternalError> Dispatcher::dispatch_request_without_wait(HsmRequest request) {
    auto prepared = state_->strategy.dispatch_packet(std::move(request));
    if (!prepared) {
        platform::log(LogLevel::err, kSendTarget, "Dispatcher failed to prepare request before send. Error: {}",
                      prepared.error().display());
        return std::unexpected(DispatcherInternalError::request_processing_failed(prepared.error(),
                                                                                  "Failed to append unique_id to packet."));
    }
    const bool trace = platform::log_enabled(LogLevel::trace);
    if (trace) platform::log(LogLevel::trace, kSendTarget, "Successfully prepared a request using the dispatcher strategy.");
    return queue_for_writer(std::move(*prepared), trace);
}

namespace {

std::expected<HsmResponse, DispatcherError> request_failure(DispatcherInternalError e) {
    return std::unexpected(dispatcher_error_from_internal_error(std::move(e)));
}

}  // namespace

DispatchedCall::DispatchedCall(std::shared_ptr<SocketState> state) noexcept : state_(std::move(state)) {
    state_->sends_in_flight.fetch_add(1, std::memory_order_relaxed);
}

void DispatchedCall::fail(DispatcherInternalError error) {
    failure_ = std::make_unique<DispatcherInternalError>(std::move(error));
}

// What the request holds goes back in the order its parts were taken: the receiver, then
// the waiter entry with its deadline and the message type, then the count of sends.
void DispatchedCall::release() noexcept {
    if (!state_) return;
    receiver_.reset();
    if (registered_) {
        std::optional<Waiter> waiter;
        // Whoever woke the waiter took its entry, and its deadline, out of the table first.
        if (!woken_) waiter = state_->table.remove(id_);
        if (answered_) {
            state_->strategy.forget_request(id_);
        } else {
            state_->strategy.mark_request_done(id_);
        }
    }
    state_->sends_in_flight.fetch_sub(1, std::memory_order_relaxed);
    state_.reset();
}

std::expected<HsmResponse, DispatcherError> DispatchedCall::take() {
    if (failure_) {
        auto failed = request_failure(std::move(*failure_));
        failure_.reset();
        release();
        return failed;
    }
    // Nothing: the limit passed first. Inside, nothing: the waiter went without an outcome.
    std::optional<std::optional<Outcome>> received;
    if (limited_) {
        auto taken = receiver_->try_recv();
        received.emplace();
        if (taken) received->emplace(std::move(*taken));
    } else if (auto taken = receiver_->try_recv()) {
        received.emplace(std::move(*taken));
    }
    if (received) woken_ = true;
    auto settled = settle_wait(std::move(received));
    if (settled) {
        answered_ = true;
        release();
        return std::move(*settled);
    }
    platform::log(LogLevel::debug, kSendTarget, "Error dispatching request/receiving response for Unique Id: {}", id_);
    auto failed = request_failure(std::move(settled.error()));
    release();
    return failed;
}

DispatchedCall Dispatcher::begin(HsmRequest request, std::chrono::nanoseconds limit) {
    DispatchedCall call(state_);
    SocketState& state = *state_;
    auto prepared = state.strategy.dispatch_packet(std::move(request));
    if (!prepared) {
        platform::log(LogLevel::err, kSendTarget, "Dispatcher failed to prepare request before send. Error: {}",
                      prepared.error().display());
        call.fail(DispatcherInternalError::request_processing_failed(prepared.error(), "Failed to append unique_id to packet."));
        return call;
    }
    // One look at the level for the trace lines before the wait.
    const bool trace = platform::log_enabled(LogLevel::trace);
    if (trace) platform::log(LogLevel::trace, kSendTarget, "Successfully prepared a request using the dispatcher strategy.");
    const std::uint64_t id = prepared->unique_id;
    call.id_ = id;
    call.registered_ = true;
    call.limited_ = limit > std::chrono::nanoseconds::zero();

    // The table fails the request when its limit passes, unless the answer took the
    // entry first; a deadline beyond the clock's range means no deadline.
    std::optional<PendingRequestTable::Deadline> deadline;
    if (call.limited_) {
        const auto now = Clock::now();
        const auto steady_limit = std::chrono::duration_cast<Clock::duration>(limit);
        if (limit < Clock::time_point::max() - now) deadline.emplace(now + steady_limit, steady_limit);
    }
    auto [waiter, receiver] = async::make_oneshot<Outcome>();
    call.receiver_.emplace(std::move(receiver));
    if (auto registered = state.table.register_pending_request(id, std::move(waiter), deadline); !registered) {
        call.fail(std::move(registered.error()));
        return call;
    }
    std::expected<void, DispatcherInternalError> queued;
    {
        // A writer on this thread's worker writes the request at once, before this waits,
        // and after this send's own lines.
        const async::ResumeInPlace here;
        queued = queue_for_writer(std::move(*prepared), trace);
        if (queued && trace)
            platform::log(LogLevel::trace, kSendTarget, "Waiting for response for request with id: {}.", id);
    }
    if (!queued) call.fail(std::move(queued.error()));
    return call;
}

asio::awaitable<std::expected<HsmResponse, DispatcherError>> Dispatcher::send_dispatched_request(
    HsmRequest request, std::chrono::nanoseconds limit) {
    // The call holds the socket state: the dispatcher may be gone once this waits.
    DispatchedCall call = begin(std::move(request), limit);
    if (call.waits()) co_await call.wait();
    co_return call.take();
}

}  // namespace velmora::dispatcher
