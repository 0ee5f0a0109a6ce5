#pragma once
// What a command record gives the command driver, its failures, and the checks that refuse
// a record lacking a part by the name of that part. A record C gives:
//   using Error = ...;                                the operation's error
//   static constexpr CommandTraits kTraits{.safety = ...};
//                                                     its fixed facts, by designated initialisers
//   request(std::uint32_t session_handle) const       codec request, std::expected<HsmRequest, X>,
//                                                     or a marshaling::SecretHsmRequest for a
//                                                     secret payload (laid out in secret memory
//                                                     for every attempt); none on a plain channel
//   answer(marshaling::HsmResponse) const             codec parser, std::expected<Output, Y>
//     or answer(marshaling::SecretHsmResponse) const  an answer decrypted straight into secret
//                                                     memory and kept there
//   static Error error(CommandFailure<X, Y>)          every failure the driver meets
// The steps a record may add are named in its traits and then required (check_steps):
//   .prepares: prepare(HsmConnection&) const          a step on the attempt's connection before
//                                                     its request: awaitable<std::expected<P, Error>>;
//                                                     the request then takes (session_handle, P)
//   .refusal_line: void refused(const HsmConnection&, const Error&) const
//                                                     the record's line on a refused answer
//   .refusal_charge = RefusalCharge::Own:
//     static awaitable<std::expected<void, Error>> charge_refusal(const Y&, HsmConnection&)
//                                                     its own charging of a refusal, before the
//                                                     error function; its error ends the command

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/core/request_driver.hpp"

namespace velmora::session {

// How an answer the record's parser refused is charged: to the connection's metrics as the
// error it became, not at all, or by the record's own charge_refusal.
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
    bool refusal_line = false;  // the record gives refused(connection, error)
    bool prepares = false;      // the record gives prepare(connection)
};

// Where a command's connection failed: taking its session handle, or sending.
enum class ConnectionStep : std::uint8_t { SessionHandle, Send };

// Standard conversions named in place of a record's own reading of a failure kind: the
// builder's error boxed as internal, a failed choice (logged_choice_error: its text at
// ERROR first), a connection's failure.
struct InternalRequestError {};
struct StandardChoiceError {};
struct LoggedChoiceError {};
struct StandardConnectionError {};
inline constexpr InternalRequestError internal_request_error{};
inline constexpr StandardChoiceError standard_choice_error{};
inline constexpr LoggedChoiceError logged_choice_error{};
inline constexpr StandardConnectionError standard_connection_error{};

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

    // A failure read as a record's error function names it: the builder's error or the
    // refusal converted as a call of that function converts its argument.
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

    template <class OnRequest, class OnAnswer>
    using ReadError = typename std::conditional_t<std::same_as<OnRequest, InternalRequestError>,
                                                  std::invoke_result<OnAnswer&, Y>, std::invoke_result<OnRequest&, X>>::type;

    static CommandFailure request(X error) { return CommandFailure(Request{std::move(error)}); }
    static CommandFailure answer(Y error) { return CommandFailure(Answer{std::move(error)}); }
    static CommandFailure choice(GetHsmConnectionError error) { return CommandFailure(Choice{std::move(error)}); }
    static CommandFailure connection(core::HsmConnectionError error, ConnectionStep step) {
        return CommandFailure(Connection{std::move(error), step});
    }

    // The error the readers make of this failure (the request's reader's type, or the
    // answer's after internal_request_error).
    template <class OnRequest, class OnAnswer, class OnChoice, class OnConnection>
    [[nodiscard]] ReadError<OnRequest, OnAnswer> read(OnRequest on_request, OnAnswer on_answer, OnChoice on_choice,
                                                      OnConnection on_connection) {
        using Error = ReadError<OnRequest, OnAnswer>;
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
    using type =
        typename decltype(std::declval<const C&>().prepare(std::declval<connection::HsmConnection&>()))::value_type::value_type;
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
concept CommandRecordAnswer = requires(const C& c, command_detail::AnswerOf<C> response) {
    { c.answer(std::move(response)).has_value() } -> std::same_as<bool>;
};

namespace command_detail {
template <class C>
using AnswerErrorOf = typename decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()))::error_type;
}  // namespace command_detail

// The failures a record's error function reads.
template <class C>
using FailureOf = CommandFailure<typename command_detail::Made<C>::error_type, command_detail::AnswerErrorOf<C>>;

template <class C>
concept CommandRecordError = requires(FailureOf<C> failure) {
    { C::error(std::move(failure)) } -> std::same_as<typename C::Error>;
};

template <class C>
concept HsmCommand = CommandRecordTraits<C> && CommandRecordRequest<C> && CommandRecordAnswer<C> && CommandRecordError<C>;

namespace command_detail {
template <class C>
using ParsedValue = typename decltype(std::declval<const C&>().answer(std::declval<AnswerOf<C>>()))::value_type;
template <class C>
inline constexpr bool kSecretRequest =
    std::same_as<std::remove_cvref_t<decltype(*std::declval<Made<C>&>())>, marshaling::SecretHsmRequest>;
template <class C>
inline constexpr bool kPlainChannel = C::kTraits.channel == CommandChannel::PlainManagement ||
                                      C::kTraits.channel == CommandChannel::PlainCryptographic;
}  // namespace command_detail

// What the record's parser gives; a parser that gives nothing gives std::monostate here.
template <HsmCommand C>
using CommandOutput = std::conditional_t<std::is_void_v<command_detail::ParsedValue<C>>, std::monostate,
                                         command_detail::ParsedValue<C>>;

namespace command_detail {

// A record's shape: a session handle belongs to the end-to-end session, so a plain record
// has none, and only a plain one; its optional steps are named in its traits, and a named
// one must be there.
template <HsmCommand C>
constexpr void check_record() {
    static_assert(kPlainChannel<C> == TakesNoSessionHandle<C>,
                  "a record's request takes no session handle exactly when it travels on a plain channel");
    static_assert(!kPlainChannel<C> || !kSecretRequest<C>, "a secret request travels end-to-end");
    static_assert(!ReadsSecretAnswer<C> || (!kSecretRequest<C> && !kPlainChannel<C>),
                  "a secret answer comes end-to-end to a plain request");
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
}

}  // namespace command_detail

}  // namespace velmora::session
