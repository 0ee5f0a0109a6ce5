// The callers' side of the dispatcher: a request from its preparation to its answer.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "dispatcher/dispatcher.hpp"
#include "dispatcher/log_targets.hpp"
#include "dispatcher/request_outcome.hpp"
#include "platform/log.hpp"

namespace velmora::dispatcher {

namespace asio = boost::asio;
using platform::LogLevel;
using Clock = std::chrono::steady_clock;
using detail::kSendTarget;
using detail::kUtilsTarget;

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

std::expected<HsmResponse, DispatcherError> request_failure(DispatcherInternalError e) {
    return std::unexpected(dispatcher_error_from_internal_error(std::move(e)));
}

}  // namespace

std::expected<bool, DispatcherInternalError> Dispatcher::queue_for_writer(DispatchedPacket&& prepared, bool trace) {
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
    const auto pushed = state_->writes.push(WriteItem{std::move(prepared.packet), prepared.unique_id});
    if (pushed == WriteQueue::Pushed::Closed) {
        platform::log(LogLevel::err, kUtilsTarget, "Writer closed or dropped. Error: {}", "channel closed");
        state_->writer_health.store(false);
        return std::unexpected(DispatcherInternalError::disconnected("Send to socket write task failed."));
    }
    return pushed == WriteQueue::Pushed::WakeWriter;
}

std::expected<DispatchedPacket, DispatcherInternalError> Dispatcher::prepare(HsmRequest&& request, bool trace) {
    auto prepared = state_->strategy.dispatch_packet(std::move(request));
    if (!prepared) {
        platform::log(LogLevel::err, kSendTarget, "Dispatcher failed to prepare request before send. Error: {}",
                      prepared.error().display());
        return std::unexpected(DispatcherInternalError::request_processing_failed(prepared.error(),
                                                                                  "Failed to append unique_id to packet."));
    }
    if (trace) platform::log(LogLevel::trace, kSendTarget, "Successfully prepared a request using the dispatcher strategy.");
    return std::move(*prepared);
}

std::expected<void, DispatcherInternalError> Dispatcher::dispatch_request_without_wait(HsmRequest request) {
    const bool trace = platform::log_enabled(LogLevel::trace);
    auto prepared = prepare(std::move(request), trace);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto queued = queue_for_writer(std::move(*prepared), trace);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (*queued) wake_writer();
    return {};
}

asio::awaitable<std::expected<HsmResponse, DispatcherError>> Dispatcher::send_dispatched_request(
    HsmRequest request, std::chrono::nanoseconds limit) {
    // The call holds the socket state: the dispatcher may be gone once this waits.
    DispatchedCall call = begin(std::move(request), limit);
    if (call.waits()) co_await call.wait();
    co_return call.take();
}

DispatchedCall::DispatchedCall(std::shared_ptr<SocketState> state) noexcept : state_(std::move(state)) {
    if (state_->sends_in_flight.fetch_add(1, std::memory_order_relaxed) == 0) state_->busy_mark.busy();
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
    if (state_->sends_in_flight.fetch_sub(1, std::memory_order_relaxed) == 1) state_->busy_mark.idle();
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

DispatchedCall Dispatcher::begin(HsmRequest&& request, std::chrono::nanoseconds limit, ArrivalStep* on_arrival) {
    DispatchedCall call = enqueue(std::move(request), limit, on_arrival);
    // A waiting writer writes the request at once, before this waits and after this send's
    // own lines, when this thread may take the socket's turn: the socket's worker, or a
    // caller's thread whose request is alone on the socket.
    wake_writer_for(call);
    return call;
}

DispatchedCall Dispatcher::enqueue(HsmRequest&& request, std::chrono::nanoseconds limit, ArrivalStep* on_arrival) {
    DispatchedCall call(state_);
    SocketState& state = *state_;
    // One look at the level for the trace lines before the wait.
    const bool trace = platform::log_enabled(LogLevel::trace);
    auto prepared = prepare(std::move(request), trace);
    if (!prepared) {
        call.fail(std::move(prepared.error()));
        return call;
    }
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
    if (auto registered = state.table.register_pending_request(id, std::move(waiter), deadline, on_arrival);
        !registered) {
        call.fail(std::move(registered.error()));
        return call;
    }
    auto queued = queue_for_writer(std::move(*prepared), trace);
    if (!queued) {
        call.fail(std::move(queued.error()));
        return call;
    }
    if (trace) platform::log(LogLevel::trace, kSendTarget, "Waiting for response for request with id: {}.", id);
    call.wakes_writer_ = *queued;
    return call;
}

}  // namespace velmora::dispatcher
