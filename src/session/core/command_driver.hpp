#pragma once
// The one path every HSM command of a session takes. A command is a record of what differs
// between commands: the codec request it builds from a session handle, the codec parser of
// its answer, and how each of their failures becomes the operation's error. The driver owns
// the steps they share: the key's availability, the connection choice and its session
// handle, the request driver's attempts (or the throttling retry of one given connection),
// the answer through the record's parser, and the failure charged to the connection that
// answered.
//
// A record C gives:
//   using Error = ...;                                   the operation's error
//   static constexpr CommandTraits kTraits{.safety = ...};
//                                                        its fixed facts (CommandTraits, below) by
//                                                        designated initialisers: a misspelt fact
//                                                        does not compile
//   request(std::uint32_t session_handle) const          codec request, std::expected<HsmRequest, X>
//   answer(marshaling::HsmResponse) const                codec parser, std::expected<Output, Y>
//     or answer(marshaling::SecretHsmResponse) const     an answer that holds plaintext or key
//                                                        material, decrypted straight into secret
//                                                        memory and kept there through every attempt
//                                                        (run_command: the DriverIo's send_secret;
//                                                        run_command_on: either channel)
//   static Error error(CommandFailure<X, Y>)             every failure the driver meets, read by
//                                                        CommandFailure::read with one reader per
//                                                        kind (internal_request_error,
//                                                        standard_choice_error, logged_choice_error
//                                                        and standard_connection_error for the usual)
// (HsmCommand checks them; a record that lacks one is refused by the name of its part). The
// steps a record may add are named in its traits and then required (check_steps):
//   .prepares: prepare(HsmConnection&) const             a step on the connection an attempt goes
//                                                        to, before its session handle and its
//                                                        request: awaitable<std::expected<P, Error>>;
//                                                        the record's request then takes
//                                                        (session_handle, P)
//   .refusal_line: void refused(const HsmConnection&, const Error&) const
//                                                        the record's line when its parser refuses
//                                                        the answer, before the refusal is charged
//   .refusal_charge = RefusalCharge::Own:
//     static awaitable<std::expected<void, Error>> charge_refusal(const Y&, HsmConnection&)
//                                                        the record's own charging of a refusal, in
//                                                        place of update_metrics and before the
//                                                        error function; an error it gives ends the
//                                                        command in place of the refusal's
// What only one connection's command takes (a session handle its caller holds, a line on a
// failed send, a failed send settled as the outcome) is run_command_on's ConnectionHooks, not
// the record's.
// A record on a plain channel (channel PlainManagement or PlainCryptographic) travels
// outside the end-to-end layer on that connection's own dispatcher: its request() takes no
// session handle and none is asked for; run_command_on sends it once (no throttling retry),
// run_command sends each attempt's request so in place of the DriverIo's send, keeping the
// DriverIo's waits.
// A record whose request() gives a marshaling::SecretHsmRequest (its payload is secret, such
// as an encrypted password or a key template) is laid out in secret memory for every
// attempt: run_command_on sends it on either channel; run_command sends each attempt's
// request by the connection's one secret send (connection::send_secret_request) in place of
// the DriverIo's send, keeping the DriverIo's waits.
// The key's availability step is run_key_command (session/availability/key_command.hpp).
// run_command_on may be given a CommandIo: the exchange then goes through its sends (a test
// scripts them) with the same throttling retry.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cluster/client_data.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/throttled_send.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// Which of a node's two connections a command given one connection travels on.
// The plain ones carry no session handle and bypass the end-to-end layer.
enum class CommandChannel : std::uint8_t { Management, Cryptographic, PlainManagement, PlainCryptographic };

// Where a command's connection failed: taking its session handle, or sending.
enum class ConnectionStep : std::uint8_t { SessionHandle, Send };

// How an answer the record's parser refused is charged: to the connection's metrics as the
// error it became, not at all, or by the record's own charge_refusal.
enum class RefusalCharge : std::uint8_t { Metrics, None, Own };

// What a record fixes about its command. `safety` has no default: whether an attempt may be
// sent again is each command's own decision.
struct CommandTraits {
    RequestSafety safety;  // whether an attempt may be repeated
    // For run_command_on; a plain channel for both drivers (below).
    CommandChannel channel = CommandChannel::Management;
    // TRACE lines under `log_target` once the request is built, once the answer arrived and
    // once it was read; an empty one is not written, nor any without a target.
    std::string_view log_target{};
    std::string_view sending{};
    std::string_view received{};
    std::string_view processed{};
    RefusalCharge refusal_charge = RefusalCharge::Metrics;
    // The record gives refused(connection, error), its line on a refused answer.
    bool refusal_line = false;
    // The record gives prepare(connection), a step before its request.
    bool prepares = false;
};

// A standard conversion named in place of a record's own reading of a failure kind.
struct StandardChoiceError {};
struct StandardConnectionError {};
inline constexpr StandardChoiceError standard_choice_error{};
// The standard conversion of a failed choice, its text written at ERROR first.
struct LoggedChoiceError {};
inline constexpr LoggedChoiceError logged_choice_error{};
inline constexpr StandardConnectionError standard_connection_error{};
// A request the codec could not build, boxed as the provider's internal error.
struct InternalRequestError {};
inline constexpr InternalRequestError internal_request_error{};

// A failure the driver met on a command: the request builder's error (X), the parser's
// refusal (Y), the connection choice's failure, or the connection's at a step. A record's
// error function reads it with read(), which takes one reader per kind, in that order, so
// that none is forgotten; X and Y may be one type.
template <class X, class Y>
class CommandFailure {
public:
    struct Request {
        X error;
    };
    struct Answer {
        Y error;
    };
    struct Choice {
        GetHsmConnectionError error;
    };
    struct Connection {
        core::HsmConnectionError error;
        ConnectionStep step;
    };

    // A failure read as a record's error function names it: the builder's error or the
    // refusal converted as a call of that function converts its argument.
    template <class X2, class Y2>
        requires(!std::same_as<CommandFailure<X2, Y2>, CommandFailure> && std::convertible_to<X2, X> &&
                 std::convertible_to<Y2, Y>)
    CommandFailure(CommandFailure<X2, Y2>&& other)
        : kind_(std::visit(
              [](auto&& kind) -> std::variant<Request, Answer, Choice, Connection> {
                  using K = std::remove_cvref_t<decltype(kind)>;
                  if constexpr (std::same_as<K, typename CommandFailure<X2, Y2>::Request>) {
                      return Request{std::move(kind.error)};
                  } else if constexpr (std::same_as<K, typename CommandFailure<X2, Y2>::Answer>) {
                      return Answer{std::move(kind.error)};
                  } else if constexpr (std::same_as<K, typename CommandFailure<X2, Y2>::Choice>) {
                      return Choice{std::move(kind.error)};
                  } else {
                      return Connection{std::move(kind.error), kind.step};
                  }
              },
              std::move(other.kind_))) {}

    template <class OnRequest, class OnAnswer>
    using ReadError = typename std::conditional_t<std::same_as<OnRequest, InternalRequestError>,
                                                  std::invoke_result<OnAnswer&, Y>, std::invoke_result<OnRequest&, X>>::type;

    static CommandFailure request(X error) { return CommandFailure(Request{std::move(error)}); }
    static CommandFailure answer(Y error) { return CommandFailure(Answer{std::move(error)}); }
    static CommandFailure choice(GetHsmConnectionError error) { return CommandFailure(Choice{std::move(error)}); }
    static CommandFailure connection(core::HsmConnectionError error, ConnectionStep step) {
        return CommandFailure(Connection{std::move(error), step});
    }

    // The error the record's readers make of this failure (the request's reader's type, or
    // the answer's after internal_request_error); internal_request_error,
    // standard_choice_error, logged_choice_error and standard_connection_error stand for the
    // standard conversions (only logged_choice_error writes a line).
    template <class OnRequest, class OnAnswer, class OnChoice, class OnConnection>
    [[nodiscard]] ReadError<OnRequest, OnAnswer> read(OnRequest on_request, OnAnswer on_answer, OnChoice on_choice,
                                                      OnConnection on_connection) {
        using Error = ReadError<OnRequest, OnAnswer>;
        static_assert(std::is_invocable_r_v<Error, OnAnswer&, Y>, "the answer's reader gives the request's error type");
        if (auto* request = std::get_if<Request>(&kind_)) {
            if constexpr (std::same_as<OnRequest, InternalRequestError>) {
                (void)on_request;
                return core::to_operation_error<Error>(
                    core::ProviderError::internal(core::InnerErrorBox(std::move(request->error))));
            } else {
                return on_request(std::move(request->error));
            }
        }
        if (auto* answer = std::get_if<Answer>(&kind_)) return on_answer(std::move(answer->error));
        if (auto* choice = std::get_if<Choice>(&kind_)) {
            if constexpr (std::same_as<OnChoice, StandardChoiceError> || std::same_as<OnChoice, LoggedChoiceError>) {
                (void)on_choice;
                return get_hsm_connection_error_into_op_error<Error>(choice->error,
                                                                     std::same_as<OnChoice, LoggedChoiceError>);
            } else {
                static_assert(std::is_invocable_r_v<Error, OnChoice&, GetHsmConnectionError>,
                              "the choice's reader takes a GetHsmConnectionError");
                return on_choice(std::move(choice->error));
            }
        }
        auto& failed = std::get<Connection>(kind_);
        if constexpr (std::same_as<OnConnection, StandardConnectionError>) {
            (void)on_connection;
            return core::to_operation_error<Error>(std::move(failed.error));
        } else {
            static_assert(std::is_invocable_r_v<Error, OnConnection&, core::HsmConnectionError, ConnectionStep>,
                          "the connection's reader takes a core::HsmConnectionError and its ConnectionStep");
            return on_connection(std::move(failed.error), failed.step);
        }
    }

private:
    template <class, class>
    friend class CommandFailure;
    explicit CommandFailure(std::variant<Request, Answer, Choice, Connection> kind) : kind_(std::move(kind)) {}
    std::variant<Request, Answer, Choice, Connection> kind_;
};

// One attempt of a command given one connection on its cryptographic channel, the same
// with the answer decrypted into secret memory, and the wait between two throttled answers.
struct CommandIo {
    std::function<boost::asio::awaitable<connection::SendResult>(connection::HsmConnection&, marshaling::HsmRequest)>
        send;
    std::function<boost::asio::awaitable<connection::SecretSendResult>(connection::HsmConnection&,
                                                                       marshaling::HsmRequest)>
        send_secret;
    connection::RetrySleep sleep;
};
// The connection's end-to-end channel and the runtime's timer.
[[nodiscard]] inline const CommandIo& default_command_io() {
    static const CommandIo io{connection::send_request, connection::send_request_with_secret_response,
                              connection::sleep_for};
    return io;
}

namespace command_detail {
// A record whose parser takes the secret form of an answer.
template <class C>
concept ReadsSecretAnswer = requires(const C& c, marshaling::SecretHsmResponse response) { c.answer(std::move(response)); };
template <class C>
using AnswerOf = std::conditional_t<ReadsSecretAnswer<C>, marshaling::SecretHsmResponse, marshaling::HsmResponse>;
}  // namespace command_detail

namespace command_detail {
// A record that needs a step on the chosen connection before it can build its request.
template <class C>
concept Prepares = C::kTraits.prepares;
template <class C>
struct PreparedOf {
    using type = std::monostate;
};
template <Prepares C>
struct PreparedOf<C> {
    using type =
        typename decltype(std::declval<const C&>().prepare(std::declval<connection::HsmConnection&>()))::value_type::value_type;
};
template <class C>
using Prepared = std::optional<typename PreparedOf<C>::type>;

// A record whose request carries no session handle.
template <class C>
concept TakesNoSessionHandle = requires(const C& c) { c.request(); };

template <class C>
auto make_request(const C& c, std::uint32_t session_handle, Prepared<C>& prepared) {
    if constexpr (Prepares<C>) {
        return c.request(session_handle, std::move(*prepared));
    } else if constexpr (TakesNoSessionHandle<C>) {
        (void)session_handle;
        (void)prepared;
        return c.request();
    } else {
        (void)prepared;
        return c.request(session_handle);
    }
}

// The step before the request, run on the connection the attempt goes to; nothing for a
// record without one.
template <class C>
boost::asio::awaitable<std::expected<Prepared<C>, typename C::Error>> prepare(const C& c,
                                                                               connection::HsmConnection& connection) {
    if constexpr (Prepares<C>) {
        auto prepared = co_await c.prepare(connection);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        co_return Prepared<C>(std::move(*prepared));
    } else {
        co_return Prepared<C>(std::monostate{});
    }
}
}  // namespace command_detail

// A record is checked in parts, so that the compiler names the part a record lacks.
template <class C>
concept CommandRecordTraits = requires {
    typename C::Error;
    { C::kTraits } -> std::same_as<const CommandTraits&>;
};

template <class C>
concept CommandRecordRequest = requires(const C& c, std::uint32_t session_handle, command_detail::Prepared<C>& prepared) {
    { command_detail::make_request(c, session_handle, prepared).has_value() } -> std::same_as<bool>;
    requires std::convertible_to<decltype(*command_detail::make_request(c, session_handle, prepared)),
                                 marshaling::HsmRequest> ||
                 std::same_as<std::remove_cvref_t<decltype(*command_detail::make_request(c, session_handle, prepared))>,
                              marshaling::SecretHsmRequest>;
};

template <class C>
concept CommandRecordAnswer = requires(const C& c, command_detail::AnswerOf<C> response) {
    { c.answer(std::move(response)).has_value() } -> std::same_as<bool>;
};

namespace command_detail {
template <class C>
using RequestErrorOf = typename decltype(make_request(std::declval<const C&>(), std::uint32_t{},
                                                      std::declval<Prepared<C>&>()))::error_type;
template <class C>
using AnswerErrorOf = typename decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()))::error_type;
}  // namespace command_detail

// The failures a record's error function reads.
template <class C>
using FailureOf = CommandFailure<command_detail::RequestErrorOf<C>, command_detail::AnswerErrorOf<C>>;

template <class C>
concept CommandRecordError = requires(FailureOf<C> failure) {
    { C::error(std::move(failure)) } -> std::same_as<typename C::Error>;
};

template <class C>
concept HsmCommand = CommandRecordTraits<C> && CommandRecordRequest<C> && CommandRecordAnswer<C> && CommandRecordError<C>;

namespace command_detail {
template <class T>
struct Output {
    using type = T;
};
template <>
struct Output<void> {
    using type = std::monostate;
};
template <class C>
using ParsedValue = typename decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()))::value_type;
template <class C>
inline constexpr bool kSecretRequest =
    std::same_as<std::remove_cvref_t<decltype(*make_request(std::declval<const C&>(), std::uint32_t{},
                                                            std::declval<Prepared<C>&>()))>,
                 marshaling::SecretHsmRequest>;
}  // namespace command_detail

// What the record's parser gives; a parser that gives nothing gives std::monostate here.
template <HsmCommand C>
using CommandOutput = typename command_detail::Output<command_detail::ParsedValue<C>>::type;

// What a command gave, and the connection that answered it.
template <class Output>
struct CommandReply {
    Output value;
    std::shared_ptr<connection::HsmConnection> connection;
};

// What the one-connection path takes besides the record, each in place of a step of its
// own; plain values, so that a temporary of them may stand in a co_await's arguments.
template <class Output, class Error>
struct ConnectionHooks {
    // The session handle of that connection its caller already holds (and whose failure it
    // read itself), used instead of asking the connection.
    std::optional<std::uint32_t> held_session_handle{};
    // The caller's line when the send fails.
    void (*send_failed)(const connection::HsmConnection&, std::uint32_t session_handle) = nullptr;
    // A failed send read the caller's way, which may be the command's success, in place of the
    // record's reading of a connection failure at the send.
    std::expected<Output, Error> (*settle_send_failure)(core::HsmConnectionError, const connection::HsmConnection&) = nullptr;
};
template <HsmCommand C>
using ConnectionHooksOf = ConnectionHooks<CommandOutput<C>, typename C::Error>;

namespace command_detail {

template <HsmCommand C>
constexpr CommandChannel channel_of() {
    return C::kTraits.channel;
}

template <HsmCommand C>
constexpr bool plain_channel() {
    constexpr CommandChannel channel = channel_of<C>();
    return channel == CommandChannel::PlainManagement || channel == CommandChannel::PlainCryptographic;
}

// A session handle belongs to the end-to-end session: a plain record has none, and only
// a plain record goes without one.
template <HsmCommand C>
constexpr void check_plain_shape() {
    static_assert(plain_channel<C>() == TakesNoSessionHandle<C>,
                  "a record's request takes no session handle exactly when it travels on a plain channel");
    static_assert(!plain_channel<C>() || !kSecretRequest<C>, "a secret request travels end-to-end");
}

// A record's optional steps are named in its traits, and a named one must be there: a
// misspelt one does not compile, nor one the traits do not name.
template <HsmCommand C>
constexpr void check_steps() {
    static_assert(C::kTraits.prepares == requires(const C& c, connection::HsmConnection& connection) {
        c.prepare(connection);
    }, "a record gives prepare(connection) exactly when its traits say .prepares");
    static_assert(C::kTraits.refusal_line == requires(const C& c, const connection::HsmConnection& connection,
                                                      const typename C::Error& error) { c.refused(connection, error); },
                  "a record gives refused(connection, error) exactly when its traits say .refusal_line");
    static_assert((C::kTraits.refusal_charge == RefusalCharge::Own) ==
                      requires(const AnswerErrorOf<C>& refusal, connection::HsmConnection& connection) {
                          C::charge_refusal(refusal, connection);
                      },
                  "a record gives charge_refusal(refusal, connection) exactly when its traits say RefusalCharge::Own");
    static_assert(!requires(const C& c) { c.held_session_handle(); },
                  "a held session handle is run_command_on's to take, in its ConnectionHooks");
    // Members by the names of the failure readers and hooks records once gave would be read
    // by nobody.
    static_assert(!requires(RequestErrorOf<C> e) { C::request_error(std::move(e)); } &&
                      !requires(AnswerErrorOf<C> e) { C::answer_error(std::move(e)); } &&
                      !requires(GetHsmConnectionError e) { C::choice_error(std::move(e)); } &&
                      !requires(core::HsmConnectionError e) { C::connection_error(std::move(e), ConnectionStep::Send); },
                  "a record reads its failures in its error function");
    static_assert(!requires(const connection::HsmConnection& connection) { C::send_failed(connection, 0U); } &&
                      !requires(core::HsmConnectionError e, const connection::HsmConnection& connection) {
                          C::settle_send_failure(std::move(e), connection);
                      },
                  "a failed send's line or settling is run_command_on's to take, in its ConnectionHooks");
}

// One plain attempt on the record's channel.
template <HsmCommand C>
boost::asio::awaitable<connection::SendResult> send_plain(connection::HsmConnection& connection,
                                                          marshaling::HsmRequest request) {
    if constexpr (channel_of<C>() == CommandChannel::PlainManagement) {
        co_return co_await cluster::send_plain_on_management(connection, std::move(request));
    } else {
        co_return co_await connection::send_without_e2e(connection, std::move(request));
    }
}

template <HsmCommand C>
typename C::Error connection_error(core::HsmConnectionError error, ConnectionStep step) {
    return C::error(FailureOf<C>::connection(std::move(error), step));
}

// A send the request driver gave up on, read the record's way.
template <HsmCommand C>
struct SendFailureInto {
    typename C::Error operator()(core::HsmConnectionError error) const {
        return connection_error<C>(std::move(error), ConnectionStep::Send);
    }
};

template <HsmCommand C, std::string_view CommandTraits::*Line>
void trace() {
    constexpr std::string_view target = C::kTraits.log_target;
    constexpr std::string_view line = C::kTraits.*Line;
    if constexpr (!target.empty() && !line.empty()) platform::log(platform::LogLevel::trace, target, "{}", line);
}

template <HsmCommand C>
void trace_received() {
    trace<C, &CommandTraits::received>();
}

template <HsmCommand C>
void trace_processed() {
    trace<C, &CommandTraits::processed>();
}

template <HsmCommand C>
void trace_sending() {
    trace<C, &CommandTraits::sending>();
}

// The answer through the record's parser, with its lines; a refusal is left for refusal().
template <HsmCommand C>
auto parse_answer(const C& command, AnswerOf<C> response) {
    trace_received<C>();
    auto read = command.answer(std::move(response));
    if (read) trace_processed<C>();
    return read;
}

// An answer the parser took.
template <HsmCommand C, class Parsed>
CommandOutput<C> accepted(Parsed& read) {
    if constexpr (std::is_void_v<ParsedValue<C>>) {
        (void)read;
        return std::monostate{};
    } else {
        return std::move(*read);
    }
}

// A refusal is charged to the connection that gave it: the only part of reading an
// answer that may wait, so an accepted answer costs no frame.
template <HsmCommand C>
boost::asio::awaitable<typename C::Error> refusal(const C& command, AnswerErrorOf<C> refused,
                                                  connection::HsmConnection& connection) {
    if constexpr (C::kTraits.refusal_charge == RefusalCharge::Own) {
        auto charged = co_await C::charge_refusal(std::as_const(refused), connection);
        if (!charged) co_return std::move(charged.error());
        co_return C::error(FailureOf<C>::answer(std::move(refused)));
    } else {
        auto error = C::error(FailureOf<C>::answer(std::move(refused)));
        if constexpr (C::kTraits.refusal_line) command.refused(connection, error);
        if constexpr (C::kTraits.refusal_charge == RefusalCharge::Metrics) co_await update_metrics(error, connection);
        co_return error;
    }
}

}  // namespace command_detail

namespace command_detail {

// The connection's connected record, which a send takes first: without one nothing
// leaves for the HSM, so the request is not handed over.
inline boost::asio::awaitable<std::expected<std::shared_ptr<const connection::ConnectedHsm>, SendOutcome>> record_to_send_on(
    const connection::HsmConnection& connection) {
    auto connected = co_await connection.get_server_connection();
    if (!connected) co_return std::unexpected(SendOutcome{std::unexpected(std::move(connected.error())), false});
    co_return std::move(*connected);
}

// The secret request the attempt's maker laid out, sent once on `connection`; the request
// driver handed on only its header.
inline boost::asio::awaitable<SendOutcome> send_stashed(std::optional<marshaling::SecretHsmRequest>& stash,
                                                        connection::HsmConnection& connection) {
    auto request = std::move(*stash);
    stash.reset();
    auto connected = co_await record_to_send_on(connection);
    if (!connected) co_return std::move(connected.error());
    // Named: GCC 12 destroys a co_await result inside a braced initialiser twice.
    connection::SendResult result =
        co_await connection::send_secret_request(connection, std::move(*connected), std::move(request));
    co_return SendOutcome{std::move(result), true};
}

// One plain attempt of the record on its channel, handed over once the connection has a
// connected record to send on.
template <HsmCommand C>
boost::asio::awaitable<SendOutcome> send_plain_outcome(connection::HsmConnection& connection,
                                                       marshaling::HsmRequest request) {
    auto connected = co_await record_to_send_on(connection);
    if (!connected) co_return std::move(connected.error());
    connection::SendResult result;
    if constexpr (channel_of<C>() == CommandChannel::PlainManagement) {
        result = co_await cluster::send_plain_on_management(connection, std::move(*connected), std::move(request));
    } else {
        result = co_await connection::send_without_e2e(connection, std::move(*connected), std::move(request));
    }
    co_return SendOutcome{std::move(result), true};
}

template <class C>
using SecretStash = std::conditional_t<kSecretRequest<C>, std::optional<marshaling::SecretHsmRequest>, std::monostate>;

// The attempt's request once its session handle is known; nothing, with the error kept in
// `failure`, when the handle or the request failed. A secret request is laid out in `stash`
// and only its header handed on.
template <HsmCommand C>
std::optional<marshaling::HsmRequest> request_for(const C& command,
                                                  std::expected<std::uint32_t, core::HsmConnectionError> session_handle,
                                                  Prepared<C>& prepared, SecretStash<C>& stash,
                                                  std::optional<typename C::Error>& failure) {
    if (!session_handle) {
        failure.emplace(connection_error<C>(std::move(session_handle.error()), ConnectionStep::SessionHandle));
        return std::nullopt;
    }
    auto request = make_request(command, *session_handle, prepared);
    if (!request) {
        failure.emplace(C::error(FailureOf<C>::request(std::move(request.error()))));
        return std::nullopt;
    }
    trace_sending<C>();
    if constexpr (kSecretRequest<C>) {
        marshaling::HsmRequest header_only(request->header(), {}, {});
        stash.emplace(std::move(*request));
        return header_only;
    } else {
        (void)stash;
        return marshaling::HsmRequest(std::move(*request));
    }
}

// What run_command's maker works on, in run_command's frame.
template <HsmCommand C>
struct MakerParts {
    C* command;
    SecretStash<C>* stash;
    std::optional<typename C::Error>* failure;
};

}  // namespace command_detail

// The command sent to a connection the session chooses for `target`, anew for every attempt.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandReply<CommandOutput<C>>, typename C::Error>> run_command(
    const BreltonSessionInternal& session, RequestTarget target, C command, const DriverIo& io = default_driver_io()) {
    static_assert(!command_detail::ReadsSecretAnswer<C> ||
                      (!command_detail::kSecretRequest<C> && !command_detail::plain_channel<C>()),
                  "a secret answer comes end-to-end to a plain request");
    command_detail::check_plain_shape<C>();
    command_detail::check_steps<C>();
    using Error = typename C::Error;
    // A secret request waits here for its attempt's send.
    command_detail::SecretStash<C> stash;
    const DriverIo* sends = &io;
    // Only a secret or plain request has sends of its own; for the others an empty slot keeps
    // the frame small enough to be recycled.
    std::conditional_t<command_detail::kSecretRequest<C> || command_detail::plain_channel<C>(), DriverIo,
                       std::monostate>
        own_sends;
    if constexpr (command_detail::kSecretRequest<C>) {
        own_sends = DriverIo{[&stash](connection::HsmConnection& connection, marshaling::HsmRequest) {
                                 return command_detail::send_stashed(stash, connection);
                             },
                             io.send_secret, io.sleep};
        sends = &own_sends;
    } else if constexpr (command_detail::plain_channel<C>()) {
        own_sends = DriverIo{[](connection::HsmConnection& connection, marshaling::HsmRequest request) {
                                 return command_detail::send_plain_outcome<C>(connection, std::move(request));
                             },
                             io.send_secret, io.sleep};
        sends = &own_sends;
    }
    // The request driver's loop directly, its maker and its outcome's reading in this frame:
    // every command passes here.
    std::optional<Error> maker_failure;
    // The maker's steps hold one pointer each: a std::function keeps that without a heap block.
    command_detail::MakerParts<C> parts{&command, &stash, &maker_failure};
    driver_detail::ErasedMaker maker{
        .at_once = [parts = &parts](const std::shared_ptr<connection::HsmConnection>& connection)
            -> std::optional<std::optional<marshaling::HsmRequest>> {
            if constexpr (command_detail::Prepares<C>) {
                (void)parts, (void)connection;
                return std::nullopt;  // the record's own step may wait
            } else {
                command_detail::Prepared<C> prepared(std::in_place);
                std::expected<std::uint32_t, core::HsmConnectionError> session_handle{0U};
                if constexpr (!command_detail::plain_channel<C>()) {
                    auto now = connection->try_session_handle();
                    if (!now) return std::nullopt;
                    session_handle = std::move(*now);
                }
                return command_detail::request_for(*parts->command, std::move(session_handle), prepared, *parts->stash,
                                                   *parts->failure);
            }
        },
        .make = [parts = &parts](std::shared_ptr<connection::HsmConnection> connection)
            -> boost::asio::awaitable<std::optional<marshaling::HsmRequest>> {
            command_detail::Prepared<C> prepared;
            if constexpr (command_detail::Prepares<C>) {
                auto made = co_await command_detail::prepare(*parts->command, *connection);
                if (!made) {
                    parts->failure->emplace(std::move(made.error()));
                    co_return std::nullopt;
                }
                prepared = std::move(*made);
            } else {
                prepared.emplace();
            }
            std::expected<std::uint32_t, core::HsmConnectionError> session_handle{0U};
            if constexpr (!command_detail::plain_channel<C>()) session_handle = co_await connection->get_session_handle();
            co_return command_detail::request_for(*parts->command, std::move(session_handle), prepared, *parts->stash,
                                                  *parts->failure);
        }};
    const auto on_choice_error = [](GetHsmConnectionError e) { return C::error(FailureOf<C>::choice(std::move(e))); };
    command_detail::SendFailureInto<C> on_send_failure;
    auto outcome = co_await driver_detail::run_loop<command_detail::AnswerOf<C>>(session, target, C::kTraits.safety,
                                                                                 maker, *sends);
    auto answered = driver_detail::loop_result<Error>(std::move(outcome), maker_failure, on_choice_error, on_send_failure);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto read = command_detail::parse_answer(command, std::move(answered->response));
    if (!read) {
        Error refused = co_await command_detail::refusal(command, std::move(read.error()), *answered->connection);
        co_return std::unexpected(std::move(refused));
    }
    co_return CommandReply<CommandOutput<C>>{command_detail::accepted<C>(read), std::move(answered->connection)};
}

namespace command_detail {

// One request on one connection through `io`, sent again while that HSM answers that it is
// throttled.
template <class Result>
boost::asio::awaitable<Result> send_retrying_throttled(
    connection::HsmConnection& connection, marshaling::HsmRequest request,
    const std::function<boost::asio::awaitable<Result>(connection::HsmConnection&, marshaling::HsmRequest)>& send,
    const connection::RetrySleep& sleep) {
    Result first = co_await send(connection, request);
    std::function<boost::asio::awaitable<Result>()> again = [&connection, &request, &send]() {
        return send(connection, request);
    };
    co_return co_await connection::retry_while_throttled(connection.retry_strategy(), connection.display(),
                                                         std::move(first), std::move(again), sleep);
}

// Without `io`, a plain answer comes through the connection's own throttled sends.
template <HsmCommand C>
boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_on(connection::HsmConnection& connection,
                                                                                   C command, const CommandIo* io,
                                                                                   ConnectionHooksOf<C> hooks) {
    constexpr CommandChannel channel = channel_of<C>();
    static_assert(!plain_channel<C>() || !ReadsSecretAnswer<C>, "a secret answer comes on an end-to-end channel");
    check_plain_shape<C>();
    check_steps<C>();
    auto prepared = co_await prepare(command, connection);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    std::expected<std::uint32_t, core::HsmConnectionError> session_handle{0U};
    if constexpr (plain_channel<C>()) {
        // Nothing to ask for: the request carries no session handle.
    } else if (hooks.held_session_handle) {
        session_handle = *hooks.held_session_handle;
    } else if constexpr (channel == CommandChannel::Management) {
        session_handle = co_await connection.get_management_session_handle();
    } else {
        session_handle = co_await connection.get_session_handle();
    }
    if (!session_handle) {
        co_return std::unexpected(connection_error<C>(std::move(session_handle.error()), ConnectionStep::SessionHandle));
    }
    auto request = make_request(command, *session_handle, *prepared);
    if (!request) co_return std::unexpected(C::error(FailureOf<C>::request(std::move(request.error()))));
    trace_sending<C>();
    std::expected<AnswerOf<C>, core::HsmConnectionError> sent;
    if constexpr (kSecretRequest<C> && channel == CommandChannel::Management) {
        sent = co_await connection::send_secret_with_throttling_retry(connection, std::move(*request));
    } else if constexpr (kSecretRequest<C>) {
        sent = co_await connection::send_secret_crypto_with_throttling_retry(connection, std::move(*request));
    } else if constexpr (ReadsSecretAnswer<C> && channel == CommandChannel::Management) {
        static const std::function<boost::asio::awaitable<connection::SecretSendResult>(connection::HsmConnection&,
                                                                                        marshaling::HsmRequest)>
            management_send = connection::send_management_request_with_secret_response;
        static const connection::RetrySleep management_sleep = connection::sleep_for;
        sent = co_await send_retrying_throttled(connection, marshaling::HsmRequest(std::move(*request)), management_send,
                                                management_sleep);
    } else if constexpr (ReadsSecretAnswer<C>) {
        const CommandIo& sends = io != nullptr ? *io : default_command_io();
        sent = co_await send_retrying_throttled(connection, marshaling::HsmRequest(std::move(*request)),
                                                sends.send_secret, sends.sleep);
    } else if constexpr (plain_channel<C>()) {
        sent = co_await send_plain<C>(connection, marshaling::HsmRequest(std::move(*request)));
    } else if (io != nullptr) {
        sent = co_await send_retrying_throttled(connection, marshaling::HsmRequest(std::move(*request)), io->send,
                                                io->sleep);
    } else if constexpr (channel == CommandChannel::Management) {
        sent = co_await connection::send_with_throttling_retry(connection, marshaling::HsmRequest(std::move(*request)));
    } else {
        sent = co_await connection::send_crypto_with_throttling_retry(connection,
                                                                      marshaling::HsmRequest(std::move(*request)));
    }
    // A connection failure is the send's to record, not the command's.
    if (!sent) {
        if (hooks.send_failed) hooks.send_failed(connection, *session_handle);
        if (hooks.settle_send_failure) co_return hooks.settle_send_failure(std::move(sent.error()), std::as_const(connection));
        co_return std::unexpected(connection_error<C>(std::move(sent.error()), ConnectionStep::Send));
    }
    auto read = parse_answer(command, std::move(*sent));
    if (read) co_return accepted<C>(read);
    typename C::Error refused = co_await refusal(command, std::move(read.error()), connection);
    co_return std::unexpected(std::move(refused));
}

}  // namespace command_detail

// The command on one given connection (administration that speaks to every node, or a
// node already chosen), sent again while that HSM answers that it is throttled.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command) {
    return command_detail::run_on(connection, std::move(command), nullptr, {});
}

// The same with the caller's hooks.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command, ConnectionHooksOf<C> hooks) {
    static_assert(!command_detail::plain_channel<C>(), "a plain record's send has no session handle for a hook");
    return command_detail::run_on(connection, std::move(command), nullptr, hooks);
}

// The same through `io`'s sends, on the cryptographic channel.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command, const CommandIo& io) {
    static_assert(command_detail::channel_of<C>() == CommandChannel::Cryptographic,
                  "the scripted sends are the cryptographic channel's");
    return command_detail::run_on(connection, std::move(command), &io, {});
}

template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command, ConnectionHooksOf<C> hooks, const CommandIo& io) {
    static_assert(command_detail::channel_of<C>() == CommandChannel::Cryptographic,
                  "the scripted sends are the cryptographic channel's");
    return command_detail::run_on(connection, std::move(command), &io, hooks);
}

}  // namespace velmora::session
