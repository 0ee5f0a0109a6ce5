#include "session/core/request_driver.hpp"

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cluster/client_data.hpp"
#include "connection/attempt_machine.hpp"
#include "connection/throttled_send.hpp"
#include "e2e/e2e_send.hpp"
#include "platform/log.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using connection::AttemptAction;
using connection::AttemptEvent;
using connection::AttemptMachine;
using connection::HsmConnection;
namespace attempt_event = connection::attempt_event;
using driver_detail::AttemptRequest;
using marshaling::HsmResponse;
using marshaling::SecretHsmResponse;
using Connected = std::shared_ptr<const connection::ConnectedHsm>;
template <class Response>
using Out = std::optional<driver_detail::Sent<Response>>;
template <class Response>
using Result = std::expected<Response, core::HsmConnectionError>;

namespace {

// The request of one send: moved out, or copied when it stays for another attempt.
marshaling::HsmRequest take(AttemptRequest& request, bool keep) {
    auto& plain = std::get<marshaling::HsmRequest>(request);
    if (keep) return plain;
    return std::move(plain);
}

const marshaling::SecretHsmRequest& secret(AttemptRequest& request) {
    return std::get<marshaling::SecretHsmRequest>(request);
}

// The sends on the connected record a send took; plain calls, so that the send's own frame
// is the only one. A secret request is laid out anew in secret memory for every attempt.
template <class Response>
asio::awaitable<Result<Response>> crypto(const HsmConnection& c, Connected d, AttemptRequest& r, bool keep) {
    auto servers = connection::ConnectedHsm::e2e_servers(d);
    if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
        return e2e::send_crypto_e2e_request_with_secret_response(std::move(servers), take(r, keep), c.request_time_limit());
    } else {
        return e2e::send_crypto_e2e_request(std::move(servers), take(r, keep), c.request_time_limit());
    }
}
template <class Response>
asio::awaitable<Result<Response>> management(const HsmConnection& c, Connected d, AttemptRequest& r, bool keep) {
    auto servers = connection::ConnectedHsm::e2e_servers(d);
    if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
        return e2e::send_management_e2e_request_with_secret_response(std::move(servers), take(r, keep), c.request_time_limit());
    } else {
        return e2e::send_management_e2e_request(std::move(servers), take(r, keep), c.request_time_limit());
    }
}
asio::awaitable<Result<HsmResponse>> crypto_secret_request(const HsmConnection& c, Connected d, AttemptRequest& r, bool) {
    return e2e::send_crypto_e2e_secret_request(connection::ConnectedHsm::e2e_servers(d), secret(r), c.request_time_limit());
}
asio::awaitable<Result<HsmResponse>> management_secret_request(const HsmConnection& c, Connected d, AttemptRequest& r,
                                                               bool) {
    return e2e::send_management_e2e_secret_request(connection::ConnectedHsm::e2e_servers(d), secret(r),
                                                   c.request_time_limit());
}
asio::awaitable<Result<HsmResponse>> plain_management(const HsmConnection& c, Connected d, AttemptRequest& r, bool keep) {
    return cluster::send_plain_on_management(c, std::move(d), take(r, keep));
}
asio::awaitable<Result<HsmResponse>> plain_cryptographic(const HsmConnection& c, Connected d, AttemptRequest& r,
                                                         bool keep) {
    return connection::send_without_e2e(c, std::move(d), take(r, keep));
}

// A connection with no connected record to send on: nothing left for the HSM. Rare, so its
// frame costs nothing that matters.
template <class Response>
asio::awaitable<Result<Response>> not_handed_over(core::HsmConnectionError error, bool& handed_over) {
    handed_over = false;
    co_return std::unexpected(std::move(error));
}

// Every send takes the connection's connected record first. Plain calls, so that the loop
// awaits the connection's send itself, in its own frame.
template <class Response, asio::awaitable<Result<Response>> (*Call)(const HsmConnection&, Connected, AttemptRequest&, bool)>
asio::awaitable<Result<Response>> on_record(const DriverIo&, HsmConnection& connection, AttemptRequest& request, bool keep,
                                            bool& handed_over) {
    connection::BringUpResult connected = connection.get_server_connection();
    if (!connected) return not_handed_over<Response>(std::move(connected.error()), handed_over);
    return Call(connection, std::move(*connected), request, keep);
}

// A contact of the caller's own (a test's script, a time limit of its own), in a frame of its own.
template <class Response>
asio::awaitable<Result<Response>> through_io(const DriverIo& io, HsmConnection& connection,
                                             marshaling::HsmRequest request, bool& handed_over) {
    driver_detail::Sent<Response> sent;
    if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
        sent = co_await io.send_secret(connection, std::move(request));
    } else {
        sent = co_await io.send(connection, std::move(request));
    }
    handed_over = sent.handed_over;
    co_return std::move(sent.result);
}

template <class Response>
using SendRow = asio::awaitable<Result<Response>> (*)(const DriverIo&, HsmConnection&, AttemptRequest&, bool, bool&);
// By channel, then by what is secret; the cells of the other answer form are empty.
template <class Response>
using SendRows = std::array<std::array<SendRow<Response>, 3>, 4>;

// The cryptographic end-to-end send goes through the contact; the default one's is the
// connection's own.
template <class Response, asio::awaitable<Result<Response>> (*Call)(const HsmConnection&, Connected, AttemptRequest&, bool)>
asio::awaitable<Result<Response>> crypto_row(const DriverIo& io, HsmConnection& connection, AttemptRequest& request,
                                             bool keep, bool& handed_over) {
    if (&io == &default_driver_io()) return on_record<Response, Call>(io, connection, request, keep, handed_over);
    return through_io<Response>(io, connection, take(request, keep), handed_over);
}

constexpr SendRows<HsmResponse> kSends{{
    {on_record<HsmResponse, management<HsmResponse>>, on_record<HsmResponse, management_secret_request>, nullptr},
    {crypto_row<HsmResponse, crypto<HsmResponse>>, on_record<HsmResponse, crypto_secret_request>, nullptr},
    {on_record<HsmResponse, plain_management>, nullptr, nullptr},
    {on_record<HsmResponse, plain_cryptographic>, nullptr, nullptr},
}};
constexpr SendRows<SecretHsmResponse> kSecretAnswerSends{{
    {nullptr, nullptr, on_record<SecretHsmResponse, management<SecretHsmResponse>>},
    {nullptr, nullptr, crypto_row<SecretHsmResponse, crypto<SecretHsmResponse>>},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
}};

template <class Response>
asio::awaitable<driver_detail::Sent<Response>> send_with_limit(HsmConnection& connection,
                                                               marshaling::HsmRequest request,
                                                               std::optional<std::chrono::nanoseconds> limit) {
    connection::BringUpResult connected = connection.get_server_connection();
    if (!connected) co_return driver_detail::Sent<Response>{std::unexpected(std::move(connected.error())), false};
    auto servers = connection::ConnectedHsm::e2e_servers(*connected);
    const auto wait = limit.value_or(connection.request_time_limit());
    Result<Response> result;
    if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
        result = co_await e2e::send_crypto_e2e_request_with_secret_response(std::move(servers), std::move(request), wait);
    } else {
        result = co_await e2e::send_crypto_e2e_request(std::move(servers), std::move(request), wait);
    }
    co_return driver_detail::Sent<Response>{std::move(result), true};
}

asio::awaitable<SendOutcome> send_over_e2e(HsmConnection& connection, marshaling::HsmRequest request) {
    return send_with_limit<HsmResponse>(connection, std::move(request), std::nullopt);
}
asio::awaitable<SecretSendOutcome> send_secret_over_e2e(HsmConnection& connection, marshaling::HsmRequest request) {
    return send_with_limit<SecretHsmResponse>(connection, std::move(request), std::nullopt);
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
PersistentHsmKey* driver_lacking_key(const RequestTarget* target) {
    const auto* one = target == nullptr ? nullptr : std::get_if<OneKey>(target);
    if (one == nullptr) return nullptr;
    const auto* persistent = one->key.persistent();
    return persistent == nullptr ? nullptr : persistent->get();
}

// What the attempt machine learns of a send, made in the event's place: the machine takes
// the event by value, and a Sent made apart would be moved into it. Without a strategy the
// given connection's policy asks for no verdict.
template <class Response>
AttemptEvent driver_sent(const driver_detail::Sent<Response>& sent, bool retries_configured, bool verdict) {
    AttemptEvent event(std::in_place_type<attempt_event::Sent>, std::nullopt,
                       verdict ? connection::get_retry_action(sent.result) : std::nullopt, sent.handed_over,
                       retries_configured);
    auto& out = std::get<attempt_event::Sent>(event);
    if (sent.result) {
        out.status = sent.result->header.status;
    } else {
        out.error_text = sent.result.error().display();
    }
    return event;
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

bool PersistentKeyHolders::drop(std::uint32_t node) { return key_->available_nodes.erase(node); }
std::uint64_t PersistentKeyHolders::key_handle() const { return key_->handle(); }

const DriverIo& default_driver_io() {
    static const DriverIo io{send_over_e2e, send_secret_over_e2e, connection::sleep_for};
    return io;
}

DriverIo driver_io_with_time_limit(std::chrono::nanoseconds limit) {
    return DriverIo{[limit](HsmConnection& connection, marshaling::HsmRequest request) {
                        return send_with_limit<HsmResponse>(connection, std::move(request), limit);
                    },
                    [limit](HsmConnection& connection, marshaling::HsmRequest request) {
                        return send_with_limit<SecretHsmResponse>(connection, std::move(request), limit);
                    },
                    connection::sleep_for};
}

namespace driver_detail {

template <class Response>
asio::awaitable<Result<Response>> send_attempt(SendRoute route, const DriverIo& io, HsmConnection& connection,
                                               AttemptRequest& request, bool keep, bool& handed_over) {
    const auto& rows = [] -> const SendRows<Response>& {
        if constexpr (std::is_same_v<Response, SecretHsmResponse>) {
            return kSecretAnswerSends;
        } else {
            return kSends;
        }
    }();
    return rows[static_cast<std::size_t>(route.channel)][static_cast<std::size_t>(route.secrecy)](
        io, connection, request, keep, handed_over);
}

template <class Response>
asio::awaitable<LoopOutcome<Response>> run_loop(DriveOn on, RequestSafety safety, const CommandSteps& steps,
                                                const DriverIo& io) {
    using Kind = AttemptAction::Kind;
    using Outcome = AttemptAction::Outcome;
    const bool given = on.given != nullptr;
    const dispatcher::RetryStrategy* strategy = given ? on.given->retry_strategy() : on.session->retry_strategy.get();
    PersistentKeyHolders holders(driver_lacking_key(on.target));
    AttemptMachine machine = given ? AttemptMachine::on_connection(steps.prepare != nullptr)
                                   : AttemptMachine::for_session(safety, holders.held(), steps.prepare != nullptr,
                                                                 kSessionLogTarget);
    ConnectionRef chosen;
    HsmConnection* connection = on.given;
    AttemptRequest request;
    Out<Response> sent;
    // Kept apart from the frame: a failed choice's error, and the answer of a node that
    // lacked the key, kept while the other holders are tried; both are rare.
    std::unique_ptr<GetHsmConnectionError> choice_error;
    std::unique_ptr<AnsweredBy<Response>> lacking_answer;
    bool first_choice = true;
    // On the given connection: a plain channel's request goes once; a first send that found
    // no connected record ends the command, but for a secret answer or the caller's contact.
    const bool plain = steps.route.channel == CommandChannel::PlainManagement ||
                       steps.route.channel == CommandChannel::PlainCryptographic;
    const bool loops_on_first = steps.route.secrecy == Secrecy::Answer ||
                                (steps.route.secrecy == Secrecy::None &&
                                 steps.route.channel == CommandChannel::Cryptographic && &io != &default_driver_io());
    bool first_send = true;
    AttemptAction action = given ? machine.start([connection] { return connection->display(); }) : machine.start();
    for (;;) {
        dispatcher::write_lines(action.lines);
        switch (action.kind) {
            case Kind::Choose: {
                if (action.keep_answer) {
                    lacking_answer = std::make_unique<AnsweredBy<Response>>(
                        AnsweredBy<Response>{std::move(*sent->result), std::move(chosen)});
                }
                auto choice = co_await driver_choose(*on.session, *on.target, std::exchange(first_choice, false));
                if (!choice) {
                    choice_error = std::make_unique<GetHsmConnectionError>(std::move(choice.error()));
                    action = machine.next(attempt_event::ChoiceFailed{});
                    break;
                }
                chosen = std::move(*choice);
                connection = chosen.get();
                action = machine.next(attempt_event::Chosen{[connection] { return connection->display(); }});
                break;
            }
            case Kind::Prepare:
                if (co_await steps.prepare(steps.command, *connection)) {
                    action = machine.next(attempt_event::Prepared{});
                } else {
                    action = machine.next(attempt_event::MakeFailed{});
                }
                break;
            case Kind::Make:
                // An earlier attempt's outcome is done with: it was kept, or a new send replaces it.
                sent.reset();
                request.emplace<std::monostate>();
                steps.make(steps.command, *connection, request);
                if (!std::holds_alternative<std::monostate>(request)) {
                    action = machine.next(attempt_event::Made{});
                } else {
                    action = machine.next(attempt_event::MakeFailed{});
                }
                break;
            case Kind::Send: {
                const bool last = machine.attempt() == AttemptMachine::kLastAttempt;
                sent.reset();
                bool handed_over = true;
                // Named: GCC 12 destroys a co_await result inside a braced initialiser twice.
                Result<Response> result =
                    co_await send_attempt<Response>(steps.route, io, *connection, request, given, handed_over);
                sent.emplace(std::move(result), handed_over);
                const bool first = std::exchange(first_send, false);
                const bool verdict = !given || (strategy != nullptr && !plain && !last &&
                                                (sent->handed_over || !first || loops_on_first));
                action = machine.next(driver_sent(*sent, strategy != nullptr, verdict));
                break;
            }
            case Kind::ReadNode:
                // The node of a connection whose HSM answered that it lacks the key.
                action = machine.next(attempt_event::NodeRead{connection->read_node_id()});
                break;
            case Kind::ComputeWait:
                action = machine.next(attempt_event::WaitComputed{strategy->retry_wait_for_attempt(action.attempt)});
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
                        // Made in the outcome's place: a temporary answer would be moved once more.
                        if (sent->result) {
                            co_return LoopOutcome<Response>(std::in_place_type<AnsweredBy<Response>>,
                                                            std::move(*sent->result), std::move(chosen));
                        }
                        co_return std::move(sent->result.error());
                    case Outcome::KeptAnswer: co_return std::move(*lacking_answer);
                    case Outcome::ChoiceFailed: co_return std::move(*choice_error);
                    case Outcome::MakeFailed: co_return MakerFailed{};
                }
                co_return MakerFailed{};
        }
    }
}

template asio::awaitable<LoopOutcome<HsmResponse>> run_loop<HsmResponse>(DriveOn, RequestSafety, const CommandSteps&,
                                                                         const DriverIo&);
template asio::awaitable<LoopOutcome<SecretHsmResponse>> run_loop<SecretHsmResponse>(DriveOn, RequestSafety,
                                                                                     const CommandSteps&,
                                                                                     const DriverIo&);
template asio::awaitable<Result<HsmResponse>> send_attempt<HsmResponse>(SendRoute, const DriverIo&, HsmConnection&,
                                                                        AttemptRequest&, bool, bool&);

}  // namespace driver_detail

}  // namespace velmora::session
