#pragma once
// The decisions of one socket's exchange, without I/O: its reader's (ReaderFsm), its
// writer's (WriterFsm) and its time limits' together. The reader and the writer go on
// side by side; one timer serves both limits, the time a payload may take after its
// header and the deadlines of the requests waiting in the pending table. The socket's
// driver feeds every event in and performs the steps that come out.
//
//   ExchangeFsm fsm(limit);
//   for (auto step = fsm.next(ExchangeFsm::start_reading(now)); ...; step = fsm.next(event)) ...
//
// Time is a value: the driver says when the timer went off, and the machine says when it
// must go off next.

#include <chrono>
#include <optional>
#include <variant>

#include "dispatcher/reader_fsm.hpp"
#include "dispatcher/writer_fsm.hpp"

namespace velmora::dispatcher {

namespace exchange_event {

using TimePoint = std::chrono::steady_clock::time_point;

// The timer went off at `now`.
struct TimerFired {
    TimePoint now;
};
// The earliest deadline of the pending table is now `at` (TimePoint::max(): none).
struct DeadlinesArmed {
    TimePoint at;
};
// The socket task is being cancelled: the dispatcher was dropped.
struct Cancelled {};

}  // namespace exchange_event

using ExchangeEvent = std::variant<ReaderEvent, WriterEvent, exchange_event::TimerFired, exchange_event::DeadlinesArmed,
                                   exchange_event::Cancelled>;

// What to do after one event: at most one action of the part the event was for, and what
// the time limits ask: end the read, arm the timer, fail the expired requests (never with
// an action). The actions are the machine's own, kept until that part's next event.
struct ExchangeStep {
    // The payload's limit passed while a read waits: end that wait; its failure comes back
    // as ReadFailed and counts as the payload's time out.
    bool cut_read = false;
    // Fail the requests whose deadline is not after `now` with a time out, then give the
    // table's next deadline (DeadlinesArmed).
    bool expire_requests = false;
    exchange_event::TimePoint now{};
    ReaderAction* reader = nullptr;
    WriterAction* writer = nullptr;
    // Arm the timer for this, in place of what it was armed for.
    std::optional<exchange_event::TimePoint> arm_timer;
};

class ExchangeFsm {
public:
    using TimePoint = exchange_event::TimePoint;

    explicit ExchangeFsm(std::chrono::nanoseconds payload_read_limit) : reader_(payload_read_limit) {}

    // The first events: the reader looks at what the stream holds, the writer waits for a
    // packet.
    [[nodiscard]] static ExchangeEvent start_reading(std::span<const std::uint8_t> buffered, TimePoint now) {
        return ReaderEvent{reader_event::Buffered{buffered, now}};
    }
    [[nodiscard]] static WriterAction start_writing() { return WriterFsm::start(); }

    [[nodiscard]] ExchangeStep next(ExchangeEvent&& event);

    [[nodiscard]] bool reader_closed() const noexcept { return reader_.closed(); }
    [[nodiscard]] bool writer_exited() const noexcept { return writer_.exited(); }
    [[nodiscard]] bool cancelled() const noexcept { return cancelled_; }
    // What the timer is armed for now (TimePoint::max(): nothing).
    [[nodiscard]] TimePoint timer() const noexcept { return timer_at_; }

private:
    ExchangeStep on(ReaderEvent& e);
    ExchangeStep on(WriterEvent& e);
    ExchangeStep on(exchange_event::TimerFired& e);
    ExchangeStep on(exchange_event::DeadlinesArmed& e);
    ExchangeStep on(exchange_event::Cancelled& e);

    ExchangeStep reader_step(ReaderEvent&& event);
    // Arms the timer for the earlier of the two limits when that is not what it is armed for.
    void rearm(ExchangeStep& step);

    ReaderFsm reader_;
    WriterFsm writer_;
    ReaderAction reader_action_;
    WriterAction writer_action_;
    // The reader waits for more bytes, within this limit when set.
    bool reading_ = false;
    std::optional<TimePoint> payload_deadline_;
    // The read was asked to end because its payload's limit passed.
    bool cut_ = false;
    TimePoint table_at_ = TimePoint::max();
    TimePoint timer_at_ = TimePoint::max();
    bool cancelled_ = false;
};

}  // namespace velmora::dispatcher
