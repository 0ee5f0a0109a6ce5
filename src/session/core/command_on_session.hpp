#pragma once
// run_command: a command sent to a connection the session chooses, anew for every attempt,
// through the request driver's loop, with the answer read by the record's parser.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cluster/client_data.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/throttled_send.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/core/command_record.hpp"
#include "session/core/command_steps.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"

namespace velmora::session {

// What a command gave, and the connection that answered it.
template <class Output>
struct CommandReply {
    Output value;
    std::shared_ptr<connection::HsmConnection> connection;
};

namespace command_detail {

// A send the request driver gave up on, read the record's way.
template <HsmCommand C>
struct SendFailureInto {
    typename C::Error operator()(core::HsmConnectionError error) const {
        return connection_error<C>(std::move(error), ConnectionStep::Send);
    }
};

// The connection's connected record, which a send takes first: without one nothing
// leaves for the HSM, so the request is not handed over.
inline boost::asio::awaitable<std::expected<std::shared_ptr<const connection::ConnectedHsm>, SendOutcome>> record_to_send_on(
    const connection::HsmConnection& connection) {
    auto connected = connection.get_server_connection();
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

// The attempt's request once its session handle is known, put in `out`; nothing, with the
// error kept in `failure`, when the handle or the request failed. A secret request is laid
// out in `stash` and only its header handed on.
template <HsmCommand C>
void request_for(const C& command, std::expected<std::uint32_t, core::HsmConnectionError>&& session_handle,
                 Prepared<C>& prepared, SecretStash<C>& stash, std::optional<typename C::Error>& failure,
                 std::optional<marshaling::HsmRequest>& out) {
    if (!session_handle) {
        failure.emplace(connection_error<C>(std::move(session_handle.error()), ConnectionStep::SessionHandle));
        return;
    }
    auto request = make_request(command, *session_handle, prepared);
    if (!request) {
        failure.emplace(C::error(FailureOf<C>::request(std::move(request.error()))));
        return;
    }
    trace_sending<C>();
    if constexpr (kSecretRequest<C>) {
        out.emplace(request->header(), marshaling::Bytes{}, marshaling::Bytes{});
        stash.emplace(std::move(*request));
    } else {
        (void)stash;
        out.emplace(std::move(*request));
    }
}

// The session handle an attempt's request carries: none on a plain channel.
template <HsmCommand C>
std::expected<std::uint32_t, core::HsmConnectionError> session_handle_for(const connection::HsmConnection& connection) {
    if constexpr (plain_channel<C>()) {
        (void)connection;
        return 0U;
    } else {
        return connection.get_session_handle();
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
        .at_once = [parts = &parts](const std::shared_ptr<connection::HsmConnection>& connection,
                                    std::optional<marshaling::HsmRequest>& out) -> bool {
            if constexpr (command_detail::Prepares<C>) {
                (void)parts, (void)connection, (void)out;
                return false;  // the record's own step may wait
            } else {
                command_detail::Prepared<C> prepared(std::in_place);
                command_detail::request_for(*parts->command, command_detail::session_handle_for<C>(*connection),
                                            prepared, *parts->stash, *parts->failure, out);
                return true;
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
            std::optional<marshaling::HsmRequest> out;
            command_detail::request_for(*parts->command, command_detail::session_handle_for<C>(*connection), prepared,
                                        *parts->stash, *parts->failure, out);
            co_return out;
        }};
    const auto on_choice_error = [](GetHsmConnectionError e) { return C::error(FailureOf<C>::choice(std::move(e))); };
    command_detail::SendFailureInto<C> on_send_failure;
    auto outcome = co_await driver_detail::run_loop<command_detail::AnswerOf<C>>(session, target, C::kTraits.safety,
                                                                                 maker, *sends);
    // An answer is read where the loop left it; only a failure is converted.
    auto* answered = std::get_if<AnsweredBy<command_detail::AnswerOf<C>>>(&outcome);
    if (answered == nullptr) {
        auto failed = driver_detail::loop_result<Error>(std::move(outcome), maker_failure, on_choice_error,
                                                        on_send_failure);
        co_return std::unexpected(std::move(failed.error()));
    }
    auto read = command_detail::parse_answer(command, std::move(answered->response));
    if (!read) {
        Error refused = co_await command_detail::refusal(command, std::move(read.error()), *answered->connection);
        co_return std::unexpected(std::move(refused));
    }
    co_return CommandReply<CommandOutput<C>>{command_detail::accepted<C>(read), std::move(answered->connection)};
}

}  // namespace velmora::session
