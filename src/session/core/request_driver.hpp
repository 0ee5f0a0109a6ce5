#pragma once
// The request driver: one HSM command of a session, sent over the end-to-end channel of a
// connection chosen anew for every attempt, retried while the retry decision and the
// session's strategy allow, with an error timestamp on the connection of every attempt it
// retries. A request that may not be repeated is never sent twice once it may have reached
// an HSM, unless that HSM answered that it lacks the request's key: then it goes on to
// another holder of the key. A command whose answer holds plaintext or key material has it
// decrypted straight into secret memory, and every attempt's answer stays there.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "connection/retry_action.hpp"
#include "core/device_errors.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "session/core/connection_choice.hpp"

namespace velmora::session {

struct AnyConnection {};
struct OneKey {
    HsmKey key;
    // The tie-break shuffle the first attempt's choice may take (draw_choice_for_key).
    std::optional<cluster::DrawnShuffle> drawn{};
};
struct TwoKeys {
    HsmKey first;
    HsmKey second;
};
using RequestTarget = std::variant<AnyConnection, OneKey, TwoKeys>;

// Repeatable: reads, signatures, verifications, decryptions, random. NotRepeatable:
// creating, deleting, importing, setting attributes, user management.
enum class RequestSafety : std::uint8_t { Repeatable, NotRepeatable };

// An answer and the connection that gave it; the answer is plain or in secret memory.
template <class Response>
struct AnsweredBy {
    Response response;
    std::shared_ptr<connection::HsmConnection> connection;
};
using Answered = AnsweredBy<marshaling::HsmResponse>;

// What one send did: its outcome, and whether the request may have left for the HSM
// (false only when the connection had no connected record to send on).
template <class Result>
struct SendOutcomeOf {
    Result result;
    bool handed_over = true;
};
using SendOutcome = SendOutcomeOf<connection::SendResult>;
using SecretSendOutcome = SendOutcomeOf<connection::SecretSendResult>;

// The driver's contact with the world: the send of one attempt (its answer plain, or
// decrypted straight into secret memory) and the wait between two.
struct DriverIo {
    std::function<boost::asio::awaitable<SendOutcome>(connection::HsmConnection&, marshaling::HsmRequest)> send;
    std::function<boost::asio::awaitable<SecretSendOutcome>(connection::HsmConnection&, marshaling::HsmRequest)>
        send_secret;
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};
// The connection's end-to-end channel and the runtime's timer.
[[nodiscard]] const DriverIo& default_driver_io();
// The same, but each send waits `limit` for its answer instead of the connection's own
// request limit (commands the HSM takes long over, such as key-pair generation).
[[nodiscard]] DriverIo driver_io_with_time_limit(std::chrono::nanoseconds limit);

// A driver's contact kept beyond the call it was handed to (by a stream or a background
// check): the default one by address, as it lives as long as the program, any other as a
// copy of its own. Keeping the default costs no copy of its three functions.
class HeldDriverIo {
public:
    explicit HeldDriverIo(const DriverIo& io)
        : own_(&io == &default_driver_io() ? nullptr : std::make_unique<const DriverIo>(io)),
          io_(own_ ? own_.get() : &io) {}
    [[nodiscard]] const DriverIo& get() const noexcept { return *io_; }

private:
    std::unique_ptr<const DriverIo> own_;
    const DriverIo* io_;
};

template <class Op>
using RequestMaker =
    std::function<boost::asio::awaitable<std::expected<marshaling::HsmRequest, Op>>(std::shared_ptr<connection::HsmConnection>)>;
template <class Op>
using ChoiceErrorInto = std::function<Op(GetHsmConnectionError)>;

// "999ms": whole milliseconds of the wait.
[[nodiscard]] std::string retry_wait_text(std::chrono::nanoseconds wait);

// Whether an attempt that the retry decision would repeat may be sent again: throttling and
// server-side channel failures always; a connection failure before the hand-over always;
// otherwise only a repeatable request.
[[nodiscard]] bool retry_permitted(config::RetryAction action, RequestSafety safety, bool handed_over) noexcept;

namespace driver_detail {

struct MakerFailed {};
template <class Response>
using LoopOutcome =
    std::variant<AnsweredBy<Response>, GetHsmConnectionError, MakerFailed, core::HsmConnectionError>;
// Builds the request for the connection; nothing when the maker failed (it keeps its error).
// `at_once`, when given, makes it without waiting where it can, into the request's place
// (false: it has to wait, and `make` makes it), so that a request whose parts are at hand
// costs no frame and no move of its own.
struct ErasedMaker {
    std::function<bool(const std::shared_ptr<connection::HsmConnection>&, std::optional<marshaling::HsmRequest>&)>
        at_once;
    std::function<boost::asio::awaitable<std::optional<marshaling::HsmRequest>>(std::shared_ptr<connection::HsmConnection>)>
        make;
};

// Defined for both answer forms, HsmResponse (sent by io.send) and SecretHsmResponse
// (sent by io.send_secret). `maker` by reference, held by the caller's frame until the loop
// ends: a copy in the loop's frame would push it past the size the runtime recycles.
template <class Response>
[[nodiscard]] boost::asio::awaitable<LoopOutcome<Response>> run_loop(const BreltonSessionInternal& session,
                                                                     const RequestTarget& target, RequestSafety safety,
                                                                     const ErasedMaker& maker, const DriverIo& io);

template <class Op>
boost::asio::awaitable<std::optional<marshaling::HsmRequest>> make_keeping_error(
    const RequestMaker<Op>* maker, std::optional<Op>* failure, std::shared_ptr<connection::HsmConnection> connection) {
    auto made = co_await (*maker)(std::move(connection));
    if (made) co_return std::move(*made);
    failure->emplace(std::move(made.error()));
    co_return std::nullopt;
}

// The loop's outcome as the operation's answer or error: a failed choice through
// `on_choice_error` (an empty ChoiceErrorInto: the standard conversion without a line), a
// failed maker's kept error unchanged, a connection error through `on_connection_error`.
template <class Op, class Response, class ChoiceInto, class ConnectionErrorInto>
std::expected<AnsweredBy<Response>, Op> loop_result(LoopOutcome<Response>&& outcome, std::optional<Op>& maker_failure,
                                                    const ChoiceInto& on_choice_error,
                                                    ConnectionErrorInto& on_connection_error) {
    if (auto* answered = std::get_if<AnsweredBy<Response>>(&outcome)) return std::move(*answered);
    if (auto* choice = std::get_if<GetHsmConnectionError>(&outcome)) {
        if constexpr (std::is_same_v<ChoiceInto, ChoiceErrorInto<Op>>) {
            if (!on_choice_error) return std::unexpected(get_hsm_connection_error_into_op_error<Op>(*choice, false));
        }
        return std::unexpected(on_choice_error(std::move(*choice)));
    }
    if (std::holds_alternative<MakerFailed>(outcome)) return std::unexpected(std::move(*maker_failure));
    return std::unexpected(on_connection_error(std::get<core::HsmConnectionError>(std::move(outcome))));
}

}  // namespace driver_detail

// The standard conversion of a connection error the driver gives up on; a member of a
// class template, so an operation error without that conversion never instantiates it.
template <class Op>
struct StandardConnectionErrorInto {
    Op operator()(core::HsmConnectionError error) const { return core::to_operation_error<Op>(std::move(error)); }
};

// The answer with the connection that gave it, or the operation's error: a failed choice
// through `on_choice_error` (default: the standard conversion without a line), a failed
// maker unchanged, a connection error through `on_connection_error`. With `Response`
// SecretHsmResponse every attempt goes by io.send_secret and its answer never leaves
// secret memory.
template <class Op, class ConnectionErrorInto = StandardConnectionErrorInto<Op>,
          class Response = marshaling::HsmResponse>
[[nodiscard]] boost::asio::awaitable<std::expected<AnsweredBy<Response>, Op>> run_session_request(
    const BreltonSessionInternal& session, RequestTarget target, RequestSafety safety, RequestMaker<Op> maker,
    ChoiceErrorInto<Op> on_choice_error = {}, const DriverIo& io = default_driver_io(),
    ConnectionErrorInto on_connection_error = {}) {
    std::optional<Op> maker_failure;
    driver_detail::ErasedMaker erased{
        .at_once = {},
        .make = [m = &maker, f = &maker_failure](std::shared_ptr<connection::HsmConnection> c) {
            return driver_detail::make_keeping_error<Op>(m, f, std::move(c));
        }};
    auto outcome = co_await driver_detail::run_loop<Response>(session, target, safety, erased, io);
    co_return driver_detail::loop_result<Op>(std::move(outcome), maker_failure, on_choice_error, on_connection_error);
}

}  // namespace velmora::session
