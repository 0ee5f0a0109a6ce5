#pragma once
// The decisions of an HSM request's attempts, without I/O: which step comes next
// (choose a connection, run the command's step before its request, make the request, send
// it, read the node of a connection whose HSM lacks the key, ask the strategy for the wait,
// charge an error metric, sleep) and how the request ends. The caller performs each action
// and feeds what came of it back; the lines of an action are written before it, and only
// lines of an enabled level are made. Four policies: a session's, which chooses a
// connection for every attempt; one given connection's, whose request is made once and sent
// again only while the HSM answers that it is throttled; a caller's whole attempts, each a
// step of the caller's own, run again while their verdict and the strategy allow; and the
// resends of one request on one connection while the HSM refuses its key for too many
// records, with a repair of the key and a pause before each. The session's request driver
// and the connection's own throttled sends perform the first two, the Triple-DES cipher the
// other two.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/retry_decision.hpp"
#include "connection/lifecycle_fsm.hpp"
#include "dispatcher/log_line.hpp"

namespace velmora::connection {

// Repeatable: reads, signatures, verifications, decryptions, random. NotRepeatable:
// creating, deleting, importing, setting attributes, user management.
enum class RequestSafety : std::uint8_t { Repeatable, NotRepeatable };

// The record of the nodes holding a one-key request's key, kept above this layer: a node
// whose HSM answers that it lacks the key leaves it.
class KeyHolders {
public:
    // Whether `node` was among the holders; it is not any more.
    [[nodiscard]] virtual bool drop(std::uint32_t node) = 0;
    [[nodiscard]] virtual std::uint64_t key_handle() const = 0;

protected:
    ~KeyHolders() = default;
};

// "999ms": whole milliseconds of the wait.
[[nodiscard]] std::string retry_wait_text(std::chrono::nanoseconds wait);

// Whether an attempt that the retry decision would repeat may be sent again: throttling and
// server-side channel failures always; a connection failure before the hand-over always;
// otherwise only a repeatable request.
[[nodiscard]] bool retry_permitted(config::RetryAction action, RequestSafety safety, bool handed_over) noexcept;

namespace attempt_event {

// `name` gives the connection's display form, asked only for a line that shows it.
struct Chosen {
    std::function<std::string()> name;
};
struct ChoiceFailed {};
struct Prepared {};
struct Made {};
struct MakeFailed {};
// What one send came to. `status`: the answer's status, nothing for a connection error;
// `retry_action`: the retry decision on the outcome; `error_text`: the connection error's
// display form (empty for an answer); `retries_configured`: the session has a strategy.
struct Sent {
    std::optional<std::uint32_t> status;
    std::optional<config::RetryAction> retry_action;
    bool handed_over = true;
    bool retries_configured = true;
    std::string error_text{};
};
// The node the connection reports, nothing when it does not know it.
struct NodeRead {
    std::optional<std::uint32_t> node;
};
// The strategy's wait before the next attempt; nothing: no further attempt.
struct WaitComputed {
    std::optional<std::chrono::nanoseconds> wait;
};
// `failure`: why the connection's metrics could not be had, when they could not.
struct MetricCharged {
    std::optional<std::string> failure;
};
struct Slept {};
// What a caller's whole attempt came to. `succeeded`: it gave its result; `retry_action`:
// its verdict, nothing when it is not to be run again; `retries_configured`: the session
// has a strategy.
struct Ran {
    bool succeeded = false;
    std::optional<config::RetryAction> retry_action{};
    bool retries_configured = true;
};
// The HSM refused the key for having been used for too many records: in the answer's
// status (`in_answer`), or as the connection's error from the server.
struct UsageRefused {
    bool in_answer = false;
};

}  // namespace attempt_event

using AttemptEvent =
    std::variant<attempt_event::Chosen, attempt_event::ChoiceFailed, attempt_event::Prepared, attempt_event::Made,
                 attempt_event::MakeFailed,
                 attempt_event::Sent, attempt_event::NodeRead, attempt_event::WaitComputed,
                 attempt_event::MetricCharged, attempt_event::Slept, attempt_event::Ran,
                 attempt_event::UsageRefused>;

struct AttemptAction {
    enum class Kind : std::uint8_t {
        Choose,             // choose a connection for the target (Chosen or ChoiceFailed); when
                            // `keep_answer`, first keep the last answer and its connection as the
                            // answer of a node that lacks the key
        Prepare,            // the caller's step before a request: a command's own, or the
                            // repair of a key refused for its usage (Prepared or MakeFailed)
        Make,               // make the request for the chosen connection (Made or MakeFailed)
        Send,               // send it, plain or for a secret answer (Sent)
        ReadNode,           // read the chosen connection's node (NodeRead)
        ComputeWait,        // ask the session's strategy for the wait before retry `attempt` (WaitComputed)
        ChargeErrorMetric,  // add an error metric to the chosen connection (MetricCharged)
        Sleep,              // wait `wait` (Slept)
        Finish,             // the request ends with `outcome`
    };
    // A caller's whole attempts: Send runs one attempt (Ran), then ComputeWait, Sleep and
    // Finish as above. The usage-limit resends: Send sends the request (Sent, UsageRefused,
    // or MakeFailed when it could not go), Prepare repairs the key (Prepared or
    // MakeFailed), Sleep pauses before the next send, and Finish ends it.
    enum class Outcome : std::uint8_t {
        LastResult,    // the last send's answer or connection error, with its connection
        KeptAnswer,    // the kept answer of a node that lacks the key
        ChoiceFailed,  // the choice's error
        MakeFailed,    // the error a step of the caller's kept (its maker, its step before a
                       // request, or a send that could not go)
    };

    Kind kind = Kind::Choose;
    bool keep_answer = false;
    Outcome outcome = Outcome::LastResult;
    std::uint8_t attempt = 1;
    std::chrono::nanoseconds wait{};
    std::vector<dispatcher::LogLine> lines{};  // to write before the action, in order
    // Finish of the usage-limit resends: the key was still refused after the last one; the
    // request ends with the key exhausted rather than the last send's result.
    bool key_exhausted = false;
};

// The resends of one request on one connection while its key is refused for too many
// records. `tracking`: key-usage tracking is on (else a refusal ends the request like any
// failure); `encrypt`: the lines name an encryption, else a decryption; `sends`: at most
// this many sends; `pause`: the wait after each repair.
struct UsageLimit {
    std::string_view log_target;
    bool tracking = false;
    bool encrypt = true;
    std::uint64_t key_handle = 0;
    std::uint8_t sends = 1;
    std::chrono::nanoseconds pause{};
};

class AttemptMachine {
public:
    static constexpr std::uint8_t kLastAttempt = 255;

    // A session's request. `lacking_key`: the holders of a one-key request's persistent key;
    // null for other targets. `prepares`: the command has a step before its request.
    // `log_target`: the session's, for its lines.
    [[nodiscard]] static AttemptMachine for_session(RequestSafety safety, KeyHolders* lacking_key, bool prepares,
                                                    std::string_view log_target) noexcept {
        return AttemptMachine(safety, lacking_key, prepares, Policy::Session, log_target);
    }
    // A request on one given connection; its lines go to the connection's target. `once`:
    // it goes once (a plain channel's); `retries_unsent`: a first send that found nothing
    // connected may go again, where otherwise it ends the request.
    [[nodiscard]] static AttemptMachine on_connection(bool prepares = false, bool once = false,
                                                      bool retries_unsent = false) noexcept {
        AttemptMachine machine(RequestSafety::Repeatable, nullptr, prepares, Policy::Throttled,
                               kHsmConnectionImplLogTarget);
        machine.once_ = once;
        machine.retries_unsent_ = retries_unsent;
        return machine;
    }

    // A caller's whole attempts, each choosing its connection afresh; its lines go to
    // `log_target`. The cap is checked once the wait is known, before sleeping: attempt
    // 255's failure is returned at once.
    [[nodiscard]] static AttemptMachine for_attempts(std::string_view log_target) noexcept {
        return AttemptMachine(RequestSafety::Repeatable, nullptr, false, Policy::Attempts, log_target);
    }
    // A request made already, sent on one connection while `limit` allows.
    [[nodiscard]] static AttemptMachine on_usage_limit(const UsageLimit& limit) noexcept {
        AttemptMachine machine(RequestSafety::Repeatable, nullptr, false, Policy::UsageLimit, limit.log_target);
        machine.usage_ = limit;
        return machine;
    }

    // The first action: choose a connection for attempt 1, or, on the given connection that
    // `name` shows, prepare or make the request; a caller's attempts and the usage-limit
    // resends begin with Send.
    [[nodiscard]] AttemptAction start(std::function<std::string()> name = {});
    // Takes the outcome of the last action; after Finish every event gives the same Finish.
    [[nodiscard]] AttemptAction next(AttemptEvent event);

    [[nodiscard]] std::uint8_t attempt() const noexcept { return attempt_; }
    [[nodiscard]] bool finished() const noexcept { return finished_; }

private:
    enum class Policy : std::uint8_t { Session, Throttled, Attempts, UsageLimit };

    AttemptMachine(RequestSafety safety, KeyHolders* lacking_key, bool prepares, Policy policy,
                   std::string_view log_target) noexcept
        : safety_(safety), lacking_key_(lacking_key), prepares_(prepares), policy_(policy), log_target_(log_target) {}

    AttemptAction on(attempt_event::Chosen& e);
    AttemptAction on(attempt_event::ChoiceFailed& e);
    AttemptAction on(attempt_event::Prepared& e);
    AttemptAction on(attempt_event::Made& e);
    AttemptAction on(attempt_event::MakeFailed& e);
    AttemptAction on(attempt_event::Sent& e);
    AttemptAction on(attempt_event::NodeRead& e);
    AttemptAction on(attempt_event::WaitComputed& e);
    AttemptAction on(attempt_event::MetricCharged& e);
    AttemptAction on(attempt_event::Slept& e);
    AttemptAction on(attempt_event::Ran& e);
    AttemptAction on(attempt_event::UsageRefused& e);
    AttemptAction next_attempt(AttemptEvent& event);
    AttemptAction next_usage(AttemptEvent& event);

    AttemptAction choose(bool keep_answer);
    AttemptAction request_step();
    AttemptAction decide_retry();
    AttemptAction decide_throttled();
    AttemptAction finish(AttemptAction::Outcome outcome);
    void take_lines(AttemptAction& out);
    [[nodiscard]] std::string name() const;
    template <class... Args>
    void log(platform::LogLevel level, fmt::format_string<Args...> format, Args&&... args);
    template <class... Args>
    void log_to(std::string_view target, platform::LogLevel level, fmt::format_string<Args...> format,
                Args&&... args);

    RequestSafety safety_;
    KeyHolders* lacking_key_;
    bool prepares_;
    Policy policy_;
    std::string_view log_target_;
    bool resent_ = false;  // a throttled request went again
    bool once_ = false;
    bool retries_unsent_ = false;
    std::uint8_t attempt_ = 1;
    bool kept_answer_ = false;
    bool finished_ = false;
    AttemptAction::Outcome outcome_ = AttemptAction::Outcome::LastResult;
    std::function<std::string()> name_;
    attempt_event::Sent sent_{};
    std::chrono::nanoseconds wait_{};
    std::vector<dispatcher::LogLine> lines_;  // of the event being handled
    UsageLimit usage_{};
    bool key_exhausted_ = false;
};

}  // namespace velmora::connection
