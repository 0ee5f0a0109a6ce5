#include "connection/attempt_machine.hpp"

#include <utility>

#include "core/firmware_error.hpp"
#include "core/return_codes.hpp"

namespace velmora::connection {

namespace {

using platform::LogLevel;
using AttemptKind = AttemptAction::Kind;
using AttemptOutcome = AttemptAction::Outcome;

// Whether an answer's status says the HSM lacks the key. An unsuitable key (InvalidKey)
// is there, and so is a key the HSM refuses this user (RET_KEY_ACCESS_DENIED): neither
// counts.
bool status_says_key_absent(std::uint32_t status) {
    const auto mapped = core::map_firmware_error(status);
    if (mapped) return false;
    const auto kind = mapped.error().kind();
    if (kind != core::FirmwareErrorKind::InvalidObject && kind != core::FirmwareErrorKind::KeyNotFound) return false;
    return status != static_cast<std::uint32_t>(core::RetCode::RET_KEY_ACCESS_DENIED);
}

}  // namespace

std::string retry_wait_text(std::chrono::nanoseconds wait) {
    return fmt::format("{}ms", wait.count() / 1'000'000);
}

bool retry_permitted(config::RetryAction action, RequestSafety safety, bool handed_over) noexcept {
    switch (action) {
        case config::RetryAction::Throttled:
        case config::RetryAction::E2eServerError: return true;
        case config::RetryAction::ConnectionError: return !handed_over || safety == RequestSafety::Repeatable;
        case config::RetryAction::E2eResponseProcessing: return safety == RequestSafety::Repeatable;
    }
    return false;
}

// The gate inline at each line: most lines are off, and a call per look costs more than the look.
template <class... Args>
[[gnu::always_inline]] inline void AttemptMachine::log_to(std::string_view target, LogLevel level,
                                                          fmt::format_string<Args...> format, Args&&... args) {
    if (!platform::log_enabled(level)) return;
    lines_.push_back(dispatcher::LogLine{level, target, fmt::format(format, std::forward<Args>(args)...)});
}

template <class... Args>
[[gnu::always_inline]] inline void AttemptMachine::log(LogLevel level, fmt::format_string<Args...> format,
                                                       Args&&... args) {
    log_to(log_target_, level, format, std::forward<Args>(args)...);
}

std::string AttemptMachine::name() const { return name_ ? name_() : std::string(); }

AttemptAction AttemptMachine::start(std::function<std::string()> name) {
    name_ = std::move(name);
    AttemptAction out = policy_ == Policy::Session     ? choose(false)
                        : policy_ == Policy::Throttled ? request_step()
                                                       : AttemptAction{.kind = AttemptKind::Send, .attempt = attempt_};
    take_lines(out);
    return out;
}

AttemptAction AttemptMachine::next(AttemptEvent event) {
    if (finished_) {
        return AttemptAction{
            .kind = AttemptKind::Finish, .outcome = outcome_, .attempt = attempt_, .key_exhausted = key_exhausted_};
    }
    // The caller's policies keep their decisions together, below.
    AttemptAction out = policy_ == Policy::Attempts     ? next_attempt(event)
                        : policy_ == Policy::UsageLimit ? next_usage(event)
                                                        : std::visit([this](auto& e) { return on(e); }, event);
    take_lines(out);
    return out;
}

// Most events make no line: an empty list is left where it is.
void AttemptMachine::take_lines(AttemptAction& out) {
    if (lines_.empty()) return;
    out.lines = std::move(lines_);
    lines_.clear();
}

AttemptAction AttemptMachine::choose(bool keep_answer) {
    log(LogLevel::trace, "Getting a connection to the HSM (attempt {})", attempt_);
    return AttemptAction{.kind = AttemptKind::Choose, .keep_answer = keep_answer, .attempt = attempt_};
}

AttemptAction AttemptMachine::finish(AttemptOutcome outcome) {
    finished_ = true;
    outcome_ = outcome;
    return AttemptAction{
        .kind = AttemptKind::Finish, .outcome = outcome, .attempt = attempt_, .key_exhausted = key_exhausted_};
}

AttemptAction AttemptMachine::request_step() {
    return AttemptAction{.kind = prepares_ ? AttemptKind::Prepare : AttemptKind::Make, .attempt = attempt_};
}

AttemptAction AttemptMachine::on(attempt_event::Chosen& e) {
    name_.swap(e.name);  // the event, and an earlier name with it, ends with this call
    log(LogLevel::trace, "Generating a request packet to send over e2e");
    return request_step();
}

AttemptAction AttemptMachine::on(attempt_event::Prepared&) {
    return AttemptAction{.kind = AttemptKind::Make, .attempt = attempt_};
}

AttemptAction AttemptMachine::on(attempt_event::ChoiceFailed&) {
    // No holder left after a node lacked the key: that node's answer stands.
    return finish(kept_answer_ ? AttemptOutcome::KeptAnswer : AttemptOutcome::ChoiceFailed);
}

AttemptAction AttemptMachine::on(attempt_event::Made&) {
    if (policy_ == Policy::Throttled) return AttemptAction{.kind = AttemptKind::Send, .attempt = attempt_};
    if (platform::log_enabled(LogLevel::debug)) log(LogLevel::debug, "Sending request over e2e to connection: {}", name());
    return AttemptAction{.kind = AttemptKind::Send, .attempt = attempt_};
}

AttemptAction AttemptMachine::on(attempt_event::MakeFailed&) { return finish(AttemptOutcome::MakeFailed); }

AttemptAction AttemptMachine::on(attempt_event::Sent& e) {
    sent_ = std::move(e);
    if (policy_ == Policy::Throttled) {
        const bool first = attempt_ == 1 && !resent_;
        if (std::exchange(resent_, false)) {
            if (attempt_ == kLastAttempt) {
                log_to(kHsmConnectionImplLogTarget, LogLevel::warn,
                       "Max retry #{} reached. Will not retry further.", attempt_);
                return finish(AttemptOutcome::LastResult);
            }
            ++attempt_;
        }
        const bool ends_unsent = first && !sent_.handed_over && !retries_unsent_;
        if (!sent_.retries_configured || !sent_.retry_action || once_ || ends_unsent) {
            return finish(AttemptOutcome::LastResult);
        }
        return AttemptAction{.kind = AttemptKind::ComputeWait, .attempt = attempt_};
    }
    if (lacking_key_ != nullptr && sent_.status && status_says_key_absent(*sent_.status)) {
        return AttemptAction{.kind = AttemptKind::ReadNode, .attempt = attempt_};
    }
    return decide_retry();
}

AttemptAction AttemptMachine::on(attempt_event::NodeRead& e) {
    // The record said this node holds the key and the node says it does not: the node
    // leaves the record and the request goes to another holder. The HSM did nothing with a
    // key it lacks, so even a request that may not be repeated is safe to send again; each
    // such turn removes a node, so the turns end. It is no retry: no wait, no error metric,
    // no attempt counted.
    if (e.node && lacking_key_->drop(*e.node)) {
        if (platform::log_enabled(LogLevel::info)) {
            log(LogLevel::info, "Key {} is not on {}; node {} dropped from its available nodes", lacking_key_->key_handle(),
                name(), *e.node);
        }
        kept_answer_ = true;
        return choose(true);
    }
    return decide_retry();
}

AttemptAction AttemptMachine::decide_retry() {
    if (!sent_.retries_configured) {
        log(LogLevel::trace, "No retries configured");
        return finish(AttemptOutcome::LastResult);
    }
    log(LogLevel::trace, "Determining if response should be retried");
    if (!sent_.retry_action) return finish(AttemptOutcome::LastResult);
    if (!retry_permitted(*sent_.retry_action, safety_, sent_.handed_over)) {
        // Only connection failures are refused, so the outcome is an error here.
        log(LogLevel::debug, "Request will not be retried due to connection error: {}", sent_.error_text);
        return finish(AttemptOutcome::LastResult);
    }
    log(LogLevel::trace, "Calculating duration to wait before retry");
    return AttemptAction{.kind = AttemptKind::ComputeWait, .attempt = attempt_};
}

// The given connection's policy: the strategy's wait is asked of every verdict, but only
// a throttled answer waits and goes again, on the same connection, with no error metric.
AttemptAction AttemptMachine::decide_throttled() {
    if (*sent_.retry_action != config::RetryAction::Throttled) return finish(AttemptOutcome::LastResult);
    if (platform::log_enabled(LogLevel::warn)) {
        log_to(kHsmConnectionImplLogTarget, LogLevel::warn,
               "HL001: Throttling request and waiting {}ms for retry #{} on {}. For more information, refer to "
               "the Tarsel Velmora user guide\u2019s troubleshooting section on receiving messages indicating an "
               "HSM is throttled.",
               std::chrono::duration_cast<std::chrono::milliseconds>(wait_).count(), attempt_, name());
    }
    return AttemptAction{.kind = AttemptKind::Sleep, .attempt = attempt_, .wait = wait_};
}

AttemptAction AttemptMachine::on(attempt_event::WaitComputed& e) {
    if (!e.wait && policy_ == Policy::Throttled) {
        if (platform::log_enabled(LogLevel::warn)) {
            log_to(kHsmConnectionImplLogTarget, LogLevel::warn,
                   "Retries exhausted after {} attempt(s) due to {} on {}. Will not retry further.", attempt_,
                   config::retry_action_name(*sent_.retry_action), name());
        }
        return finish(AttemptOutcome::LastResult);
    }
    if (!e.wait) {
        if (platform::log_enabled(LogLevel::warn)) {
            log(LogLevel::warn, "Retries exhausted after {} attempt(s) due to {} on {}. Will not retry further.", attempt_,
                config::retry_action_name(*sent_.retry_action), name());
        }
        return finish(AttemptOutcome::LastResult);
    }
    wait_ = *e.wait;
    if (policy_ == Policy::Throttled) return decide_throttled();
    if (platform::log_enabled(LogLevel::trace)) log(LogLevel::trace, "Tracking an error metric on {}", name());
    return AttemptAction{.kind = AttemptKind::ChargeErrorMetric, .attempt = attempt_};
}

AttemptAction AttemptMachine::on(attempt_event::MetricCharged& e) {
    if (e.failure) log(LogLevel::debug, "Failed to fetch metrics with error: {}", *e.failure);
    if (platform::log_enabled(LogLevel::warn)) {
        const std::string address = name();
        const std::string wait = retry_wait_text(wait_);
        switch (*sent_.retry_action) {
            case config::RetryAction::Throttled:
                log(LogLevel::warn,
                    "Throttling request on {} and waiting {} for retry #{}. For more information, refer to the "
                    "Tarsel Velmora user guide's troubleshooting section on receiving messages indicating an HSM "
                    "is throttled.",
                    address, wait, attempt_);
                break;
            case config::RetryAction::ConnectionError:
                log(LogLevel::warn, "Request failed due to connection error on {} waiting {} for retry #{}", address,
                    wait, attempt_);
                break;
            case config::RetryAction::E2eResponseProcessing:
                log(LogLevel::warn, "Request failed due to E2E response processing error on {} waiting {} for retry #{}",
                    address, wait, attempt_);
                break;
            case config::RetryAction::E2eServerError:
                log(LogLevel::warn, "Request failed due to E2E server error on {} waiting {} for retry #{}", address, wait,
                    attempt_);
                break;
        }
    }
    return AttemptAction{.kind = AttemptKind::Sleep, .attempt = attempt_, .wait = wait_};
}

AttemptAction AttemptMachine::on(attempt_event::Slept&) {
    if (policy_ == Policy::Throttled) {
        resent_ = true;  // the same request, again
        return AttemptAction{.kind = AttemptKind::Send, .attempt = attempt_};
    }
    if (attempt_ == kLastAttempt) {
        log(LogLevel::warn, "Max retry #{} reached. Will not retry further.", attempt_);
        return finish(AttemptOutcome::LastResult);
    }
    ++attempt_;
    return choose(false);
}

// Events of the caller's policies below; the session's and the given connection's never
// take them.
AttemptAction AttemptMachine::on(attempt_event::Ran&) { return finish(AttemptOutcome::LastResult); }
AttemptAction AttemptMachine::on(attempt_event::UsageRefused&) { return finish(AttemptOutcome::LastResult); }

// A caller's whole attempts: one that failed with a verdict is run again after the
// strategy's wait, until the strategy stops or attempt 255 has failed.
AttemptAction AttemptMachine::next_attempt(AttemptEvent& event) {
    if (auto* ran = std::get_if<attempt_event::Ran>(&event)) {
        if (ran->succeeded || !ran->retry_action) return finish(AttemptOutcome::LastResult);
        sent_.retry_action = ran->retry_action;
        if (!ran->retries_configured) {
            log(LogLevel::trace, "No retries configured");
            return finish(AttemptOutcome::LastResult);
        }
        log(LogLevel::trace, "Calculating duration to wait before retry");
        return AttemptAction{.kind = AttemptKind::ComputeWait, .attempt = attempt_};
    }
    if (auto* computed = std::get_if<attempt_event::WaitComputed>(&event)) {
        if (!computed->wait) {
            if (platform::log_enabled(LogLevel::warn)) {
                log(LogLevel::warn, "Retries exhausted after {} attempt(s) due to Some({}). Will not retry further.",
                    attempt_, config::retry_action_name(*sent_.retry_action));
            }
            return finish(AttemptOutcome::LastResult);
        }
        if (attempt_ == kLastAttempt) {
            log(LogLevel::warn, "Max retry #{} reached. Will not retry further", attempt_);
            return finish(AttemptOutcome::LastResult);
        }
        if (platform::log_enabled(LogLevel::warn)) {
            log(LogLevel::warn, "Request failed due to {}. Waiting {}ms for retry",
                config::retry_action_name(*sent_.retry_action),
                std::chrono::duration_cast<std::chrono::milliseconds>(*computed->wait).count());
        }
        return AttemptAction{.kind = AttemptKind::Sleep, .attempt = attempt_, .wait = *computed->wait};
    }
    if (std::holds_alternative<attempt_event::Slept>(event)) {
        ++attempt_;
        return AttemptAction{.kind = AttemptKind::Send, .attempt = attempt_};
    }
    return finish(AttemptOutcome::LastResult);
}

// The usage-limit resends, counted from 0 in the lines: a refusal for too many records,
// with tracking on, has the key repaired and the request sent again after a pause; a
// failed repair or a send that could not go ends it (MakeFailed), and a refusal of the
// last send, once repaired and paused after, ends it with the key exhausted.
AttemptAction AttemptMachine::next_usage(AttemptEvent& event) {
    const unsigned count = attempt_ - 1U;
    if (auto* refused = std::get_if<attempt_event::UsageRefused>(&event)) {
        if (!usage_.tracking) return finish(AttemptOutcome::LastResult);
        if (!refused->in_answer) {
            log(LogLevel::trace, "Server responded with TooManyRecords. Retrying with counter at {}", count);
        } else if (usage_.encrypt) {
            log(LogLevel::trace, "Encrypt failed with TooManyRecords. Retry count {}", count);
        } else {
            log(LogLevel::trace, "Decrypt failed with TooManyRecords. Retry count {}", count);
        }
        return AttemptAction{.kind = AttemptKind::Prepare, .attempt = attempt_};
    }
    if (std::holds_alternative<attempt_event::Prepared>(event)) {
        log(LogLevel::warn, "Key with hsm handle {} reached its usage limit; reset {} of {}", usage_.key_handle, attempt_,
            usage_.sends);
        return AttemptAction{.kind = AttemptKind::Sleep, .attempt = attempt_, .wait = usage_.pause};
    }
    if (std::holds_alternative<attempt_event::Slept>(event)) {
        if (attempt_ < usage_.sends) {
            ++attempt_;
            return AttemptAction{.kind = AttemptKind::Send, .attempt = attempt_};
        }
        if (usage_.encrypt) {
            log(LogLevel::err, "Encryption failed with TooManyRecords for key with hsm handle: {}.", usage_.key_handle);
        } else {
            log(LogLevel::err, "Decryption failed with TooManyRecords for key with hsm handle: {}.", usage_.key_handle);
        }
        key_exhausted_ = true;
        return finish(AttemptOutcome::LastResult);
    }
    if (std::holds_alternative<attempt_event::MakeFailed>(event)) return finish(AttemptOutcome::MakeFailed);
    return finish(AttemptOutcome::LastResult);  // Sent: the send's own result stands
}

}  // namespace velmora::connection
