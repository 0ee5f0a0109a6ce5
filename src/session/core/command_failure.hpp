#pragma once
// How a command's failure reaches its record: every kind the driver meets, read by the
// record's error function with one reader per kind, so that none is forgotten.

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/operation_error_blocks.hpp"
#include "session/core/connection_choice.hpp"

namespace velmora::session {

// Where a command's connection failed: taking its session handle, or sending.
enum class ConnectionStep : std::uint8_t { SessionHandle, Send };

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

}  // namespace velmora::session
