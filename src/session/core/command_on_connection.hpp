#pragma once
// run_command_on: a command on one given connection, sent again while that HSM answers that
// it is throttled. It may be given a CommandIo: the exchange then goes through its sends (a
// test scripts them) with the same throttling retry.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cluster/client_data.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/throttled_send.hpp"
#include "marshaling/packet.hpp"
#include "session/core/command_record.hpp"
#include "session/core/command_steps.hpp"

namespace velmora::session {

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
        session_handle = connection.get_management_session_handle();
    } else {
        session_handle = connection.get_session_handle();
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
