#pragma once
// The one path every HSM command takes. A command is a record of what differs between
// commands; the driver owns the steps they share: the connection and its session handle,
// the attempts of the request loop (on a connection chosen for each, or on one given
// connection with the throttling retry), the answer through the record's parser, and a
// refusal charged to the connection that answered. A record C gives:
//   using Error = ...;  static constexpr CommandTraits kTraits{.safety = ...};
//   request(std::uint32_t session_handle) const     std::expected<HsmRequest, X>, or of a
//                                                   SecretHsmRequest for a secret payload; no
//                                                   session handle on a plain channel
//   answer(HsmResponse or SecretHsmResponse) const  std::expected<Output, Y>; the secret form
//                                                   keeps a decrypted answer in secret memory
//   static Error error(CommandFailure<X, Y>)        every failure the driver meets
// and the steps its traits name: .prepares: awaitable<std::expected<P, Error>>
// prepare(HsmConnection&) const on the attempt's connection, the request then taking
// (session_handle, P); .refusal_line: refused(const HsmConnection&, const Error&) const;
// RefusalCharge::Own: static awaitable<std::expected<void, Error>> charge_refusal(const Y&,
// HsmConnection&), before the error function, its error ending the command. The key's
// availability step is run_key_command (session/availability/key_command.hpp).

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/core/metrics.hpp"
#include "session/core/request_driver.hpp"

namespace velmora::session {

// How a refusal of the record's parser is charged: to the connection's metrics as the error
// it became, not at all, or by the record's own charge_refusal.
enum class RefusalCharge : std::uint8_t { Metrics, None, Own };

// What a record fixes about its command. `safety` has no default: whether an attempt may be
// sent again is each command's own decision.
struct CommandTraits {
    RequestSafety safety;
    // On one given connection; on a chosen one every end-to-end request goes cryptographic.
    CommandChannel channel = CommandChannel::Management;
    // TRACE lines under `log_target` once the request is built, once the answer arrived and
    // once it was read; an empty one is not written, nor any without a target.
    std::string_view log_target{};
    std::string_view sending{};
    std::string_view received{};
    std::string_view processed{};
    RefusalCharge refusal_charge = RefusalCharge::Metrics;
    bool refusal_line = false;
    bool prepares = false;
};

// Where a command's connection failed: taking its session handle, or sending.
enum class ConnectionStep : std::uint8_t { SessionHandle, Send };

// Standard conversions named in place of a record's own reading of a failure kind: the
// builder's error boxed as internal, a failed choice (logged: its text at ERROR first), a
// connection's failure.
inline constexpr struct InternalRequestError {} internal_request_error{};
inline constexpr struct StandardChoiceError {} standard_choice_error{};
inline constexpr struct LoggedChoiceError {} logged_choice_error{};
inline constexpr struct StandardConnectionError {} standard_connection_error{};

// A failure the driver met on a command: the request builder's error (X), the parser's
// refusal (Y), the connection choice's failure, or the connection's at a step. read() takes
// one reader per kind, in that order, so that none is forgotten; X and Y may be one type.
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
    using Kind = std::variant<Request, Answer, Choice, Connection>;

    // Converted as a call of a record's error function converts its argument.
    template <class X2, class Y2>
        requires(!std::same_as<CommandFailure<X2, Y2>, CommandFailure> && std::convertible_to<X2, X> &&
                 std::convertible_to<Y2, Y>)
    CommandFailure(CommandFailure<X2, Y2>&& other)
        : kind_(std::visit(
              [](auto&& kind) -> Kind {
                  using K = std::remove_cvref_t<decltype(kind)>;
                  if constexpr (std::same_as<K, typename CommandFailure<X2, Y2>::Request>) return Request{std::move(kind.error)};
                  else if constexpr (std::same_as<K, typename CommandFailure<X2, Y2>::Answer>) return Answer{std::move(kind.error)};
                  else if constexpr (std::same_as<K, typename CommandFailure<X2, Y2>::Choice>) return Choice{std::move(kind.error)};
                  else return Connection{std::move(kind.error), kind.step};
              },
              std::move(other.kind_))) {}

    static CommandFailure request(X error) { return CommandFailure(Request{std::move(error)}); }
    static CommandFailure answer(Y error) { return CommandFailure(Answer{std::move(error)}); }
    static CommandFailure choice(GetHsmConnectionError error) { return CommandFailure(Choice{std::move(error)}); }
    static CommandFailure connection(core::HsmConnectionError error, ConnectionStep step) {
        return CommandFailure(Connection{std::move(error), step});
    }

    // The error the readers make of it: of the request reader's type, or after
    // internal_request_error of the answer reader's.
    template <class OnRequest, class OnAnswer, class OnChoice, class OnConnection,
              class Error = typename std::conditional_t<std::same_as<OnRequest, InternalRequestError>,
                                                        std::invoke_result<OnAnswer&, Y>, std::invoke_result<OnRequest&, X>>::type>
    [[nodiscard]] Error read(OnRequest on_request, OnAnswer on_answer, OnChoice on_choice, OnConnection on_connection) {
        static_assert(std::is_invocable_r_v<Error, OnAnswer&, Y>, "the answer's reader gives the request's error type");
        if (auto* request = std::get_if<Request>(&kind_)) {
            if constexpr (std::same_as<OnRequest, InternalRequestError>) {
                return core::to_operation_error<Error>(
                    core::ProviderError::internal(core::InnerErrorBox(std::move(request->error))));
            } else {
                return on_request(std::move(request->error));
            }
        }
        if (auto* answer = std::get_if<Answer>(&kind_)) return on_answer(std::move(answer->error));
        if (auto* choice = std::get_if<Choice>(&kind_)) {
            if constexpr (std::same_as<OnChoice, StandardChoiceError> || std::same_as<OnChoice, LoggedChoiceError>) {
                return get_hsm_connection_error_into_op_error<Error>(choice->error, std::same_as<OnChoice, LoggedChoiceError>);
            } else {
                static_assert(std::is_invocable_r_v<Error, OnChoice&, GetHsmConnectionError>,
                              "the choice's reader takes a GetHsmConnectionError");
                return on_choice(std::move(choice->error));
            }
        }
        auto& failed = std::get<Connection>(kind_);
        if constexpr (std::same_as<OnConnection, StandardConnectionError>) {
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
    explicit CommandFailure(Kind kind) : kind_(std::move(kind)) {}
    Kind kind_;
};

namespace command_detail {
template <class C>
concept ReadsSecretAnswer = requires(const C& c, marshaling::SecretHsmResponse response) { c.answer(std::move(response)); };
template <class C>
using AnswerOf = std::conditional_t<ReadsSecretAnswer<C>, marshaling::SecretHsmResponse, marshaling::HsmResponse>;
template <class C>
concept Prepares = C::kTraits.prepares;
template <class C>
struct PreparedOf {
    using type = std::monostate;
};
template <Prepares C>
struct PreparedOf<C> {
    using type = typename decltype(std::declval<const C&>().prepare(
        std::declval<connection::HsmConnection&>()))::value_type::value_type;
};
template <class C>
using Prepared = std::optional<typename PreparedOf<C>::type>;
template <class C>
concept TakesNoSessionHandle = requires(const C& c) { c.request(); };

template <class C>
auto make_request(const C& c, std::uint32_t session_handle, Prepared<C>& prepared) {
    if constexpr (Prepares<C>) {
        return c.request(session_handle, std::move(*prepared));
    } else if constexpr (TakesNoSessionHandle<C>) {
        return c.request();
    } else {
        return c.request(session_handle);
    }
}
template <class C>
using Made = decltype(make_request(std::declval<const C&>(), std::uint32_t{}, std::declval<Prepared<C>&>()));
template <class C>
using Parsed = decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()));
}  // namespace command_detail

// A record is checked in parts, so that the compiler names the part a record lacks.
template <class C>
concept CommandRecordTraits = requires {
    typename C::Error;
    { C::kTraits } -> std::same_as<const CommandTraits&>;
};
template <class C>
concept CommandRecordRequest = requires(const command_detail::Made<C>& made) {
    { made.has_value() } -> std::same_as<bool>;
    requires std::convertible_to<decltype(*made), marshaling::HsmRequest> ||
                 std::same_as<std::remove_cvref_t<decltype(*made)>, marshaling::SecretHsmRequest>;
};
template <class C>
concept CommandRecordAnswer = requires(const command_detail::Parsed<C>& read) {
    { read.has_value() } -> std::same_as<bool>;
};
// The failures a record's error function reads.
template <class C>
using FailureOf = CommandFailure<typename command_detail::Made<C>::error_type, typename command_detail::Parsed<C>::error_type>;
template <class C>
concept CommandRecordError = requires(FailureOf<C> failure) {
    { C::error(std::move(failure)) } -> std::same_as<typename C::Error>;
};
template <class C>
concept HsmCommand = CommandRecordTraits<C> && CommandRecordRequest<C> && CommandRecordAnswer<C> && CommandRecordError<C>;

// What the record's parser gives; a parser that gives nothing gives std::monostate here.
template <HsmCommand C>
using CommandOutput = std::conditional_t<std::is_void_v<typename command_detail::Parsed<C>::value_type>, std::monostate,
                                         typename command_detail::Parsed<C>::value_type>;

// What a command gave, and the connection that answered it.
template <class Output>
struct CommandReply {
    Output value;
    std::shared_ptr<connection::HsmConnection> connection;
};

// What a command on one given connection may take besides the record; plain values, so
// that a temporary of them may stand in a co_await's arguments.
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

template <HsmCommand C, std::string_view CommandTraits::*Line>
void trace() {
    constexpr std::string_view target = C::kTraits.log_target, line = C::kTraits.*Line;
    if constexpr (!target.empty() && !line.empty()) platform::log(platform::LogLevel::trace, target, "{}", line);
}

// A session handle belongs to the end-to-end session: a plain record has none, and only a
// plain one. A record gives the optional steps its traits name, and only those.
template <HsmCommand C, bool kPlain = C::kTraits.channel == CommandChannel::PlainManagement ||
                                      C::kTraits.channel == CommandChannel::PlainCryptographic,
          bool kSecretRequest =
              std::same_as<std::remove_cvref_t<decltype(*std::declval<Made<C>&>())>, marshaling::SecretHsmRequest>>
struct Side {
    static_assert(kPlain == TakesNoSessionHandle<C>, "a record's request takes no session handle exactly on a plain channel");
    static_assert(!kPlain || !kSecretRequest, "a secret request travels end-to-end");
    static_assert(!ReadsSecretAnswer<C> || (!kSecretRequest && !kPlain), "a secret answer comes end-to-end to a plain request");
    static_assert(C::kTraits.prepares == requires(const C& c, connection::HsmConnection& h) { c.prepare(h); },
                  "a record gives prepare(connection) exactly when its traits say .prepares");
    static_assert(C::kTraits.refusal_line == requires(const C& c, const connection::HsmConnection& h,
                                                      const typename C::Error& e) { c.refused(h, e); },
                  "a record gives refused(connection, error) exactly when its traits say .refusal_line");
    static_assert((C::kTraits.refusal_charge == RefusalCharge::Own) ==
                      requires(const typename Parsed<C>::error_type& y, connection::HsmConnection& h) {
                          C::charge_refusal(y, h);
                      },
                  "a record gives charge_refusal(refusal, connection) exactly when its traits say RefusalCharge::Own");

    const C& command;
    std::optional<std::uint32_t> held;  // a session handle the caller holds
    bool given;                         // one given connection: its channel's session handle
    Prepared<C> prepared{};
    std::optional<typename C::Error> failure{};
    std::uint32_t session_handle = 0;

    static boost::asio::awaitable<bool> prepare(void* self, connection::HsmConnection& connection) {
        auto& side = *static_cast<Side*>(self);
        auto made = co_await side.command.prepare(connection);
        if (!made) {
            side.failure.emplace(std::move(made.error()));
            co_return false;
        }
        side.prepared.emplace(std::move(*made));
        co_return true;
    }

    // A plain call: a request whose parts are at hand costs no frame.
    static void make(void* self, connection::HsmConnection& connection, connection::AttemptRequest& out) {
        auto& side = *static_cast<Side*>(self);
        std::expected<std::uint32_t, core::HsmConnectionError> handle{0U};
        if constexpr (!kPlain) {
            if (side.held) {
                handle = *side.held;
            } else if (side.given && C::kTraits.channel == CommandChannel::Management) {
                handle = connection.get_management_session_handle();
            } else {
                handle = connection.get_session_handle();
            }
        }
        if (!handle) {
            side.failure.emplace(C::error(FailureOf<C>::connection(std::move(handle.error()), ConnectionStep::SessionHandle)));
            return;
        }
        side.session_handle = *handle;
        if constexpr (!Prepares<C>) side.prepared.emplace();
        auto request = make_request(side.command, *handle, side.prepared);
        if (!request) {
            side.failure.emplace(C::error(FailureOf<C>::request(std::move(request.error()))));
            return;
        }
        trace<C, &CommandTraits::sending>();
        out.template emplace<std::conditional_t<kSecretRequest, marshaling::SecretHsmRequest, marshaling::HsmRequest>>(
            std::move(*request));
    }

    // The loop's cell of sends: by the channel, and by what of the command is secret. On a
    // chosen connection every end-to-end request goes cryptographic.
    connection::RequestSteps steps() {
        const CommandChannel channel = !given && C::kTraits.channel == CommandChannel::Management
                                           ? CommandChannel::Cryptographic : C::kTraits.channel;
        const Secrecy secrecy = kSecretRequest ? Secrecy::Request : ReadsSecretAnswer<C> ? Secrecy::Answer : Secrecy::None;
        connection::RequestSteps out{this, nullptr, &Side::make, {channel, secrecy}};
        if constexpr (Prepares<C>) out.prepare = &Side::prepare;
        return out;
    }

    // The loop's failure read the record's way; a failed step's error is the one it kept.
    typename C::Error failed(connection::LoopOutcome<AnswerOf<C>>& outcome, std::optional<GetHsmConnectionError>& choice) {
        if (std::holds_alternative<connection::ChoiceFailed>(outcome)) return C::error(FailureOf<C>::choice(std::move(*choice)));
        if (auto* error = std::get_if<core::HsmConnectionError>(&outcome)) {
            return C::error(FailureOf<C>::connection(std::move(*error), ConnectionStep::Send));
        }
        return std::move(*failure);
    }

    // The answer through the record's parser, with its lines; a plain call, so that an
    // accepted answer costs no frame.
    Parsed<C> parse(AnswerOf<C>&& response) const {
        trace<C, &CommandTraits::received>();
        auto read = command.answer(std::move(response));
        if (read) trace<C, &CommandTraits::processed>();
        return read;
    }
    static CommandOutput<C> accepted(Parsed<C>& read) {
        if constexpr (std::is_void_v<typename Parsed<C>::value_type>) {
            return std::monostate{};
        } else {
            return std::move(*read);
        }
    }

    // A refusal, charged to the connection that gave it: the only part of reading an answer
    // that may wait.
    boost::asio::awaitable<typename C::Error> refusal(Parsed<C>& read, connection::HsmConnection& connection) const {
        if constexpr (C::kTraits.refusal_charge == RefusalCharge::Own) {
            auto charged = co_await C::charge_refusal(std::as_const(read.error()), connection);
            if (!charged) co_return std::move(charged.error());
            co_return C::error(FailureOf<C>::answer(std::move(read.error())));
        } else {
            auto error = C::error(FailureOf<C>::answer(std::move(read.error())));
            if constexpr (C::kTraits.refusal_line) command.refused(connection, error);
            if constexpr (C::kTraits.refusal_charge == RefusalCharge::Metrics) co_await update_metrics(error, connection);
            co_return error;
        }
    }
};

}  // namespace command_detail

// The command sent to a connection the session chooses for `target`, anew for every attempt.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandReply<CommandOutput<C>>, typename C::Error>>
run_session_request(const BreltonSessionInternal& session, RequestTarget target, C command,
                    const DriverIo& io = default_driver_io()) {
    command_detail::Side<C> side{command, std::nullopt, false};
    driver_detail::SessionChoice choice(session, target);
    auto outcome = co_await choice.run<command_detail::AnswerOf<C>>(C::kTraits.safety, side.steps(), io);
    auto* answered = std::get_if<AnsweredBy<command_detail::AnswerOf<C>>>(&outcome);
    if (answered == nullptr) co_return std::unexpected(side.failed(outcome, choice.failure));
    auto read = side.parse(std::move(answered->response));
    if (!read) co_return std::unexpected(co_await side.refusal(read, *answered->connection));
    co_return CommandReply<CommandOutput<C>>{side.accepted(read), std::move(answered->connection)};
}

// The command on one given connection (administration that speaks to every node, or a
// node already chosen), made once and sent again while that HSM answers that it is
// throttled; a plain channel's request goes once.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command, ConnectionHooksOf<C> hooks = {},
    const DriverIo& io = default_driver_io()) {
    command_detail::Side<C> side{command, hooks.held_session_handle, true};
    const connection::RequestSteps steps = side.steps();
    auto outcome = co_await connection::run_request_loop<command_detail::AnswerOf<C>>(
        connection::given_connection_machine(steps.prepare != nullptr, steps.route, io), {.given = &connection},
        connection.retry_strategy(), steps, io);
    if (auto* failed = std::get_if<core::HsmConnectionError>(&outcome)) {
        // A connection failure is the send's to record, not the command's.
        if (hooks.send_failed) hooks.send_failed(connection, side.session_handle);
        if (hooks.settle_send_failure) co_return hooks.settle_send_failure(std::move(*failed), std::as_const(connection));
    }
    auto* answered = std::get_if<AnsweredBy<command_detail::AnswerOf<C>>>(&outcome);
    std::optional<GetHsmConnectionError> no_choice;
    if (answered == nullptr) co_return std::unexpected(side.failed(outcome, no_choice));
    auto read = side.parse(std::move(answered->response));
    if (read) co_return side.accepted(read);
    co_return std::unexpected(co_await side.refusal(read, connection));
}

}  // namespace velmora::session
