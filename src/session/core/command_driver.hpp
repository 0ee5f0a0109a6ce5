#pragma once
// The one path every HSM command takes. A command is a record of what differs between
// commands (command_record.hpp); the driver owns the steps they share: the connection and
// its session handle, the attempts of the request driver's loop (on a connection chosen for
// each, or on one given connection with the throttling retry), the answer through the
// record's parser, and a refusal charged to the connection that answered. The key's
// availability step is run_key_command (session/availability/key_command.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/hsm_connection.hpp"
#include "platform/log.hpp"
#include "session/core/command_record.hpp"
#include "session/core/metrics.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"

namespace velmora::session {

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
    constexpr std::string_view target = C::kTraits.log_target;
    constexpr std::string_view line = C::kTraits.*Line;
    if constexpr (!target.empty() && !line.empty()) platform::log(platform::LogLevel::trace, target, "{}", line);
}

// The command's side of the loop, in its entry's frame: what the record's steps gave and
// the failure that ended them.
template <HsmCommand C>
struct Side {
    const C* command;
    std::optional<std::uint32_t> held;  // a session handle the caller holds
    bool given;                         // one given connection: its channel's session handle
    Prepared<C> prepared{};
    std::optional<typename C::Error> failure{};
    std::uint32_t session_handle = 0;

    static boost::asio::awaitable<bool> prepare(void* self, connection::HsmConnection& connection) {
        auto& side = *static_cast<Side*>(self);
        auto made = co_await side.command->prepare(connection);
        if (!made) {
            side.failure.emplace(std::move(made.error()));
            co_return false;
        }
        side.prepared.emplace(std::move(*made));
        co_return true;
    }

    // A plain call: a request whose parts are at hand costs no frame.
    static void make(void* self, connection::HsmConnection& connection, driver_detail::AttemptRequest& out) {
        auto& side = *static_cast<Side*>(self);
        std::expected<std::uint32_t, core::HsmConnectionError> handle{0U};
        if constexpr (!kPlainChannel<C>) {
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
        auto request = make_request(*side.command, *handle, side.prepared);
        if (!request) {
            side.failure.emplace(C::error(FailureOf<C>::request(std::move(request.error()))));
            return;
        }
        trace<C, &CommandTraits::sending>();
        if constexpr (kSecretRequest<C>) {
            out.template emplace<marshaling::SecretHsmRequest>(std::move(*request));
        } else {
            out.template emplace<marshaling::HsmRequest>(std::move(*request));
        }
    }

    // The driver's cell of sends: by the channel, and by what of the command is secret. On a
    // chosen connection every end-to-end request goes cryptographic.
    driver_detail::CommandSteps steps() {
        CommandChannel channel = C::kTraits.channel;
        if (!given && channel == CommandChannel::Management) channel = CommandChannel::Cryptographic;
        const Secrecy secrecy = kSecretRequest<C> ? Secrecy::Request : ReadsSecretAnswer<C> ? Secrecy::Answer : Secrecy::None;
        driver_detail::CommandSteps out{this, nullptr, &Side::make, {channel, secrecy}};
        if constexpr (Prepares<C>) out.prepare = &Side::prepare;
        return out;
    }

    // A failure of the loop read the record's way; a failed step's error as it was kept.
    template <class Outcome>
    typename C::Error failed(Outcome&& outcome) {
        if (auto* choice = std::get_if<GetHsmConnectionError>(&outcome)) return C::error(FailureOf<C>::choice(std::move(*choice)));
        if (auto* error = std::get_if<core::HsmConnectionError>(&outcome)) {
            return C::error(FailureOf<C>::connection(std::move(*error), ConnectionStep::Send));
        }
        return std::move(*failure);
    }
};

// The answer through the record's parser, with its lines. A refusal is charged to the
// connection that gave it: the only part of reading an answer that may wait, so an
// accepted answer costs no frame.
template <HsmCommand C>
auto parse_answer(const C& command, AnswerOf<C>&& response) {
    trace<C, &CommandTraits::received>();
    auto read = command.answer(std::move(response));
    if (read) trace<C, &CommandTraits::processed>();
    return read;
}

template <HsmCommand C, class Parsed>
CommandOutput<C> accepted(Parsed& read) {
    if constexpr (std::is_void_v<ParsedValue<C>>) {
        return std::monostate{};
    } else {
        return std::move(*read);
    }
}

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

// The command sent to a connection the session chooses for `target`, anew for every attempt.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandReply<CommandOutput<C>>, typename C::Error>> run_command(
    const BreltonSessionInternal& session, RequestTarget target, C command, const DriverIo& io = default_driver_io()) {
    command_detail::check_record<C>();
    command_detail::Side<C> side{&command, std::nullopt, false};
    auto outcome = co_await driver_detail::run_loop<command_detail::AnswerOf<C>>(
        {&session, &target, nullptr}, C::kTraits.safety, side.steps(), io);
    // An answer is read where the loop left it; only a failure is converted.
    auto* answered = std::get_if<AnsweredBy<command_detail::AnswerOf<C>>>(&outcome);
    if (answered == nullptr) co_return std::unexpected(side.failed(std::move(outcome)));
    auto read = command_detail::parse_answer(command, std::move(answered->response));
    if (!read) {
        typename C::Error refused = co_await command_detail::refusal(command, std::move(read.error()), *answered->connection);
        co_return std::unexpected(std::move(refused));
    }
    co_return CommandReply<CommandOutput<C>>{command_detail::accepted<C>(read), std::move(answered->connection)};
}

// The command on one given connection (administration that speaks to every node, or a
// node already chosen), made once and sent again while that HSM answers that it is
// throttled; a plain channel's request goes once.
template <HsmCommand C>
[[nodiscard]] boost::asio::awaitable<std::expected<CommandOutput<C>, typename C::Error>> run_command_on(
    connection::HsmConnection& connection, C command, ConnectionHooksOf<C> hooks = {},
    const DriverIo& io = default_driver_io()) {
    command_detail::check_record<C>();
    command_detail::Side<C> side{&command, hooks.held_session_handle, true};
    auto outcome = co_await driver_detail::run_loop<command_detail::AnswerOf<C>>(
        {nullptr, nullptr, &connection}, C::kTraits.safety, side.steps(), io);
    if (auto* failed = std::get_if<core::HsmConnectionError>(&outcome)) {
        // A connection failure is the send's to record, not the command's.
        if (hooks.send_failed) hooks.send_failed(connection, side.session_handle);
        if (hooks.settle_send_failure) co_return hooks.settle_send_failure(std::move(*failed), std::as_const(connection));
    }
    auto* answered = std::get_if<AnsweredBy<command_detail::AnswerOf<C>>>(&outcome);
    if (answered == nullptr) co_return std::unexpected(side.failed(std::move(outcome)));
    auto read = command_detail::parse_answer(command, std::move(answered->response));
    if (read) co_return command_detail::accepted<C>(read);
    typename C::Error refused = co_await command_detail::refusal(command, std::move(read.error()), connection);
    co_return std::unexpected(std::move(refused));
}

}  // namespace velmora::session
