/*
 * Sends requests to an HSM, once or in a loop with retries. AttemptMachine decides what comes
 * next; run_request_loop carries out the action, does the waiting and sending, and returns the
 * result as an event. send_attempt makes one send: it takes the current connected record and picks
 * a function from a table by channel and secrecy. The public senders go through send_on, which
 * runs the loop on a given connection, or through send_once, which makes a single attempt. The
 * templates serve two answer types, plain and secret.
 */
#include "connection/request_loop.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "e2e/e2e_errors.hpp"
#include "e2e/e2e_send.hpp"

namespace velmora::connection {

namespace asio = boost::asio;
using marshaling::HsmRequest;
using marshaling::HsmResponse;
using marshaling::SecretHsmResponse;
using ConnectedRecord = std::shared_ptr<const ConnectedHsm>;
using Limit = std::chrono::nanoseconds;
template <class Response>
using LoopResult = std::expected<Response, core::HsmConnectionError>;
// The result plus whether the request was handed over, which the machine needs to judge a retry.
template <class Response>
using LoopSent = SendOutcomeOf<LoopResult<Response>>;

namespace {

// The request of one send: moved out, or copied when it stays for another attempt.
HsmRequest take(AttemptRequest& request, bool keep) {
    // std::get throws if the variant holds a secret request, so this is for routes without
    // Secrecy::Request.
    auto& plain = std::get<HsmRequest>(request);
    if (keep) return plain;
    return std::move(plain);
}

// The cells: plain calls on the connected record the send took, so that the loop awaits the
// connection's send itself, in its own frame. A secret request is laid out anew in secret
// memory for every attempt, from the loop's copy.
template <class Response>
using Cell = asio::awaitable<LoopResult<Response>> (*)(ConnectedRecord, AttemptRequest&, bool keep, Limit);
// Not a coroutine: it returns the awaitable that Send makes, which is why the loop needs no extra
// frame here.
template <auto Send>
auto e2e_cell(ConnectedRecord d, AttemptRequest& r, bool keep, Limit limit) {
    return Send(ConnectedHsm::e2e_servers(d), take(r, keep), limit);
}
// The keep flag has no name because it is not needed: the secret request is passed as an lvalue
// and stays in the variant for a further attempt.
template <auto Send>
auto secret_request_cell(ConnectedRecord d, AttemptRequest& r, bool, Limit limit) {
    return Send(ConnectedHsm::e2e_servers(d), std::get<marshaling::SecretHsmRequest>(r), limit);
}
// Passes on the record's share itself, since send_plain keeps it until the answer is there.
template <CommandChannel Channel>
auto plain_cell(ConnectedRecord d, AttemptRequest& r, bool keep, Limit limit) {
    return send_plain(std::move(d), Channel, take(r, keep), limit);
}

// By channel, then by what is secret.
constexpr Cell<HsmResponse> kSends[4][3] = {
    {e2e_cell<e2e::send_management_e2e_request>, secret_request_cell<e2e::send_management_e2e_secret_request>, nullptr},
    {e2e_cell<e2e::send_crypto_e2e_request>, secret_request_cell<e2e::send_crypto_e2e_secret_request>, nullptr},
    {plain_cell<CommandChannel::PlainManagement>, nullptr, nullptr},
    {plain_cell<CommandChannel::PlainCryptographic>, nullptr, nullptr},
};
// Secret answers exist only in the Answer column of the two end-to-end channels. Cryptographic
// with Answer is [1][2], the crypto send with secret response. A route must not lead to an empty
// cell, since calling a null pointer is undefined.
constexpr Cell<SecretHsmResponse> kSecretAnswerSends[4][3] = {
    {nullptr, nullptr, e2e_cell<e2e::send_management_e2e_request_with_secret_response>},
    {nullptr, nullptr, e2e_cell<e2e::send_crypto_e2e_request_with_secret_response>},
    {},
    {},
};

// No connected record to send on: nothing left for the HSM. Rare, so its frame costs
// nothing that matters.
template <class Response>
asio::awaitable<LoopResult<Response>> not_handed_over(core::HsmConnectionError error, bool& handed_over) {
    // Written when the awaitable is awaited, not when it is made, so the caller's flag must live
    // until then.
    handed_over = false;
    co_return std::unexpected(std::move(error));
}

// Whether a script gives its own send for the answer form; that send runs in a frame of its own.
template <class Response>
bool own_send(const DriverIo& io) {
    // False without a script, and also for a script that lacks the send for this answer form; the
    // request then goes through the tables.
    if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
        return io.script && io.script->send_secret;
    } else {
        return io.script && io.script->send;
    }
}
template <class Response>
asio::awaitable<LoopResult<Response>> through_io(const DriverIo& io, HsmConnection& connection, HsmRequest request,
                                                 bool& handed_over) {
    LoopSent<Response> sent;
    if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
        sent = co_await io.script->send_secret(connection, std::move(request));
    } else {
        sent = co_await io.script->send(connection, std::move(request));
    }
    // The script decides whether its request counts as handed over. The pointer to the script is
    // not tested here, so own_send must have been true.
    handed_over = sent.handed_over;
    co_return std::move(sent.result);
}

// What the machine learns of a send, made in the event's place: the machine takes the event
// by value, and a Sent made apart would be moved into it.
template <class Response>
AttemptEvent sent_event(const LoopSent<Response>& sent, bool retries_configured) {
    // The result is only read here. It stays with the loop, which may still return it or keep it.
    AttemptEvent event(std::in_place_type<attempt_event::Sent>, std::nullopt, get_retry_action(sent.result),
                       sent.handed_over, retries_configured);
    auto& out = std::get<attempt_event::Sent>(event);
    if (sent.result) {
        out.status = sent.result->header.status;
    } else {
        out.error_text = sent.result.error().display();
    }
    return event;
}

// The error metric of an attempt that is retried.
AttemptEvent charge_error_metric(const HsmConnection& connection) {
    // Empty means the metric was counted. Missing metrics do not end the loop here: their error
    // text travels in the event.
    std::optional<std::string> failure;
    if (auto metrics = connection.get_connection_metrics()) {
        (*metrics)->add_error_metric();
    } else {
        failure = metrics.error().debug();
    }
    return attempt_event::MetricCharged{std::move(failure)};
}

// A given connection's request, made already; a secret payload is the request's own.
template <class Response>
asio::awaitable<LoopResult<Response>> send_on(HsmConnection& connection, CommandChannel channel, AttemptRequest request) {
    // Read before the request is moved away. It selects the column of the send table, so it must
    // match what the variant holds.
    const bool secret = std::holds_alternative<marshaling::SecretHsmRequest>(request);
    const SendRoute route{channel, secret ? Secrecy::Request : Secrecy::None};
    // The steps point at this frame's request, which stays alive because the loop is awaited
    // below.
    const RequestSteps steps{.caller = &request,
                             .make = [](void* made, HsmConnection&, AttemptRequest& out) {
                                 // This moves the request out, so it can give it only once.
                                 // Retries rely on the loop keeping its own copy, which it does
                                 // for a given connection.
                                 out = std::move(*static_cast<AttemptRequest*>(made));
                             },
                             .route = route};
    auto outcome = co_await run_request_loop<Response>(given_connection_machine(false, route, default_driver_io()),
                                                       {.given = &connection}, connection.retry_strategy(), steps,
                                                       default_driver_io());
    // Anything but an answer must be a connection error here, or std::get throws. A given
    // connection involves no choice, and make succeeds as long as the caller's request is not
    // empty.
    if (auto* answered = std::get_if<AnsweredBy<Response>>(&outcome)) co_return std::move(answered->response);
    co_return std::unexpected(std::get<core::HsmConnectionError>(std::move(outcome)));
}

template <class Response>
asio::awaitable<LoopResult<Response>> send_once(HsmConnection& connection, SendRoute route, AttemptRequest request,
                                                const DriverIo& io = default_driver_io()) {
    // A coroutine, so that the request and this flag live in its frame while the attempt refers to
    // them. The flag is dropped, as nothing is retried.
    bool handed_over = true;
    co_return co_await send_attempt<Response>(route, io, connection, request, false, handed_over);
}

}  // namespace

// Not a coroutine: the record is looked up and the cell called when this is called, not when the
// result is awaited. The references must nevertheless outlive the await.
template <class Response>
asio::awaitable<LoopResult<Response>> send_attempt(SendRoute route, const DriverIo& io, HsmConnection& connection,
                                                   AttemptRequest& request, bool keep, bool& handed_over) {
    // A script's send replaces only the cryptographic channel, and not for secret requests. A
    // management request goes through the tables even with a script.
    if (own_send<Response>(io) && route.channel == CommandChannel::Cryptographic && route.secrecy != Secrecy::Request) {
        return through_io<Response>(io, connection, take(request, keep), handed_over);
    }
    // Looked up anew for each attempt, so a retry after a reconnect uses the new record rather
    // than the old one.
    BringUpResult connected = connection.get_server_connection();
    if (!connected) return not_handed_over<Response>(std::move(connected.error()), handed_over);
    // The answer type fixes the table at compile time; returning a reference avoids copying it.
    const auto& cells = [] -> const Cell<Response>(&)[4][3] {
        if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
            return kSecretAnswerSends;
        } else {
            return kSends;
        }
    }();
    // For example, PlainCryptographic without secrecy is [3][0], which ends in send_plain. A limit
    // in the io wins over the connection's own.
    return cells[static_cast<std::size_t>(route.channel)][static_cast<std::size_t>(route.secrecy)](
        std::move(*connected), request, keep, io.time_limit.value_or(connection.request_time_limit()));
}

// One object for the whole program run, so coroutines may hold a reference to it for as long as
// they like. It has no script and no time limit.
const DriverIo& default_driver_io() {
    static const DriverIo io{};
    return io;
}

AttemptMachine given_connection_machine(bool prepares, SendRoute route, const DriverIo& io) {
    const bool plain = route.channel == CommandChannel::PlainManagement || route.channel == CommandChannel::PlainCryptographic;
    // True for a secret answer on any channel, or for a cryptographic request without secrecy
    // whose script brings its own send. With the default io that second case is false.
    const bool retries_unsent = route.secrecy == Secrecy::Answer ||
                                (route.secrecy == Secrecy::None && route.channel == CommandChannel::Cryptographic &&
                                 own_send<HsmResponse>(io));
    return AttemptMachine::on_connection(prepares, plain, retries_unsent);
}

template <class Response>
asio::awaitable<LoopOutcome<Response>> run_request_loop(AttemptMachine machine, LoopTarget target,
                                                        const dispatcher::RetryStrategy* strategy,
                                                        const RequestSteps& steps, const DriverIo& io) {
    // Either a given connection or a chooser must be set, since Choose dereferences the chooser
    // without a test. The steps and the io are held by reference and must outlive the loop.
    HsmConnection* const given = target.given;
    using Kind = AttemptAction::Kind;
    using Outcome = AttemptAction::Outcome;
    // Keeps the connection chosen by the loop alive while the raw pointer below refers to it. For
    // a given connection it stays empty, so the caller must own that one.
    std::shared_ptr<HsmConnection> chosen;
    HsmConnection* connection = given;
    AttemptRequest request;
    std::optional<LoopSent<Response>> sent;
    // The answer of a node that lacked the key, kept apart while the other holders are
    // tried: rare.
    std::unique_ptr<AnsweredBy<Response>> lacking_answer;
    bool first_choice = true;
    // The name is passed as a function, which leaves it to the machine whether the text is made at
    // all.
    AttemptAction action = given ? machine.start([given] { return given->display(); }) : machine.start();
    for (;;) {
        // Written before the action is carried out, so the lines of a step precede its effects.
        dispatcher::write_lines(action.lines);
        switch (action.kind) {
            case Kind::Choose:
                // Must happen before the next choice overwrites the connection that belongs to the
                // answer. It needs a last send that was answered. There is one slot, so a later
                // kept answer replaces the earlier one.
                if (action.keep_answer) {
                    lacking_answer = std::make_unique<AnsweredBy<Response>>(
                        AnsweredBy<Response>{std::move(*sent->result), std::move(chosen)});
                }
                // True for the first choice and false for those after it.
                chosen = co_await target.chooser->choose(std::exchange(first_choice, false));
                connection = chosen.get();
                // No connection is an event like any other: the machine decides how the loop ends,
                // and an answer kept earlier is still there to return.
                if (connection == nullptr) {
                    action = machine.next(attempt_event::ChoiceFailed{});
                } else {
                    action = machine.next(attempt_event::Chosen{[connection] { return connection->display(); }});
                }
                break;
            case Kind::Prepare:
                // Called only when the machine asks for it. send_on supplies no prepare step and
                // therefore tells its machine that it does not prepare.
                if (co_await steps.prepare(steps.caller, *connection)) {
                    action = machine.next(attempt_event::Prepared{});
                } else {
                    action = machine.next(attempt_event::MakeFailed{});
                }
                break;
            case Kind::Make:
                // An earlier attempt's outcome is done with: it was kept, or a new send replaces it.
                sent.reset();
                // Emptied first, because make reports failure by leaving the request empty. A
                // leftover from an earlier attempt would pass for a new request.
                request.emplace<std::monostate>();
                steps.make(steps.caller, *connection, request);
                if (!std::holds_alternative<std::monostate>(request)) {
                    action = machine.next(attempt_event::Made{});
                } else {
                    action = machine.next(attempt_event::MakeFailed{});
                }
                break;
            case Kind::Send: {
                sent.reset();
                // Starts as true, and the table's sends do not touch it, so a timeout counts as
                // handed over: the HSM may have acted on the request. For a given connection the
                // request is copied and stays for a retry; for a chosen one a plain request is
                // moved out and must be made again.
                bool handed_over = true;
                // Named: GCC 12 destroys a co_await result inside a braced initialiser twice.
                LoopResult<Response> result =
                    co_await send_attempt<Response>(steps.route, io, *connection, request, given != nullptr, handed_over);
                sent.emplace(std::move(result), handed_over);
                // Without a strategy the machine learns that no retries are configured.
                // ComputeWait relies on this, since it dereferences the strategy untested.
                action = machine.next(sent_event(*sent, strategy != nullptr));
                break;
            }
            case Kind::ReadNode:
                // The node of a connection whose HSM answered that it lacks the key.
                action = machine.next(attempt_event::NodeRead{connection->read_node_id()});
                break;
            case Kind::ComputeWait:
                action = machine.next(attempt_event::WaitComputed{strategy->retry_wait_for_attempt(action.attempt)});
                break;
            case Kind::ChargeErrorMetric: action = machine.next(charge_error_metric(*connection)); break;
            case Kind::Sleep:
                // Goes through the io, so a script can supply the wait itself.
                co_await retry_sleep(io, action.wait);
                action = machine.next(attempt_event::Slept{});
                break;
            case Kind::Finish:
                switch (action.outcome) {
                    case Outcome::LastResult:
                        // Made in the outcome's place: a temporary answer would be moved once more.
                        if (sent->result) {
                            // The connection is empty when the caller gave one, since the loop
                            // then chose none.
                            co_return LoopOutcome<Response>(std::in_place_type<AnsweredBy<Response>>,
                                                            std::move(*sent->result), std::move(chosen));
                        }
                        co_return std::move(sent->result.error());
                    // Valid only after a Choose action that kept an answer; without one the
                    // pointer is null.
                    case Outcome::KeptAnswer: co_return std::move(*lacking_answer);
                    case Outcome::ChoiceFailed: co_return ChoiceFailed{};
                    case Outcome::MakeFailed: co_return MakeFailed{};
                }
                // The four cases above all return, so only some other outcome value would get
                // here.
                co_return MakeFailed{};
        }
    }
}

// The template bodies are in this source file, so other files can link only against the forms
// instantiated here. A further answer type would need its own lines.
template asio::awaitable<LoopOutcome<HsmResponse>> run_request_loop<HsmResponse>(AttemptMachine, LoopTarget,
                                                                                 const dispatcher::RetryStrategy*,
                                                                                 const RequestSteps&, const DriverIo&);
template asio::awaitable<LoopOutcome<SecretHsmResponse>> run_request_loop<SecretHsmResponse>(
    AttemptMachine, LoopTarget, const dispatcher::RetryStrategy*, const RequestSteps&, const DriverIo&);
template asio::awaitable<LoopResult<HsmResponse>> send_attempt<HsmResponse>(SendRoute, const DriverIo&, HsmConnection&,
                                                                        AttemptRequest&, bool, bool&);
template asio::awaitable<LoopResult<SecretHsmResponse>> send_attempt<SecretHsmResponse>(
    SendRoute, const DriverIo&, HsmConnection&, AttemptRequest&, bool, bool&);

asio::awaitable<void> sleep_for(std::chrono::nanoseconds wait) {
    // The timer lives in the coroutine's frame until the wait ends. A zero or negative wait
    // expires at once; a cancelled one throws, as use_awaitable turns errors into exceptions.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    co_await timer.async_wait(asio::use_awaitable);
}
asio::awaitable<void> retry_sleep(const DriverIo& io, std::chrono::nanoseconds wait) {
    // The io is read during the call and not afterwards, so the returned awaitable does not depend
    // on it.
    if (io.script && io.script->sleep) return io.script->sleep(wait);
    return sleep_for(wait);
}

// Returns the awaitable of send_on directly: the request moves into that frame at once, while the
// connection is a reference and must outlive the await.
asio::awaitable<SendResult> send_with_throttling_retry(HsmConnection& connection, AttemptRequest request) {
    return send_on<HsmResponse>(connection, CommandChannel::Management, std::move(request));
}
// Differs from the management form in the channel alone. Whether it retries depends on the
// connection's strategy, which may be null.
asio::awaitable<SendResult> send_crypto_with_throttling_retry(HsmConnection& connection, AttemptRequest request) {
    return send_on<HsmResponse>(connection, CommandChannel::Cryptographic, std::move(request));
}

asio::awaitable<SendResult> send_request(HsmConnection& connection, HsmRequest request) {
    // One attempt on the default route; an error goes straight to the caller.
    return send_once<HsmResponse>(connection, {}, std::move(request));
}
asio::awaitable<SendResult> send_request_with_timeout(HsmConnection& connection, HsmRequest request,
                                                      std::chrono::nanoseconds limit) {
    // This one has to be a coroutine: the io is a local that send_once refers to while it runs.
    // Returning the awaitable directly would leave a dangling reference.
    const DriverIo io{.time_limit = limit};
    co_return co_await send_once<HsmResponse>(connection, {}, std::move(request), io);
}
asio::awaitable<SendResult> send_secret_request(HsmConnection& connection, marshaling::SecretHsmRequest request) {
    return send_once<HsmResponse>(connection, {.secrecy = Secrecy::Request}, std::move(request));
}
asio::awaitable<SecretSendResult> send_request_with_secret_response(HsmConnection& connection, HsmRequest request) {
    // The answer type and the secrecy belong together: the table for secret answers has entries
    // only in the Answer column.
    return send_once<SecretHsmResponse>(connection, {.secrecy = Secrecy::Answer}, std::move(request));
}
asio::awaitable<SendResult> send_without_e2e(HsmConnection& connection, HsmRequest request) {
    // Takes the row that leads to send_plain instead of an end-to-end send.
    return send_once<HsmResponse>(connection, {CommandChannel::PlainCryptographic}, std::move(request));
}

asio::awaitable<SendResult> send_plain(ConnectedRecord connected, CommandChannel channel, HsmRequest request,
                                       std::chrono::nanoseconds limit) {
    // The record is held by value in this frame, so the dispatcher reference stays valid during
    // the await even if the connection moves on to another record. A channel other than
    // PlainManagement gets the cryptographic dispatcher.
    const auto& servers = connected->connections();
    const auto& dispatcher = channel == CommandChannel::PlainManagement ? servers.management().dispatcher
                                                                        : servers.cryptographic().dispatcher;
    // Without a dispatcher nothing can be sent, which is reported like a lost connection.
    if (!dispatcher) co_return std::unexpected(core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected));
    auto answer = co_await dispatcher->send_dispatched_request(std::move(request), limit);
    // Translated so that callers see the same error type as from the end-to-end sends.
    if (!answer) co_return std::unexpected(e2e::hsm_connection_error_from_dispatcher_error(answer.error()));
    co_return std::move(*answer);
}

}  // namespace velmora::connection
