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
//                                                        run_command_on: the cryptographic channel)
//   static Error request_error(X), answer_error(Y)       the record's error table
// (HsmCommand checks them; a record that lacks one is refused by the name of its part), and
// may give:
//   static Error choice_error(GetHsmConnectionError)     a failed connection choice (default:
//                                                        the standard conversion, no line)
//   static void send_failed(const HsmConnection&, std::uint32_t session_handle)
//                                                        the record's line when run_command_on's
//                                                        send fails
//   static Error connection_error(core::HsmConnectionError, ConnectionStep)
//                                                        a connection failure at the session
//                                                        handle or at the send, read the record's
//                                                        way (default: the standard conversion
//                                                        at both)
//   static awaitable<std::expected<void, Error>> charge_refusal(const Y&, HsmConnection&)
//                                                        the record's own charging of an answer its
//                                                        parser refused, in place of update_metrics
//                                                        and before answer_error; an error it gives
//                                                        ends the command in place of the refusal's
//   std::uint32_t held_session_handle() const            for run_command_on: the session handle of
//                                                        that connection its caller already holds
//                                                        (and reads its failure itself), used
//                                                        instead of asking the connection
//   void refused(const HsmConnection&, const Error&) const
//                                                        the record's line when its parser refuses
//                                                        the answer, before the refusal is charged
//   static std::expected<Output, Error> settle_send_failure(core::HsmConnectionError, const HsmConnection&)
//                                                        for run_command_on: a failed send read the
//                                                        record's way, which may be the command's
//                                                        success, in place of connection_error at
//                                                        the send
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
//   prepare(HsmConnection&) const                        a step on the connection an attempt goes
//                                                        to, before its session handle and its
//                                                        request: awaitable<std::expected<P, Error>>;
//                                                        the record's request then takes
//                                                        (session_handle, P)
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
    bool charges_refusal = true;  // whether an answer the parser refuses counts against the connection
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
concept Prepares = requires(const C& c, connection::HsmConnection& connection) { c.prepare(connection); };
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
    { C::request_error(std::move(command_detail::make_request(c, session_handle, prepared).error())) }
        -> std::same_as<typename C::Error>;
};

template <class C>
concept CommandRecordAnswer = requires(const C& c, command_detail::AnswerOf<C> response) {
    { c.answer(std::move(response)).has_value() } -> std::same_as<bool>;
    { C::answer_error(std::move(c.answer(std::move(response)).error())) } -> std::same_as<typename C::Error>;
};

template <class C>
concept HsmCommand = CommandRecordTraits<C> && CommandRecordRequest<C> && CommandRecordAnswer<C>;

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
    static_assert(!plain_channel<C>() || !requires(const C& c) { c.held_session_handle(); },
                  "a plain record holds no session handle");
    static_assert(!plain_channel<C>() || !requires(const connection::HsmConnection& c) { C::send_failed(c, 0U); },
                  "a plain record's send has no session handle to name");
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
constexpr bool settles_send_failures() {
    return requires(core::HsmConnectionError e, const connection::HsmConnection& connection) {
        { C::settle_send_failure(std::move(e), connection) }
            -> std::same_as<std::expected<CommandOutput<C>, typename C::Error>>;
    };
}

template <HsmCommand C>
constexpr bool charges_refusal() {
    return C::kTraits.charges_refusal;
}

template <HsmCommand C>
constexpr bool reads_connection_errors() {
    return requires(core::HsmConnectionError e, ConnectionStep step) {
        { C::connection_error(std::move(e), step) } -> std::same_as<typename C::Error>;
    };
}

template <HsmCommand C>
typename C::Error connection_error(core::HsmConnectionError error, ConnectionStep step) {
    if constexpr (reads_connection_errors<C>()) {
        return C::connection_error(std::move(error), step);
    } else {
        return core::to_operation_error<typename C::Error>(std::move(error));
    }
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

// The answer read by the record's parser; a refusal is charged to the connection that gave it.
template <HsmCommand C>
boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> read_answer(
    const C& command, AnswerOf<C> response, connection::HsmConnection& connection) {
    trace_received<C>();
    auto read = command.answer(std::move(response));
    if constexpr (requires { C::charge_refusal(read.error(), connection); }) {
        if (!read) {
            auto charged = co_await C::charge_refusal(std::as_const(read.error()), connection);
            if (!charged) co_return std::unexpected(std::move(charged.error()));
            co_return std::unexpected(C::answer_error(std::move(read.error())));
        }
    }
    if (!read) {
        auto error = C::answer_error(std::move(read.error()));
        if constexpr (requires { command.refused(connection, error); }) command.refused(connection, error);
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

}  // namespace command_detail

// The command sent to a connection the session chooses for `target`, anew for every attempt.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandReply<CommandOutput<C>>, typename C::Error>> run_command(
    const BreltonSessionInternal& session, RequestTarget target, C command, const DriverIo& io = default_driver_io()) {
    static_assert(!requires(const C& c) { c.held_session_handle(); },
                  "a held session handle belongs to one connection: send it with run_command_on");
    static_assert(!command_detail::ReadsSecretAnswer<C> ||
                      (!command_detail::kSecretRequest<C> && !command_detail::plain_channel<C>()),
                  "a secret answer comes end-to-end to a plain request");
    static_assert(!command_detail::settles_send_failures<C>(),
                  "a send the request driver gave up on is an error: settle it with run_command_on");
    command_detail::check_plain_shape<C>();
    using Error = typename C::Error;
    // A secret request waits here for its attempt's send.
    command_detail::SecretStash<C> stash;
    const DriverIo* sends = &io;
    DriverIo own_sends;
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
    RequestMaker<Error> maker = [&command, &stash](std::shared_ptr<connection::HsmConnection> connection)
        -> boost::asio::awaitable<std::expected<marshaling::HsmRequest, Error>> {
        auto prepared = co_await command_detail::prepare(command, *connection);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        std::expected<std::uint32_t, core::HsmConnectionError> session_handle{0U};
        if constexpr (!command_detail::plain_channel<C>()) session_handle = co_await connection->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(
                command_detail::connection_error<C>(std::move(session_handle.error()), ConnectionStep::SessionHandle));
        }
        auto request = command_detail::make_request(command, *session_handle, *prepared);
        if (!request) co_return std::unexpected(C::request_error(std::move(request.error())));
        command_detail::trace_sending<C>();
        if constexpr (command_detail::kSecretRequest<C>) {
            marshaling::HsmRequest header_only(request->header(), {}, {});
            stash.emplace(std::move(*request));
            co_return header_only;
        } else {
            (void)stash;
            co_return marshaling::HsmRequest(std::move(*request));
        }
    };
    ChoiceErrorInto<Error> on_choice_error;
    if constexpr (requires(GetHsmConnectionError e) { C::choice_error(std::move(e)); }) {
        on_choice_error = [](GetHsmConnectionError e) { return C::choice_error(std::move(e)); };
    }
    command_detail::SendFailureInto<C> on_send_failure;
    auto answered = co_await run_session_request<Error, command_detail::SendFailureInto<C>, command_detail::AnswerOf<C>>(
        session, std::move(target), C::kTraits.safety, std::move(maker), std::move(on_choice_error), *sends, on_send_failure);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    auto read = co_await command_detail::read_answer(command, std::move(answered->response), *answered->connection);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return CommandReply<CommandOutput<C>>{std::move(*read), std::move(answered->connection)};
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
                                                                                   C command, const CommandIo* io) {
    constexpr CommandChannel channel = channel_of<C>();
    static_assert(channel == CommandChannel::Cryptographic || !ReadsSecretAnswer<C>,
                  "a secret answer comes on the cryptographic channel");
    check_plain_shape<C>();
    auto prepared = co_await prepare(command, connection);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    std::expected<std::uint32_t, core::HsmConnectionError> session_handle{0U};
    if constexpr (plain_channel<C>()) {
        // Nothing to ask for: the request carries no session handle.
    } else if constexpr (requires { { command.held_session_handle() } -> std::convertible_to<std::uint32_t>; }) {
        session_handle = command.held_session_handle();
    } else if constexpr (channel == CommandChannel::Management) {
        session_handle = co_await connection.get_management_session_handle();
    } else {
        session_handle = co_await connection.get_session_handle();
    }
    if (!session_handle) {
        co_return std::unexpected(connection_error<C>(std::move(session_handle.error()), ConnectionStep::SessionHandle));
    }
    auto request = make_request(command, *session_handle, *prepared);
    if (!request) co_return std::unexpected(C::request_error(std::move(request.error())));
    trace_sending<C>();
    std::expected<AnswerOf<C>, core::HsmConnectionError> sent;
    if constexpr (kSecretRequest<C> && channel == CommandChannel::Management) {
        sent = co_await connection::send_secret_with_throttling_retry(connection, std::move(*request));
    } else if constexpr (kSecretRequest<C>) {
        sent = co_await connection::send_secret_crypto_with_throttling_retry(connection, std::move(*request));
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
        if constexpr (requires { C::send_failed(connection, *session_handle); }) {
            C::send_failed(connection, *session_handle);
        }
        if constexpr (settles_send_failures<C>()) {
            co_return C::settle_send_failure(std::move(sent.error()), std::as_const(connection));
        } else {
            co_return std::unexpected(connection_error<C>(std::move(sent.error()), ConnectionStep::Send));
        }
    }
    co_return co_await read_answer(command, std::move(*sent), connection);
}

}  // namespace command_detail

// The command on one given connection (administration that speaks to every node, or a
// node already chosen), sent again while that HSM answers that it is throttled.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command) {
    return command_detail::run_on(connection, std::move(command), nullptr);
}

// The same through `io`'s sends, on the cryptographic channel.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command, const CommandIo& io) {
    static_assert(command_detail::channel_of<C>() == CommandChannel::Cryptographic,
                  "the scripted sends are the cryptographic channel's");
    return command_detail::run_on(connection, std::move(command), &io);
}

}  // namespace velmora::session
