#include "dispatcher/dispatcher.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/caller_loop.hpp"
#include "async/log_context.hpp"
#include "async/resume_in_place.hpp"
#include "dispatcher/exchange_fsm.hpp"
#include "dispatcher/log_targets.hpp"
#include "dispatcher/request_outcome.hpp"
#include "dispatcher/socket_turn.hpp"
#include "platform/log.hpp"
#include "tls/as_continuation.hpp"
#include "tls/buffered_tls_stream.hpp"

namespace velmora::dispatcher {

namespace asio = boost::asio;
using platform::LogLevel;
using K = DispatcherInternalError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

using detail::kReaderTarget;
using detail::kWriterTarget;
using detail::kUtilsTarget;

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

}  // namespace

namespace detail {

// Performs what the socket's machine decides, holding the socket's turn (socket_turn.hpp).
// Every wait it starts completes on the socket's worker and feeds its outcome back; the
// waits under way hold the driver, and with it the stream: the socket closes once the last
// of them is over.
class SocketDriver : public std::enable_shared_from_this<SocketDriver> {
public:
    SocketDriver(std::shared_ptr<SocketState> state, tls::BufferedTlsStream stream, asio::any_io_executor worker)
        : s_(std::move(state)), stream_(std::move(stream)), fsm_(s_->timings.payload_read_limit), worker_(std::move(worker)) {}

    // In the socket task, once. A task's log context is installed by its executor: with
    // one, the waits complete through the task's executor, else on the bare worker.
    void start(const asio::any_io_executor& task_executor) {
        if (async::current_log_context() != nullptr) worker_ = task_executor;
        timer_.emplace(worker_);
        arrive(Entry::Started);
    }
    // From any thread, after a push that found the writer waiting.
    void wake_writer();
    // In the socket task: it is being cancelled.
    void cancel() { arrive(Entry::Cancelled); }

private:
    using Event = std::optional<ExchangeEvent>;

    // Runs `entry`, and what comes meanwhile after it, when the turn is free; else leaves
    // it to the holder.
    void arrive(Entry entry, tls::ErrorCode ec = {}) {
        if (!turn_.take({entry, ec})) return;
        dispatch(entry, ec);
        drain();
    }
    void drain() {
        for (auto arrived = turn_.next(); !arrived.empty(); arrived = turn_.next()) {
            for (const Arrival& a : arrived) dispatch(a.entry, a.ec);
        }
    }
    // To the worker: `entry`, or (none) the turn with what came while a caller's thread
    // held it.
    void hand_over(std::optional<Entry> entry) {
        asio::post(worker_, [self = shared_from_this(), entry] { entry ? self->arrive(*entry) : self->drain(); });
    }
    void dispatch(Entry entry, tls::ErrorCode ec);
    void begin_exchange();

    // Feeds `event` and what follows from it at once. What comes meanwhile, from another
    // thread or from further up this thread's stack (a waiter it woke in place sent a
    // request, or dropped the dispatcher), waits for the turn.
    void run(ExchangeEvent&& event) {
        try {
            for (Event next = std::move(event); next;) {
                ExchangeStep step = fsm_.next(std::move(*next));
                next = perform(step);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }
    Event perform(ExchangeStep& step);
    Event perform(ReaderAction& action);
    Event perform(WriterAction& action);
    Event take_packet(bool wait);

    // The reader's read: its steps and, between them, the waits they ask for.
    Event read_from(tls::TlsStep step) {
        if (step.next == tls::TlsNext::Complete) {
            if (step.ec) return ReaderEvent{reader_event::ReadFailed{step.ec}};
            return ReaderEvent{reader_event::Buffered{stream_.buffered(), Clock::now()}};
        }
        stream_.async_wait(step.next, ReadCompletion{{shared_from_this()}});
        return std::nullopt;
    }
    void read_waited(tls::ErrorCode ec) {
        if (stopped_) return;
        if (ec) return run(ReaderEvent{reader_event::ReadFailed{ec}});
        if (auto e = read_from(stream_.fill())) run(std::move(*e));
    }
    // The writer's write (of write_data_) or flush (none): the same.
    Event write_from(tls::TlsStep step);
    void write_waited(tls::ErrorCode ec) {
        if (stopped_) return;
        if (ec) return run(write_done(ec));
        tls::TlsStep step = write_data_ ? stream_.write(write_data_->subspan(write_taken_)) : stream_.flush();
        write_taken_ += step.bytes;
        if (auto e = write_from(step)) run(std::move(*e));
    }
    ExchangeEvent write_done(tls::ErrorCode ec) {
        if (write_data_) return WriterEvent{writer_event::Written{ec, write_taken_, stream_.pending_write()}};
        return WriterEvent{writer_event::Flushed{ec}};
    }

    void fail(const std::exception_ptr& e) noexcept;
    // Every wait under way ends now, and with the last of them the driver and its stream.
    void stop() {
        if (std::exchange(stopped_, true)) return;
        s_->table.set_wake({});
        if (async::in_caller_loop()) return hand_over(Entry::Stopped);
        cut_waits();
    }
    // Only on the worker, which started the waits: a wait's cancellation slot is cleared
    // there as it completes.
    void cut_waits() {
        read_cut_.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        stream_.tls().lowest_layer().cancel(ignored);
        timer_->cancel();
    }

    template <Entry E>
    struct Completion {
        std::shared_ptr<SocketDriver> driver;
        using executor_type = asio::any_io_executor;
        [[nodiscard]] executor_type get_executor() const noexcept { return driver->worker_; }
        void operator()(tls::ErrorCode ec) { driver->arrive(E, ec); }
    };
    // The read's, which the machine cuts short when the payload's limit passes.
    struct ReadCompletion : Completion<Entry::ReadWaited> {
        using cancellation_slot_type = asio::cancellation_slot;
        [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept { return driver->read_cut_.slot(); }
    };

    const std::shared_ptr<SocketState> s_;
    tls::BufferedTlsStream stream_;
    ExchangeFsm fsm_;
    SocketTurn turn_;
    // Where the waits complete and hand-offs go.
    asio::any_io_executor worker_;
    std::optional<asio::steady_timer> timer_;
    asio::cancellation_signal read_cut_;
    std::optional<std::span<const std::uint8_t>> write_data_;
    std::size_t write_taken_ = 0;
    bool stopped_ = false;
    // The writer lets the callers that are ready queue their packets (its turn is posted
    // behind them); a read that completes meanwhile waits for that turn, so the batch goes out
    // before the answers are taken and the HSMs work while they are handled.
    bool callers_queuing_ = false;
    std::optional<tls::ErrorCode> held_read_;
};

void SocketDriver::begin_exchange() {
    // A deadline earlier than the one the timer is armed for arms it again.
    s_->table.set_wake([ex = worker_, weak = weak_from_this()] {
        asio::post(ex, [weak] {
            if (auto d = weak.lock()) d->arrive(Entry::DeadlinesLowered);
        });
    });
    run(exchange_event::DeadlinesArmed{s_->table.arm()});
    WriterAction waiting = ExchangeFsm::start_writing();
    if (auto first = perform(waiting)) run(std::move(*first));
    run(ExchangeFsm::start_reading(stream_.buffered(), Clock::now()));
}

void SocketDriver::dispatch(Entry entry, tls::ErrorCode ec) {
    switch (entry) {
        case Entry::Started:
            return begin_exchange();
        case Entry::ReadWaited:
            if (!callers_queuing_) return read_waited(ec);
            held_read_ = ec;
            return;
        case Entry::WriteWaited:
            return write_waited(ec);
        case Entry::TimerFired:
            // Arming again cuts the earlier wait short; one that ended before counts only
            // once its time has come.
            if (ec || stopped_ || timer_->expiry() > Clock::now()) return;
            return run(exchange_event::TimerFired{Clock::now()});
        case Entry::DeadlinesLowered:
            if (!stopped_) run(exchange_event::DeadlinesArmed{s_->table.arm()});
            return;
        case Entry::WriterWoken:
            // The writer, woken, takes the packet that woke it.
            if (stopped_) return;
            if (auto e = take_packet(true)) run(std::move(*e));
            return;
        case Entry::CallersQueued:
            callers_queuing_ = false;
            if (!stopped_) run(WriterEvent{writer_event::CallersQueued{}});
            if (held_read_) read_waited(*std::exchange(held_read_, std::nullopt));
            return;
        case Entry::Cancelled:
            return run(exchange_event::Cancelled{});
        case Entry::Stopped:
            return cut_waits();
    }
}

void SocketDriver::wake_writer() {
    if (async::in_caller_loop()) {
        // A request alone on the socket is written by its caller's thread when the turn is
        // free, so the worker wakes for its answer only. With other sends under way the
        // worker, awake for their answers, writes.
        if (!SocketTurn::caller_writes(s_->sends_in_flight.load(std::memory_order_relaxed))) {
            return hand_over(Entry::WriterWoken);
        }
        if (!turn_.take({Entry::WriterWoken, {}})) return;
        dispatch(Entry::WriterWoken, {});
        if (!turn_.leave_caller()) hand_over(std::nullopt);
        return;
    }
    // On the socket's worker the writer writes at once, in place: queued, it would wait
    // behind a poll of the sockets that finds nothing. From elsewhere it is handed over.
    asio::prefer(worker_, asio::execution::blocking.possibly).execute([self = shared_from_this()] {
        self->arrive(Entry::WriterWoken);
    });
}

// The driver runs in the worker's own loop, where a throw would end the worker's thread:
// the socket ends instead, as a task that threw would have, and its callers hear at once.
void SocketDriver::fail(const std::exception_ptr& e) noexcept {
    const char* what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        what = err.what();  // lives as long as `e`
    } catch (...) {
    }
    try {
        platform::log(LogLevel::err, "velmora_async::task", "Spawned task ended with an exception: {}", what);
    } catch (...) {
    }
    s_->reader_health.store(false);
    s_->writer_health.store(false);
    s_->report_unhealthy();
    s_->table.close_all_active_requests(DispatcherInternalError::disconnected("Send Failed. Dispatcher is now disconnected."));
    stop();
}

// The timer and the waits are dealt with first: what the part's action does next touches
// neither, and its event is then handed back as it is made.
SocketDriver::Event SocketDriver::perform(ExchangeStep& step) {
    if (step.cut_read) read_cut_.emit(asio::cancellation_type::terminal);
    if (step.arm_timer) {
        timer_->expires_at(*step.arm_timer);
        timer_->async_wait(Completion<Entry::TimerFired>{shared_from_this()});
    }
    if (fsm_.cancelled()) stop();
    if (step.expire_requests) {
        // An answer that took the entry first wins.
        for (auto& [id, waiter] : s_->table.take_expired(step.now)) {
            (void)std::move(waiter).send(Outcome(std::unexpected(DispatcherInternalError(K::ResponseReceiveTimeout))));
        }
        return exchange_event::DeadlinesArmed{s_->table.arm()};
    }
    if (step.reader) return perform(*step.reader);
    if (step.writer) return perform(*step.writer);
    return std::nullopt;
}

SocketDriver::Event SocketDriver::perform(ReaderAction& action) {
    using Kind = ReaderAction::Kind;
    stream_.consume(action.consumed);
    write_lines(action.lines);
    switch (action.kind) {
        case Kind::Close:
            s_->reader_health.store(false);
            if (action.raise_notifier) s_->report_unhealthy();
            platform::log(LogLevel::debug, kReaderTarget, "Reader task exiting. Error: {}", action.error->display());
            s_->table.close_all_active_requests(*action.error);
            return std::nullopt;
        case Kind::ProcessBuffered:
            return ReaderEvent{reader_event::Buffered{stream_.buffered(), Clock::now()}};
        case Kind::RoutePacket:
            return ReaderEvent{reader_event::Routed{s_->strategy.route_response_to_waiter(action.packet)}};
        case Kind::WakeWaiter: {
            auto waiter = s_->table.remove_answered(action.unique_id, *action.response);
            if (!waiter) return ReaderEvent{reader_event::NoWaiter{std::move(*action.response)}};
            bool delivered = false;
            {
                // A waiter on this worker goes on from here, before the reader's next
                // read: queued, it would wait behind a poll of the sockets that finds
                // nothing.
                const async::ResumeInPlace here;
                delivered = std::move(*waiter).send(Outcome(std::move(*action.response))).has_value();
            }
            if (delivered) return ReaderEvent{reader_event::WaiterWoken{}};
            return ReaderEvent{reader_event::CallerGone{}};
        }
        case Kind::ForwardOutOfBand:
            return ReaderEvent{reader_event::Forwarded{s_->strategy.forward_out_of_band(std::move(*action.response))}};
        case Kind::Read:
            // Bytes already there are taken on at once: a trip through the executor would
            // only queue the reader behind the callers it has just woken on this worker.
            return read_from(stream_.fill());
    }
    return std::nullopt;
}

// The oldest packet queued. `wait`: when none is, the writer waits and the next push
// wakes it; else it hears that the queue is empty.
SocketDriver::Event SocketDriver::take_packet(bool wait) {
    WriteItem item;
    bool more = true;
    const WriteQueue::Taken taken = s_->writes.take(item, wait, &more);
    if (taken == WriteQueue::Taken::Item) {
        const bool others = !wait || s_->sends_in_flight.load(std::memory_order_relaxed) > 1;
        return WriterEvent{writer_event::Queued{std::move(item), others, more}};
    }
    if (!wait) return WriterEvent{writer_event::QueueEmpty{}};
    if (taken == WriteQueue::Taken::Closed) return WriterEvent{writer_event::QueueClosed{}};
    return std::nullopt;
}

SocketDriver::Event SocketDriver::perform(WriterAction& action) {
    using Kind = WriterAction::Kind;
    write_lines(action.lines);
    switch (action.kind) {
        case Kind::WaitForPacket:
            return take_packet(true);
        case Kind::LetCallersQueue:
            callers_queuing_ = true;
            asio::post(worker_, [self = shared_from_this()] { self->arrive(Entry::CallersQueued); });
            return std::nullopt;
        case Kind::TakeQueued:
            return take_packet(false);
        case Kind::Write:
        case Kind::Flush: {
            // Bytes the stream takes at once need no suspension; only what is left waits.
            write_data_.reset();
            if (action.kind == Kind::Write) write_data_ = action.bytes;
            const tls::TlsStep step = write_data_ ? stream_.write(action.bytes) : stream_.flush();
            write_taken_ = step.bytes;
            return write_from(step);
        }
        case Kind::FailRequests:
            // A caller that hears of its failed write finds the writer unhealthy already; the
            // owning connection hears after them, so that they hear of the write itself.
            if (action.close_socket) s_->writer_health.store(false);
            for (const std::uint64_t id : action.unique_ids) fail_waiter(s_->table, id, *action.error);
            if (action.close_socket) s_->report_unhealthy();
            return WriterEvent{writer_event::RequestsFailed{}};
        case Kind::Exit:
            // Nothing queued is left waiting for its time limit.
            for (WriteItem& item : s_->writes.close()) {
                if (auto waiter = s_->table.remove(item.unique_id))
                    (void)std::move(*waiter).send(Outcome(std::unexpected(*action.error)));
            }
            return std::nullopt;
    }
    return std::nullopt;
}

SocketDriver::Event SocketDriver::write_from(tls::TlsStep step) {
    if (step.ec || step.next == tls::TlsNext::Complete) return write_done(step.ec);
    // Its completion continues the writer, so a wait that ends at once wakes no idle worker.
    using Continuing = tls::detail::ContinuingHandler<Completion<Entry::WriteWaited>>;
    stream_.async_wait(step.next, Continuing{{shared_from_this()}});
    return std::nullopt;
}

// The socket task lives as long as the socket's exchange: until it is cancelled.
asio::awaitable<void> socket_task(std::shared_ptr<detail::SocketDriver> driver) {
    const auto strand = co_await asio::this_coro::executor;
    driver->start(strand);
    asio::steady_timer parked(strand, Clock::time_point::max());
    try {
        co_await parked.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
    }
    driver->cancel();
}

}  // namespace detail

void SocketState::report_unhealthy() {
    if (unhealthy_reported_) return;
    unhealthy_reported_ = true;
    if (notifier) notifier->notify_one();
}

std::unique_ptr<Dispatcher> Dispatcher::start(const asio::any_io_executor& executor, tls::BufferedTlsStream stream,
                                              OutOfBandSink out_of_band_sink, HealthNotifier notifier,
                                              DispatcherTimings timings) {
    auto state = std::make_shared<SocketState>(std::move(out_of_band_sink), std::move(notifier), timings,
                                               async::SocketBusyMark(executor));
    auto driver = std::make_shared<detail::SocketDriver>(state, std::move(stream), executor);
    std::unique_ptr<Dispatcher> d(new Dispatcher(state, driver, executor));
    d->socket_task_ = async::spawn_with_log_context(executor, detail::socket_task(std::move(driver)));
    platform::log(LogLevel::trace, kWriterTarget, "Successfully spawned writer task.");
    platform::log(LogLevel::trace, kUtilsTarget, "Created server dispatcher");
    return d;
}

Dispatcher::~Dispatcher() {
    state_->table.close_all_active_requests(DispatcherInternalError::disconnected("Reader was dropped."));
    socket_task_.cancel();
}

void Dispatcher::wake_writer() { driver_->wake_writer(); }

}  // namespace velmora::dispatcher
