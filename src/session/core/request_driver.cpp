#include "session/core/request_driver.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "connection/throttled_send.hpp"
#include "e2e/e2e_send.hpp"
#include "platform/log.hpp"
#include "session/core/attempt_machine.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using config::RetryAction;
using connection::HsmConnection;
using connection::SendResult;
using platform::LogLevel;

namespace {

// The request leaves only through a connected record: without one, nothing was sent. No
// limit: the connection's own.
asio::awaitable<SendOutcome> driver_send_with_limit(HsmConnection& connection, marshaling::HsmRequest request,
                                                    std::optional<std::chrono::nanoseconds> limit) {
    connection::BringUpResult connected = connection.get_server_connection();
    if (!connected) co_return SendOutcome{std::unexpected(std::move(connected.error())), false};
    auto servers = connection::ConnectedHsm::e2e_servers(std::move(*connected));
    // Named: GCC 12 destroys a co_await result inside a braced initialiser twice.
    SendResult result = co_await e2e::send_crypto_e2e_request(std::move(servers), std::move(request),
                                                              limit.value_or(connection.request_time_limit()));
    co_return SendOutcome{std::move(result), true};
}

// The same for an answer that holds plaintext or key material: the channel opens it
// straight into secret memory.
asio::awaitable<SecretSendOutcome> driver_send_secret_with_limit(HsmConnection& connection,
                                                                 marshaling::HsmRequest request,
                                                                 std::optional<std::chrono::nanoseconds> limit) {
    connection::BringUpResult connected = connection.get_server_connection();
    if (!connected) co_return SecretSendOutcome{std::unexpected(std::move(connected.error())), false};
    auto servers = connection::ConnectedHsm::e2e_servers(std::move(*connected));
    connection::SecretSendResult result = co_await e2e::send_crypto_e2e_request_with_secret_response(
        std::move(servers), std::move(request), limit.value_or(connection.request_time_limit()));
    co_return SecretSendOutcome{std::move(result), true};
}

// Plain calls, not coroutines: the send's own frame holds the request.
asio::awaitable<SendOutcome> driver_send_over_e2e(HsmConnection& connection, marshaling::HsmRequest request) {
    return driver_send_with_limit(connection, std::move(request), std::nullopt);
}

asio::awaitable<SecretSendOutcome> driver_send_secret_over_e2e(HsmConnection& connection,
                                                               marshaling::HsmRequest request) {
    return driver_send_secret_with_limit(connection, std::move(request), std::nullopt);
}

// `first`: the first attempt, whose choice may take the shuffle drawn ahead for it. A plain
// call, not a coroutine: the choice's own frame is the only one.
asio::awaitable<std::expected<ConnectionRef, GetHsmConnectionError>> driver_choose(const BreltonSessionInternal& session,
                                                                                  const RequestTarget& target,
                                                                                  bool first) {
    if (const auto* one = std::get_if<OneKey>(&target)) {
        const cluster::DrawnShuffle* drawn = first && one->drawn ? &*one->drawn : nullptr;
        return choose_connection_for_key(session, one->key, drawn);
    }
    if (const auto* two = std::get_if<TwoKeys>(&target)) return choose_connection(session, two->first, two->second);
    return get_available_hsm_connections(session);
}

// The persistent key of a one-key request: the one whose record loses a node that lacks it.
PersistentHsmKey* driver_lacking_key(const RequestTarget& target) {
    const auto* one = std::get_if<OneKey>(&target);
    if (one == nullptr) return nullptr;
    const auto* persistent = one->key.persistent();
    return persistent == nullptr ? nullptr : persistent->get();
}

// What the attempt machine learns of a send, made in the event's place: the machine takes
// the event by value, and a Sent made apart would be moved into it.
template <class Result>
AttemptEvent driver_sent(const SendOutcomeOf<Result>& sent, bool retries_configured) {
    AttemptEvent event(std::in_place_type<attempt_event::Sent>, std::nullopt, connection::get_retry_action(sent.result),
                       sent.handed_over, retries_configured);
    auto& out = std::get<attempt_event::Sent>(event);
    if (sent.result) {
        out.status = sent.result->header.status;
    } else {
        out.error_text = sent.result.error().display();
    }
    return event;
}

// The last send's outcome as the loop's; taken by reference from the slot that holds it,
// so that it moves once, into the outcome.
template <class Response>
driver_detail::LoopOutcome<Response> driver_finish(std::expected<Response, core::HsmConnectionError>&& result,
                                                   ConnectionRef&& connection) {
    // Made in the outcome's place: a temporary answer would be moved once more.
    if (result) {
        return driver_detail::LoopOutcome<Response>(std::in_place_type<AnsweredBy<Response>>, std::move(*result),
                                                    std::move(connection));
    }
    return std::move(result.error());
}

// One attempt by the send of the answer's form. The request by reference: an argument taken
// by value would be one more copy in the loop's frame.
template <class Response>
auto driver_send(const DriverIo& io, HsmConnection& connection, marshaling::HsmRequest&& request) {
    if constexpr (std::is_same_v<Response, marshaling::SecretHsmResponse>) {
        return io.send_secret(connection, std::move(request));
    } else {
        return io.send(connection, std::move(request));
    }
}

// The attempt's request until it is sent, then what its send came to: the two are never
// needed at once, so the loop's frame holds them in one place (small enough for the
// allocator's per-thread cache).
template <class Response>
using DriverSent = SendOutcomeOf<std::expected<Response, core::HsmConnectionError>>;
template <class Response>
using DriverSlot = std::variant<std::optional<marshaling::HsmRequest>, DriverSent<Response>>;

// Where the default contact's send goes, without its frame: the connected record's
// end-to-end servers and the connection's own limit; nothing for a connection that has no
// record to send on, whose outcome then takes the request's place.
using DefaultSendPlace = std::pair<std::shared_ptr<const e2e::ConnectedServers>, std::chrono::nanoseconds>;
template <class Response>
std::optional<DefaultSendPlace> driver_default_send_place(const HsmConnection& connection, DriverSlot<Response>& slot) {
    connection::BringUpResult connected = connection.get_server_connection();
    if (!connected) {
        slot.template emplace<DriverSent<Response>>(std::unexpected(std::move(connected.error())), false);
        return std::nullopt;
    }
    return DefaultSendPlace{connection::ConnectedHsm::e2e_servers(std::move(*connected)), connection.request_time_limit()};
}

// A contact of the caller's own, in a frame of its own (the default contact's send is
// awaited in the loop): its outcome takes the request's place.
template <class Response>
asio::awaitable<void> driver_send_through(const DriverIo& io, HsmConnection& connection, DriverSlot<Response>& slot) {
    auto outcome = co_await driver_send<Response>(io, connection, std::move(*std::get<0>(slot)));
    slot.template emplace<DriverSent<Response>>(std::move(outcome));
}

// A request whose parts are at hand, made without waiting into `request`: false when the
// maker has to wait. A plain call, so that nothing of it is kept in the loop's frame.
bool driver_make_at_once(const driver_detail::ErasedMaker& maker, const ConnectionRef& connection,
                         std::optional<marshaling::HsmRequest>& request) {
    if (!maker.at_once) return false;
    request.reset();  // an earlier attempt's, sent already
    return maker.at_once(connection, request);
}

// The request of a maker that has to wait, in a frame of its own for the same reason.
asio::awaitable<void> driver_make_waiting(const driver_detail::ErasedMaker& maker, ConnectionRef connection,
                                          std::optional<marshaling::HsmRequest>& request) {
    request = co_await maker.make(std::move(connection));
}

// The error metric of an attempt that is retried; it hands its outcome to the machine.
void driver_charge_error_metric(const HsmConnection& connection, AttemptMachine& machine, AttemptAction& action) {
    std::optional<std::string> failure;
    if (auto metrics = connection.get_connection_metrics()) {
        (*metrics)->add_error_metric();
    } else {
        failure = metrics.error().debug();
    }
    action = machine.next(attempt_event::MetricCharged{std::move(failure)});
}

}  // namespace

const DriverIo& default_driver_io() {
    static const DriverIo io{driver_send_over_e2e, driver_send_secret_over_e2e, connection::sleep_for};
    return io;
}

DriverIo driver_io_with_time_limit(std::chrono::nanoseconds limit) {
    return DriverIo{[limit](HsmConnection& connection, marshaling::HsmRequest request) {
                        return driver_send_with_limit(connection, std::move(request), limit);
                    },
                    [limit](HsmConnection& connection, marshaling::HsmRequest request) {
                        return driver_send_secret_with_limit(connection, std::move(request), limit);
                    },
                    connection::sleep_for};
}

std::string retry_wait_text(std::chrono::nanoseconds wait) {
    return fmt::format("{}ms", wait.count() / 1'000'000);
}

bool retry_permitted(RetryAction action, RequestSafety safety, bool handed_over) noexcept {
    switch (action) {
        case RetryAction::Throttled:
        case RetryAction::E2eServerError: return true;
        case RetryAction::ConnectionError:
            return !handed_over || safety == RequestSafety::Repeatable;
        case RetryAction::E2eResponseProcessing: return safety == RequestSafety::Repeatable;
    }
    return false;
}

namespace driver_detail {

template <class Response>
asio::awaitable<LoopOutcome<Response>> run_loop(const BreltonSessionInternal& session, const RequestTarget& target,
                                                RequestSafety safety, const ErasedMaker& maker, const DriverIo& io) {
    using Kind = AttemptAction::Kind;
    using Outcome = AttemptAction::Outcome;
    AttemptMachine machine(safety, driver_lacking_key(target));
    ConnectionRef connection;
    DriverSlot<Response> slot;
    // Kept apart from the frame: a failed choice's error, and the answer of a node that
    // lacked the key, kept while the other holders are tried; both are rare.
    std::unique_ptr<GetHsmConnectionError> choice_error;
    std::unique_ptr<AnsweredBy<Response>> lacking_answer;
    bool first_choice = true;
    AttemptAction action = machine.start();
    for (;;) {
        dispatcher::write_lines(action.lines);
        switch (action.kind) {
            case Kind::Choose: {
                if (action.keep_answer) {
                    lacking_answer = std::make_unique<AnsweredBy<Response>>(AnsweredBy<Response>{
                        std::move(*std::get<DriverSent<Response>>(slot).result), std::move(connection)});
                }
                auto chosen = co_await driver_choose(session, target, std::exchange(first_choice, false));
                if (!chosen) {
                    choice_error = std::make_unique<GetHsmConnectionError>(std::move(chosen.error()));
                    action = machine.next(attempt_event::ChoiceFailed{});
                    break;
                }
                connection = std::move(*chosen);
                action = machine.next(attempt_event::Chosen{[c = connection.get()] { return c->display(); }});
                break;
            }
            case Kind::Make: {
                // An earlier attempt's outcome is done with: it was kept, or a new send replaces it.
                slot.template emplace<0>();
                if (!driver_make_at_once(maker, connection, std::get<0>(slot))) {
                    co_await driver_make_waiting(maker, connection, std::get<0>(slot));
                }
                if (std::get<0>(slot)) {
                    action = machine.next(attempt_event::Made{});
                } else {
                    action = machine.next(attempt_event::MakeFailed{});
                }
                break;
            }
            case Kind::Send: {
                if (&io != &default_driver_io()) {
                    co_await driver_send_through<Response>(io, *connection, slot);
                } else if (auto place = driver_default_send_place<Response>(*connection, slot); !place) {
                    // The outcome of a connection with no record to send on is in place.
                } else if constexpr (std::is_same_v<Response, marshaling::SecretHsmResponse>) {
                    // The default contact's send awaited here, as driver_send_secret_with_limit would.
                    connection::SecretSendResult result = co_await e2e::send_crypto_e2e_request_with_secret_response(
                        std::move(place->first), std::move(*std::get<0>(slot)), place->second);
                    slot.template emplace<DriverSent<Response>>(std::move(result), true);
                } else {
                    // Named: GCC 12 destroys a co_await result inside a braced initialiser twice. Put
                    // in place from it: a temporary outcome would move the answer once more.
                    SendResult result = co_await e2e::send_crypto_e2e_request(
                        std::move(place->first), std::move(*std::get<0>(slot)), place->second);
                    slot.template emplace<DriverSent<Response>>(std::move(result), true);
                }
                action = machine.next(
                    driver_sent(std::get<DriverSent<Response>>(slot), session.retry_strategy != nullptr));
                break;
            }
            case Kind::ReadNode:
                // The node of a connection whose HSM answered that it lacks the key.
                action = machine.next(attempt_event::NodeRead{connection->read_node_id()});
                break;
            case Kind::ComputeWait:
                action = machine.next(attempt_event::WaitComputed{session.retry_strategy->retry_wait_for_attempt(action.attempt)});
                break;
            case Kind::ChargeErrorMetric:
                driver_charge_error_metric(*connection, machine, action);
                break;
            case Kind::Sleep:
                co_await io.sleep(action.wait);
                action = machine.next(attempt_event::Slept{});
                break;
            case Kind::Finish:
                switch (action.outcome) {
                    case Outcome::LastResult:
                        co_return driver_finish(std::move(std::get<DriverSent<Response>>(slot).result),
                                                std::move(connection));
                    case Outcome::KeptAnswer: co_return std::move(*lacking_answer);
                    case Outcome::ChoiceFailed: co_return std::move(*choice_error);
                    case Outcome::MakeFailed: co_return MakerFailed{};
                }
                co_return MakerFailed{};
        }
    }
}

template asio::awaitable<LoopOutcome<marshaling::HsmResponse>> run_loop<marshaling::HsmResponse>(
    const BreltonSessionInternal&, const RequestTarget&, RequestSafety, const ErasedMaker&, const DriverIo&);
template asio::awaitable<LoopOutcome<marshaling::SecretHsmResponse>> run_loop<marshaling::SecretHsmResponse>(
    const BreltonSessionInternal&, const RequestTarget&, RequestSafety, const ErasedMaker&, const DriverIo&);

}  // namespace driver_detail

}  // namespace velmora::session
