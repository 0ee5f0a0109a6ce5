#include "dispatcher/exchange_fsm.hpp"

#include <boost/asio/error.hpp>

namespace velmora::dispatcher {

ExchangeStep ExchangeFsm::next(ExchangeEvent&& event) {
    if (cancelled_) return {};
    return std::visit([this](auto& e) { return on(e); }, event);
}

ExchangeStep ExchangeFsm::on(ReaderEvent& e) {
    // Whatever ended the read ends its limit too; a read cut off for its limit comes back
    // as the time out, unless it ended otherwise first.
    if (reading_) {
        reading_ = false;
        if (cut_) {
            cut_ = false;
            const auto* failed = std::get_if<reader_event::ReadFailed>(&e);
            if (failed && failed->ec == boost::asio::error::operation_aborted) {
                return reader_step(reader_event::PayloadTimedOut{});
            }
        }
    }
    return reader_step(std::move(e));
}

ExchangeStep ExchangeFsm::reader_step(ReaderEvent&& event) {
    ExchangeStep step;
    reader_action_ = reader_.next(std::move(event));
    reading_ = reader_action_.kind == ReaderAction::Kind::Read;
    payload_deadline_ = reading_ ? reader_action_.payload_deadline : std::nullopt;
    step.reader = &reader_action_;
    rearm(step);
    return step;
}

ExchangeStep ExchangeFsm::on(WriterEvent& e) {
    ExchangeStep step;
    writer_action_ = writer_.next(std::move(e));
    step.writer = &writer_action_;
    return step;
}

ExchangeStep ExchangeFsm::on(exchange_event::TimerFired& e) {
    ExchangeStep step;
    step.now = e.now;
    timer_at_ = TimePoint::max();
    if (reading_ && !cut_ && payload_deadline_ && *payload_deadline_ <= e.now) {
        step.cut_read = true;
        cut_ = true;
    }
    if (table_at_ <= e.now) {
        step.expire_requests = true;
        table_at_ = TimePoint::max();  // until the table gives its next one
    }
    rearm(step);
    return step;
}

ExchangeStep ExchangeFsm::on(exchange_event::DeadlinesArmed& e) {
    ExchangeStep step;
    table_at_ = e.at;
    rearm(step);
    return step;
}

ExchangeStep ExchangeFsm::on(exchange_event::Cancelled&) {
    cancelled_ = true;
    ExchangeStep step;
    writer_action_ = writer_.next(writer_event::Cancelled{});
    step.writer = &writer_action_;
    return step;
}

// Only ever earlier: a timer armed for a limit that no longer counts goes off for nothing
// and is armed again then, which costs less than arming it at every packet.
void ExchangeFsm::rearm(ExchangeStep& step) {
    TimePoint wanted = table_at_;
    if (reading_ && !cut_ && payload_deadline_) wanted = std::min(wanted, *payload_deadline_);
    if (wanted < timer_at_) {
        timer_at_ = wanted;
        step.arm_timer = wanted;
    }
}

}  // namespace velmora::dispatcher
