#include "dispatcher/keep_alive_fsm.hpp"

#include "dispatcher/log_targets.hpp"

namespace velmora::dispatcher {

namespace {
using detail::kKeepAliveTarget;
using platform::LogLevel;
using KeepAliveKind = KeepAliveAction::Kind;
}  // namespace

KeepAliveAction KeepAliveFsm::next(KeepAliveEvent event) {
    if (ended_) return KeepAliveAction{};
    KeepAliveAction out = std::visit([this](const auto& e) { return on(e); }, event);
    out.lines = std::move(lines_);
    lines_.clear();
    return out;
}

void KeepAliveFsm::log(LogLevel level, LogText text) {
    lines_.push_back(LogLine{level, kKeepAliveTarget, std::move(text)});
}

KeepAliveAction KeepAliveFsm::on(const keep_alive_event::Started& e) {
    if (!e.connection_name) {
        log(LogLevel::err, "Exiting keep alive worker as connection to HSM was dropped.");
        ++failures_;
        return end(KeepAliveAction{.kind = KeepAliveKind::EndConnectionDropped});
    }
    name_ = *e.connection_name;
    return KeepAliveAction{.kind = KeepAliveKind::WaitForTick, .next_tick = e.now};  // the first tick fires at once
}

KeepAliveAction KeepAliveFsm::on(const keep_alive_event::TickFired& e) {
    if (!e.connection_present) {
        log(LogLevel::err, fmt::format("Failed to send keep-alive as sender is dropped for {}.", name_));
        ++failures_;
        return end(KeepAliveAction{.kind = KeepAliveKind::EndConnectionDropped});
    }
    const bool send_probe = !probe_in_flight_;
    if (send_probe) {
        probe_in_flight_ = true;
    } else {
        log(LogLevel::debug, fmt::format("Keep-alive still in flight for {}; tick skipped.", name_));
    }
    // Only the probes that ended before this tick are counted; one in flight does not
    // hold off giving up.
    if (failures_ >= settings_.max_attempts) {
        log(LogLevel::warn,
            fmt::format("CC000: Maximum keep-alive attempts have been reached for {}. Stopping keep-alive task.", name_));
        return end(KeepAliveAction{.kind = KeepAliveKind::GiveUp, .send_probe = send_probe});
    }
    // Fixed delay: one period after the tick actually fired.
    return KeepAliveAction{.kind = KeepAliveKind::WaitForTick, .send_probe = send_probe,
                           .next_tick = e.now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    settings_.period)};
}

KeepAliveAction KeepAliveFsm::on(const keep_alive_event::ProbeEnded& e) {
    probe_in_flight_ = false;
    using Outcome = keep_alive_event::ProbeEnded::Outcome;
    if (e.outcome == Outcome::Succeeded) {
        failures_ = 0;
    } else if (e.outcome == Outcome::Failed) {
        ++failures_;
    }
    return KeepAliveAction{};
}

KeepAliveAction KeepAliveFsm::end(KeepAliveAction action) {
    ended_ = true;
    return action;
}

}  // namespace velmora::dispatcher
