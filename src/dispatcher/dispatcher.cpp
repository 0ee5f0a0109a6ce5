#include "dispatcher/dispatcher.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/caller_loop.hpp"
#include "async/kept_block.hpp"
#include "async/log_context.hpp"
#include "async/resume_in_place.hpp"
#include "dispatcher/exchange_fsm.hpp"
#include "dispatcher/log_targets.hpp"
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

const char* flag(bool b) { return b ? "true" : "false"; }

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

WriteQueue::Pushed WriteQueue::push(WriteItem&& item) {
    std::lock_guard lock(mutex_);
    if (closed_) return Pushed::Closed;
    items_.push_back(std::move(item));
    return std::exchange(waiting_, false) ? Pushed::WakeWriter : Pushed::Queued;
}

WriteQueue::Taken WriteQueue::take(WriteItem& out, bool wait, bool* more) {
    std::lock_guard lock(mutex_);
    if (head_ == items_.size()) {
        // Emptied: the next pushes start at the front again, in the room already there.
        items_.clear();
        head_ = 0;
        if (closed_) return Taken::Closed;
        waiting_ = wait;
        return Taken::Empty;
    }
    out = std::move(items_[head_++]);
    if (more != nullptr) *more = head_ != items_.size();
    return Taken::Item;
}

std::vector<WriteItem> WriteQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_ = false;
    std::vector<WriteItem> left;
    for (std::size_t i = head_; i < items_.size(); ++i) left.push_back(std::move(items_[i]));
    items_.clear();
    head_ = 0;
    return left;
}

namespace detail {

using async::KeptAllocator;
using async::KeptMemory;

// An operation of the reader's read, and one that hands a small function on.
inline constexpr std::size_t kReadOpSize = 256;
inline constexpr std::size_t kSmallOpSize = 64;

// Performs what the socket's machine decides. Every wait it starts completes on the
// socket's worker and feeds its outcome back; the waits under way hold the driver, and with
// it the stream: the socket closes once the last of them is over.
//
// One thread at a time is inside the driver: the worker's, or a caller's thread that finds
// the writer waiting and nobody inside, which then writes its request itself instead of
// waking the worker for it. What arrives while another thread is inside waits for it to
// leave; a caller's thread leaves what came meanwhile to the worker, so reading and waking
// waiters stay the worker's.
class SocketDriver : public std::enable_shared_from_this<SocketDriver> {
public:
    SocketDriver(std::shared_ptr<SocketState> state, tls::BufferedTlsStream stream)
        : s_(std::move(state)), stream_(std::move(stream)), fsm_(s_->timings.payload_read_limit) {
        arrived_.reserve(kArrivalsKept);
        draining_.reserve(kArrivalsKept);
    }

    // On the strand `strand`, once.
    void start(const asio::any_io_executor& strand);
    // From any thread, after a push that found the writer waiting.
    void wake_writer();
    // On the strand: the socket task is being cancelled.
    void cancel() { arrive(Entry::Cancelled); }

private:
    using Event = std::optional<ExchangeEvent>;

    // What enters the driver.
    enum class Entry : std::uint8_t {
        ReadWaited,
        WriteWaited,
        TimerFired,
        DeadlinesLowered,
        WriterWoken,
        CallersQueued,
        Cancelled,
        Stopped,
    };
    struct Arrival {
        Entry entry;
        tls::ErrorCode ec;
    };
    static constexpr std::size_t kArrivalsKept = 8;
    // Runs `entry` now when nobody is inside, else leaves it to whoever is.
    void arrive(Entry entry, tls::ErrorCode ec = {});
    // Whether this thread is now inside; when not, `entry` waits for the one that is.
    [[nodiscard]] bool enter(Entry entry, tls::ErrorCode ec);
    // On the worker: runs what came meanwhile, then leaves.
    void leave();
    // On a caller's thread: leaves, or hands what came meanwhile to the worker.
    void leave_caller();
    void dispatch(Entry entry, tls::ErrorCode ec);

    // Feeds `event` and what follows from it at once, inside the driver. What comes
    // meanwhile, from another thread or from further up this thread's stack (a waiter it
    // woke in place sent a request, or dropped the dispatcher), waits until it leaves.
    void run(ExchangeEvent&& event);
    Event perform(ExchangeStep& step);
    Event perform(ReaderAction& action);
    Event perform(WriterAction& action);
    Event take_packet();

    // The reader's read: its steps and, between them, the waits they ask for.
    Event read_from(tls::TlsStep step);
    void read_waited(tls::ErrorCode ec);
    // The writer's write (of write_data_) or flush (none): the same.
    Event write_from(tls::TlsStep step);
    void write_waited(tls::ErrorCode ec);
    Event write_done(tls::ErrorCode ec);

    void fail(const std::exception_ptr& e) noexcept;
    void arm_timer(Clock::time_point at);
    void deadlines_lowered();
    void stop();

    // Completions of the driver's waits: small, so that their operations fit the memory a
    // worker keeps from the last one.
    template <Entry E>
    struct Completion {
        std::shared_ptr<SocketDriver> driver;
        using executor_type = asio::any_io_executor;
        [[nodiscard]] executor_type get_executor() const noexcept { return driver->completions_; }
        void operator()(tls::ErrorCode ec) { driver->arrive(E, ec); }
    };
    // The read's, which the machine cuts short when the payload's limit passes. On the
    // worker's own executor as its own type when there is one: the completion of the read
    // behind every answer is then run in place without being wrapped for a type-erased one.
    using IoExecutor = asio::io_context::executor_type;
    template <class Executor>
    struct ReadCompletion : Completion<Entry::ReadWaited> {
        using executor_type = Executor;
        [[nodiscard]] executor_type get_executor() const noexcept {
            if constexpr (std::is_same_v<Executor, IoExecutor>) {
                return driver->io_strand_->get_inner_executor();
            } else {
                return driver->completions_;
            }
        }
        using cancellation_slot_type = asio::cancellation_slot;
        [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept { return driver->read_cut_.slot(); }
        using allocator_type = KeptAllocator<void, kReadOpSize>;
        [[nodiscard]] allocator_type get_allocator() const noexcept { return allocator_type(driver->read_memory_.get()); }
    };
    void timer_fired(tls::ErrorCode ec);
    // The writer, woken, takes the packet that woke it.
    void writer_woken();
    // Brings the writer's wake, or what came while a caller's thread was inside the driver,
    // from a caller's thread to the socket's worker.
    struct Handoff {
        std::shared_ptr<SocketDriver> driver;
        bool wake;  // else the worker takes over inside
        using allocator_type = KeptAllocator<void, kSmallOpSize>;
        [[nodiscard]] allocator_type get_allocator() const noexcept { return allocator_type(driver->handoff_memory_.get()); }
        void operator()() {
            if (wake) {
                driver->arrive(Entry::WriterWoken);
            } else {
                driver->leave();
            }
        }
    };
    // From a caller's thread or another worker's: one operation, in the driver's memory,
    // takes it to the socket's worker; one queued to the strand from here would take the
    // strand's own operation and the one that schedules it from this thread's blocks, freed
    // on the worker's.
    void hand_over(bool wake);
    // The waits end; on the worker, which started them.
    void cut_waits();

    const std::shared_ptr<SocketState> s_;
    tls::BufferedTlsStream stream_;
    ExchangeFsm fsm_;
    asio::any_io_executor strand_;
    // The same strand as its own type, when it is a strand over a worker's own executor:
    // handed work without a type-erased step.
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    std::optional<IoStrand> io_strand_;
    // Where the waits complete: the worker's own executor beneath the strand when there is
    // one, else the strand. The driver lets one thread in at a time itself, so a completion
    // that went through the strand first would pay its queue for nothing.
    asio::any_io_executor completions_;
    // The hand-off to the worker, in memory kept here: it is made on one thread and freed on
    // another.
    KeptMemory<kSmallOpSize> handoff_memory_;
    std::optional<asio::steady_timer> timer_;
    asio::cancellation_signal read_cut_;
    KeptMemory<kReadOpSize> read_memory_;
    std::optional<std::span<const std::uint8_t>> write_data_;
    std::size_t write_taken_ = 0;
    bool stopped_ = false;
    // The writer lets the callers that are ready queue their packets (its turn is posted
    // behind them); a read that completes meanwhile waits for that turn, so the batch goes out
    // before the answers are taken and the HSMs work while they are handled. Inside only.
    bool callers_queuing_ = false;
    std::optional<tls::ErrorCode> held_read_;
    // Who is inside the driver, and what arrived meanwhile.
    std::mutex inside_mutex_;
    bool inside_ = false;             // guarded by inside_mutex_
    std::vector<Arrival> arrived_;    // guarded by inside_mutex_
    std::vector<Arrival> draining_;   // inside only
};

void SocketDriver::start(const asio::any_io_executor& strand) {
    {
        // Nothing else can enter before the writer first waits, below.
        std::lock_guard lock(inside_mutex_);
        inside_ = true;
    }
    strand_ = strand;
    completions_ = strand_;
    if (const auto* typed = strand_.target<IoStrand>()) {
        io_strand_ = *typed;
        completions_ = io_strand_->get_inner_executor();
    }
    timer_.emplace(strand_);
    // A deadline earlier than the one the timer is armed for arms it again.
    s_->table.set_wake([strand = strand_, weak = weak_from_this()] {
        asio::post(strand, [weak] {
            if (auto d = weak.lock()) d->arrive(Entry::DeadlinesLowered);
        });
    });
    run(exchange_event::DeadlinesArmed{s_->table.arm()});
    WriterAction waiting = ExchangeFsm::start_writing();
    if (auto first = perform(waiting)) run(std::move(*first));
    run(ExchangeFsm::start_reading(stream_.buffered(), Clock::now()));
    leave();
}

void SocketDriver::arrive(Entry entry, tls::ErrorCode ec) {
    if (!enter(entry, ec)) return;
    dispatch(entry, ec);
    leave();
}

bool SocketDriver::enter(Entry entry, tls::ErrorCode ec) {
    std::lock_guard lock(inside_mutex_);
    if (inside_) {
        arrived_.push_back({entry, ec});
        return false;
    }
    inside_ = true;
    return true;
}

void SocketDriver::leave() {
    for (;;) {
        {
            std::lock_guard lock(inside_mutex_);
            if (arrived_.empty()) {
                inside_ = false;
                return;
            }
            arrived_.swap(draining_);
        }
        for (const Arrival& a : draining_) dispatch(a.entry, a.ec);
        draining_.clear();
    }
}

void SocketDriver::leave_caller() {
    {
        std::lock_guard lock(inside_mutex_);
        if (arrived_.empty()) {
            inside_ = false;
            return;
        }
    }
    // Still inside: the worker takes over with what came.
    hand_over(false);
}

void SocketDriver::hand_over(bool wake) {
    if (io_strand_) {
        asio::post(io_strand_->get_inner_executor(), Handoff{shared_from_this(), wake});
    } else if (wake) {
        asio::post(strand_, [self = shared_from_this()] { self->arrive(Entry::WriterWoken); });
    } else {
        asio::post(strand_, [self = shared_from_this()] { self->leave(); });
    }
}

void SocketDriver::dispatch(Entry entry, tls::ErrorCode ec) {
    switch (entry) {
        case Entry::ReadWaited:
            if (callers_queuing_) {
                held_read_ = ec;
                return;
            }
            return read_waited(ec);
        case Entry::WriteWaited:
            return write_waited(ec);
        case Entry::TimerFired:
            return timer_fired(ec);
        case Entry::DeadlinesLowered:
            return deadlines_lowered();
        case Entry::WriterWoken:
            return writer_woken();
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

void SocketDriver::writer_woken() {
    if (stopped_) return;
    if (auto e = take_packet()) run(std::move(*e));
}

void SocketDriver::wake_writer() {
    if (async::in_caller_loop()) {
        // A request alone on the socket is written by its caller's thread when nobody is
        // inside, so the worker wakes for its answer only (when somebody is, the wake waits
        // for them). With other sends under way the worker, awake for their answers, writes.
        if (s_->sends_in_flight.load(std::memory_order_relaxed) > 1) return hand_over(true);
        if (!enter(Entry::WriterWoken, {})) return;
        dispatch(Entry::WriterWoken, {});
        leave_caller();
        return;
    }
    // On the socket's worker the writer writes at once, in place: queued, it would wait
    // behind a poll of the sockets that finds nothing. From another worker it is handed over.
    if (io_strand_) {
        if (!io_strand_->get_inner_executor().running_in_this_thread()) return hand_over(true);
        arrive(Entry::WriterWoken);
        return;
    }
    asio::prefer(strand_, asio::execution::blocking.possibly).execute([self = shared_from_this()] {
        self->arrive(Entry::WriterWoken);
    });
}

void SocketDriver::run(ExchangeEvent&& event) {
    try {
        ExchangeStep first = fsm_.next(std::move(event));
        Event next = perform(first);
        while (next) {
            ExchangeStep step = fsm_.next(std::move(*next));
            next = perform(step);
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

// The driver runs in the worker's own loop, where a throw would end the worker's thread:
// the socket ends instead, as a task that threw would have, and its callers hear at once.
void SocketDriver::fail(const std::exception_ptr& e) noexcept {
    try {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& err) {
            platform::log(LogLevel::err, "velmora_async::task", "Spawned task ended with an exception: {}", err.what());
        } catch (...) {
            platform::log(LogLevel::err, "velmora_async::task", "Spawned task ended with an exception: {}",
                          "unknown exception");
        }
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
    if (step.arm_timer) arm_timer(*step.arm_timer);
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
            auto waiter = s_->table.remove(action.unique_id);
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

SocketDriver::Event SocketDriver::read_from(tls::TlsStep step) {
    if (step.next == tls::TlsNext::Complete) {
        if (step.ec) return ReaderEvent{reader_event::ReadFailed{step.ec}};
        return ReaderEvent{reader_event::Buffered{stream_.buffered(), Clock::now()}};
    }
    if (io_strand_) {
        stream_.async_wait(step.next, ReadCompletion<IoExecutor>{{shared_from_this()}});
    } else {
        stream_.async_wait(step.next, ReadCompletion<asio::any_io_executor>{{shared_from_this()}});
    }
    return std::nullopt;
}

void SocketDriver::read_waited(tls::ErrorCode ec) {
    if (stopped_) return;
    if (ec) return run(ReaderEvent{reader_event::ReadFailed{ec}});
    if (auto e = read_from(stream_.fill())) run(std::move(*e));
}

SocketDriver::Event SocketDriver::take_packet() {
    WriteItem item;
    bool more = true;
    switch (s_->writes.take(item, true, &more)) {
        case WriteQueue::Taken::Item: {
            const bool others = s_->sends_in_flight.load(std::memory_order_relaxed) > 1;
            return WriterEvent{writer_event::Queued{std::move(item), others, more}};
        }
        case WriteQueue::Taken::Closed:
            return WriterEvent{writer_event::QueueClosed{}};
        case WriteQueue::Taken::Empty:
            break;  // the next push wakes the writer
    }
    return std::nullopt;
}

SocketDriver::Event SocketDriver::perform(WriterAction& action) {
    using Kind = WriterAction::Kind;
    write_lines(action.lines);
    switch (action.kind) {
        case Kind::WaitForPacket:
            return take_packet();
        case Kind::LetCallersQueue:
            callers_queuing_ = true;
            asio::post(strand_, [self = shared_from_this()] { self->arrive(Entry::CallersQueued); });
            return std::nullopt;
        case Kind::TakeQueued: {
            WriteItem item;
            bool more = true;
            if (s_->writes.take(item, false, &more) == WriteQueue::Taken::Item)
                return WriterEvent{writer_event::Queued{std::move(item), true, more}};
            return WriterEvent{writer_event::QueueEmpty{}};
        }
        case Kind::Write: {
            // Bytes the stream takes at once need no suspension; only what is left waits.
            write_data_ = action.bytes;
            tls::TlsStep step = stream_.write(action.bytes);
            write_taken_ = step.bytes;
            return write_from(step);
        }
        case Kind::Flush: {
            write_data_.reset();
            tls::TlsStep step = stream_.flush();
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

void SocketDriver::write_waited(tls::ErrorCode ec) {
    if (stopped_) return;
    if (ec) return run(write_done(ec).value());
    tls::TlsStep step = write_data_ ? stream_.write(write_data_->subspan(write_taken_)) : stream_.flush();
    write_taken_ += step.bytes;
    if (auto e = write_from(step)) run(std::move(*e));
}

SocketDriver::Event SocketDriver::write_done(tls::ErrorCode ec) {
    if (write_data_) return WriterEvent{writer_event::Written{ec, write_taken_, stream_.pending_write()}};
    return WriterEvent{writer_event::Flushed{ec}};
}

// Arming again cuts the earlier wait short; one that ended before counts only once its
// time has come.
void SocketDriver::arm_timer(Clock::time_point at) {
    timer_->expires_at(at);
    timer_->async_wait(Completion<Entry::TimerFired>{shared_from_this()});
}

void SocketDriver::timer_fired(tls::ErrorCode ec) {
    if (ec || stopped_ || timer_->expiry() > Clock::now()) return;
    run(exchange_event::TimerFired{Clock::now()});
}

void SocketDriver::deadlines_lowered() {
    if (!stopped_) run(exchange_event::DeadlinesArmed{s_->table.arm()});
}

// Every wait under way ends now, and with the last of them the driver and its stream.
void SocketDriver::stop() {
    if (stopped_) return;
    stopped_ = true;
    s_->table.set_wake({});
    // A wait's cancellation slot is cleared on the worker as the wait completes: only the
    // worker cuts them.
    if (async::in_caller_loop()) {
        asio::post(strand_, [self = shared_from_this()] { self->arrive(Entry::Stopped); });
        return;
    }
    cut_waits();
}

void SocketDriver::cut_waits() {
    read_cut_.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    stream_.tls().lowest_layer().cancel(ignored);
    timer_->cancel();
}

}  // namespace detail

namespace {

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

}  // namespace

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
    auto driver = std::make_shared<detail::SocketDriver>(state, std::move(stream));
    std::unique_ptr<Dispatcher> d(new Dispatcher(state, driver, executor));
    d->socket_task_ = async::spawn_with_log_context(executor, socket_task(std::move(driver)));
    platform::log(LogLevel::trace, kWriterTarget, "Successfully spawned writer task.");
    platform::log(LogLevel::trace, kUtilsTarget, "Created server dispatcher");
    return d;
}

Dispatcher::~Dispatcher() {
    state_->table.close_all_active_requests(DispatcherInternalError::disconnected("Reader was dropped."));
    socket_task_.cancel();
}

void Dispatcher::close_all_active_requests(const DispatcherInternalError& error) { state_->table.close_all_active_requests(error); }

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
    auto queued = queue_for_writer(std::move(*prepared), trace);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (*queued) driver_->wake_writer();
    return {};
}

namespace {

std::expected<HsmResponse, DispatcherError> request_failure(DispatcherInternalError e) {
    return std::unexpected(dispatcher_error_from_internal_error(std::move(e)));
}

}  // namespace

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

DispatchedCall Dispatcher::begin(HsmRequest&& request, std::chrono::nanoseconds limit) {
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
    auto queued = queue_for_writer(std::move(*prepared), trace);
    if (!queued) {
        call.fail(std::move(queued.error()));
        return call;
    }
    if (trace) platform::log(LogLevel::trace, kSendTarget, "Waiting for response for request with id: {}.", id);
    // A waiting writer writes the request at once, before this waits and after this send's
    // own lines, when this thread may enter the driver: the socket's worker, or a caller's
    // thread whose request is alone on the socket.
    if (*queued) driver_->wake_writer();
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
