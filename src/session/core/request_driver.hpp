#pragma once
// The request driver: one HSM command, its attempts run by the attempt machine. For a
// session, each attempt goes over the end-to-end channel of a connection chosen anew,
// retried while the retry decision and the session's strategy allow, with an error
// timestamp on the connection of every attempt it retries; a request that may not be
// repeated is never sent twice once it may have reached an HSM, unless that HSM answered
// that it lacks the request's key: then it goes on to another holder of the key. On one
// given connection, the request is sent again only while that HSM answers that it is
// throttled. An answer that holds plaintext or key material is decrypted straight into
// secret memory, and every attempt's answer stays there.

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

#include "connection/attempt_machine.hpp"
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

using connection::RequestSafety;

// A persistent key's record of its holders, as the attempt machine asks for it.
class PersistentKeyHolders final : public connection::KeyHolders {
public:
    explicit PersistentKeyHolders(PersistentHsmKey* key) noexcept : key_(key) {}
    // Null without a key: the request then loses no node.
    [[nodiscard]] connection::KeyHolders* held() noexcept { return key_ == nullptr ? nullptr : this; }
    [[nodiscard]] bool drop(std::uint32_t node) override;
    [[nodiscard]] std::uint64_t key_handle() const override;

private:
    PersistentHsmKey* key_;
};

// Which of a node's two connections a command travels on. The plain ones carry no session
// handle and bypass the end-to-end layer.
enum class CommandChannel : std::uint8_t { Management, Cryptographic, PlainManagement, PlainCryptographic };
// What of a command is secret: nothing, its request's payload, or its answer.
enum class Secrecy : std::uint8_t { None, Request, Answer };
// The cell of the driver's table of sends a command's attempts go by.
struct SendRoute {
    CommandChannel channel = CommandChannel::Cryptographic;
    Secrecy secrecy = Secrecy::None;
};

// An answer and the connection that gave it (none on one given connection); the answer is
// plain or in secret memory.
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

// The driver's contact with the world: the end-to-end send of one attempt on the
// cryptographic connection (its answer plain, or decrypted straight into secret memory)
// and the wait between two. The other sends of the table are the connection's own.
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

// Makes the request for the connection an attempt goes to.
template <class Op>
using RequestMaker = std::function<std::expected<marshaling::HsmRequest, Op>(connection::HsmConnection&)>;
template <class Op>
using ChoiceErrorInto = std::function<Op(GetHsmConnectionError)>;

namespace driver_detail {

// An attempt's request, plain or laid out in secret memory.
using AttemptRequest = std::variant<std::monostate, marshaling::HsmRequest, marshaling::SecretHsmRequest>;

// What the loop asks of a command, which keeps in its own frame the failures of these steps.
struct CommandSteps {
    void* command = nullptr;
    // The step before each request, on the attempt's connection; none when null.
    boost::asio::awaitable<bool> (*prepare)(void* command, connection::HsmConnection&) = nullptr;
    // The attempt's request into `out`, left empty when it failed.
    void (*make)(void* command, connection::HsmConnection&, AttemptRequest& out) = nullptr;
    SendRoute route{};
};

// A session's target, or one given connection (then only a throttled answer is retried).
struct DriveOn {
    const BreltonSessionInternal* session = nullptr;
    const RequestTarget* target = nullptr;
    connection::HsmConnection* given = nullptr;
};

struct MakerFailed {};
template <class Response>
using LoopOutcome =
    std::variant<AnsweredBy<Response>, GetHsmConnectionError, MakerFailed, core::HsmConnectionError>;
template <class Response>
using Sent = SendOutcomeOf<std::expected<Response, core::HsmConnectionError>>;

// Defined for both answer forms, HsmResponse and SecretHsmResponse.
template <class Response>
[[nodiscard]] boost::asio::awaitable<LoopOutcome<Response>> run_loop(DriveOn on, RequestSafety safety,
                                                                     const CommandSteps& steps, const DriverIo& io);

// One attempt's send, from the table's cell for `route`; `handed_over` is cleared when the
// connection had no connected record to send on. `keep`: the request stays for another
// attempt.
template <class Response>
[[nodiscard]] boost::asio::awaitable<std::expected<Response, core::HsmConnectionError>> send_attempt(
    SendRoute route, const DriverIo& io, connection::HsmConnection& connection, AttemptRequest& request, bool keep,
    bool& handed_over);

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
    struct Maker {
        RequestMaker<Op>* make;
        std::optional<Op> failure;
    } made{&maker, std::nullopt};
    const driver_detail::CommandSteps steps{
        .command = &made,
        .make = [](void* m, connection::HsmConnection& c, driver_detail::AttemptRequest& out) {
            auto& self = *static_cast<Maker*>(m);
            auto request = (*self.make)(c);
            if (!request) {
                self.failure.emplace(std::move(request.error()));
            } else {
                out.template emplace<marshaling::HsmRequest>(std::move(*request));
            }
        },
        .route = {.secrecy = std::is_same_v<Response, marshaling::SecretHsmResponse> ? Secrecy::Answer : Secrecy::None}};
    auto outcome = co_await driver_detail::run_loop<Response>({&session, &target, nullptr}, safety, steps, io);
    co_return driver_detail::loop_result<Op>(std::move(outcome), made.failure, on_choice_error, on_connection_error);
}

}  // namespace velmora::session
