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
//   static constexpr RequestSafety kSafety;              whether an attempt may be repeated
//   request(std::uint32_t session_handle) const          codec request, std::expected<HsmRequest, X>
//   answer(marshaling::HsmResponse) const                codec parser, std::expected<Output, Y>
//   static Error request_error(X), answer_error(Y)       the record's error table
// and may give:
//   static Error choice_error(GetHsmConnectionError)     a failed connection choice (default:
//                                                        the standard conversion, no line)
//   static constexpr CommandChannel kChannel             for run_command_on (default: management)
//   static constexpr std::string_view kLogTarget, kSending, kReceived, kProcessed
//                                                        TRACE lines once the request is built,
//                                                        once the answer arrived and once it was read
//   static constexpr bool kChargesRefusal                whether an answer the parser refuses
//                                                        counts against the connection (default: yes)
//   static void send_failed(const HsmConnection&, std::uint32_t session_handle)
//                                                        the record's line when run_command_on's
//                                                        send fails
//   static Error session_handle_error(core::HsmConnectionError)
//                                                        a connection that has no session handle
//                                                        (default: the standard conversion)
//   static Error send_error(core::HsmConnectionError)    a send given up on: the last attempt's
//                                                        for run_command, the one send's for
//                                                        run_command_on (default: the standard
//                                                        conversion)
// The key's availability step is run_key_command (session/availability/key_command.hpp).

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "connection/throttled_send.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/packet.hpp"
#include "platform/log.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/metrics.hpp"
#include "session/core/request_driver.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

// Which of a node's two connections a command given one connection travels on.
enum class CommandChannel : std::uint8_t { Management, Cryptographic };

template <class C>
concept HsmCommand = requires(const C& c, std::uint32_t session_handle, marshaling::HsmResponse response) {
    typename C::Error;
    { C::kSafety } -> std::convertible_to<RequestSafety>;
    { c.request(session_handle).has_value() } -> std::same_as<bool>;
    { *c.request(session_handle) } -> std::convertible_to<marshaling::HsmRequest>;
    { C::request_error(std::move(c.request(session_handle).error())) } -> std::same_as<typename C::Error>;
    { c.answer(std::move(response)).has_value() } -> std::same_as<bool>;
    { C::answer_error(std::move(c.answer(std::move(response)).error())) } -> std::same_as<typename C::Error>;
};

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
using ParsedValue = typename decltype(std::declval<const C&>().answer(std::declval<marshaling::HsmResponse>()))::value_type;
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

namespace command_detail {

template <HsmCommand C>
constexpr CommandChannel channel_of() {
    if constexpr (requires { C::kChannel; }) {
        return C::kChannel;
    } else {
        return CommandChannel::Management;
    }
}

template <HsmCommand C>
constexpr bool charges_refusal() {
    if constexpr (requires { C::kChargesRefusal; }) {
        return C::kChargesRefusal;
    } else {
        return true;
    }
}

template <HsmCommand C>
typename C::Error session_handle_error(core::HsmConnectionError error) {
    if constexpr (requires { C::session_handle_error(std::move(error)); }) {
        return C::session_handle_error(std::move(error));
    } else {
        return core::to_operation_error<typename C::Error>(std::move(error));
    }
}

template <HsmCommand C>
typename C::Error send_error(core::HsmConnectionError error) {
    if constexpr (requires { C::send_error(std::move(error)); }) {
        return C::send_error(std::move(error));
    } else {
        return core::to_operation_error<typename C::Error>(std::move(error));
    }
}

template <HsmCommand C>
void trace(std::string_view line) {
    if constexpr (requires { C::kLogTarget; }) platform::log(platform::LogLevel::trace, C::kLogTarget, "{}", line);
}

template <HsmCommand C>
void trace_received() {
    if constexpr (requires { C::kReceived; }) trace<C>(C::kReceived);
}

template <HsmCommand C>
void trace_processed() {
    if constexpr (requires { C::kProcessed; }) trace<C>(C::kProcessed);
}

template <HsmCommand C>
void trace_sending() {
    if constexpr (requires { C::kSending; }) trace<C>(C::kSending);
}

// The answer read by the record's parser; a refusal is charged to the connection that gave it.
template <HsmCommand C>
boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> read_answer(
    const C& command, marshaling::HsmResponse response, connection::HsmConnection& connection) {
    trace_received<C>();
    auto read = command.answer(std::move(response));
    if (!read) {
        auto error = C::answer_error(std::move(read.error()));
        if constexpr (charges_refusal<C>()) co_await update_metrics(error, connection);
        co_return std::unexpected(std::move(error));
    }
    trace_processed<C>();
    if constexpr (std::is_void_v<ParsedValue<C>>) {
        co_return std::monostate{};
    } else {
        co_return std::move(*read);
    }
}

}  // namespace command_detail

// The command sent to a connection the session chooses for `target`, anew for every attempt.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandReply<CommandOutput<C>>, typename C::Error>> run_command(
    const BreltonSessionInternal& session, RequestTarget target, C command, const DriverIo& io = default_driver_io()) {
    using Error = typename C::Error;
    RequestMaker<Error> maker = [&command](std::shared_ptr<connection::HsmConnection> connection)
        -> boost::asio::awaitable<std::expected<marshaling::HsmRequest, Error>> {
        auto session_handle = co_await connection->get_session_handle();
        if (!session_handle) co_return std::unexpected(command_detail::session_handle_error<C>(std::move(session_handle.error())));
        auto request = command.request(*session_handle);
        if (!request) co_return std::unexpected(C::request_error(std::move(request.error())));
        command_detail::trace_sending<C>();
        co_return marshaling::HsmRequest(std::move(*request));
    };
    ChoiceErrorInto<Error> on_choice_error;
    if constexpr (requires(GetHsmConnectionError e) { C::choice_error(std::move(e)); }) {
        on_choice_error = [](GetHsmConnectionError e) { return C::choice_error(std::move(e)); };
    }
    ConnectionErrorInto<Error> on_send_error;
    if constexpr (requires(core::HsmConnectionError e) { C::send_error(std::move(e)); }) {
        on_send_error = [](core::HsmConnectionError e) { return C::send_error(std::move(e)); };
    }
    auto answered = co_await run_session_request<Error>(session, std::move(target), C::kSafety, std::move(maker),
                                                        std::move(on_choice_error), io, std::move(on_send_error));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto read = co_await command_detail::read_answer(command, std::move(answered->response), *answered->connection);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return CommandReply<CommandOutput<C>>{std::move(*read), std::move(answered->connection)};
}

// The command on one given connection (administration that speaks to every node, or a
// node already chosen), sent again while that HSM answers that it is throttled.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command) {
    constexpr CommandChannel channel = command_detail::channel_of<C>();
    std::expected<std::uint32_t, core::HsmConnectionError> session_handle;
    if constexpr (channel == CommandChannel::Management) {
        session_handle = co_await connection.get_management_session_handle();
    } else {
        session_handle = co_await connection.get_session_handle();
    }
    if (!session_handle) co_return std::unexpected(command_detail::session_handle_error<C>(std::move(session_handle.error())));
    auto request = command.request(*session_handle);
    if (!request) co_return std::unexpected(C::request_error(std::move(request.error())));
    command_detail::trace_sending<C>();
    connection::SendResult sent;
    if constexpr (channel == CommandChannel::Management) {
        sent = co_await connection::send_with_throttling_retry(connection, marshaling::HsmRequest(std::move(*request)));
    } else {
        sent = co_await connection::send_crypto_with_throttling_retry(connection,
                                                                      marshaling::HsmRequest(std::move(*request)));
    }
    // A connection failure is the send's to record, not the command's.
    if (!sent) {
        if constexpr (requires { C::send_failed(connection, *session_handle); }) {
            C::send_failed(connection, *session_handle);
        }
        co_return std::unexpected(command_detail::send_error<C>(std::move(sent.error())));
    }
    co_return co_await command_detail::read_answer(command, std::move(*sent), connection);
}

}  // namespace velmora::session
