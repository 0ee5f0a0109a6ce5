#pragma once
// One attempt of a Triple-DES request through its key object. With the operation's
// key-usage tracking on, an HSM that refuses the key for having been used for too many
// records does not end the attempt: the key is repaired (mitigate_key), and after a
// short pause the same request goes out again, at most kDes3SendsPerAttempt times in
// all; every repair is logged as a warning, and a key still refused after the last one is
// Data(KeyExhausted). With tracking off the refusal is an ordinary failure. The attempt
// machine's usage-limit policy decides these steps; the send loop performs them.
//
// Each attempt returns its result with the retry action the request driver decides on
// (nullopt: no further attempt). A decryption's answer is opened in secret memory.

#include <chrono>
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

#include "config/retry_decision.hpp"
#include "connection/attempt_machine.hpp"
#include "connection/hsm_connection.hpp"
#include "connection/retry_action.hpp"
#include "core/device_errors.hpp"
#include "core/firmware_error.hpp"
#include "core/operation_error_blocks.hpp"
#include "marshaling/packet.hpp"
#include "marshaling/secret_packet.hpp"
#include "provider/provider_errors.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/key_mitigation.hpp"
#include "session/core/metrics.hpp"
#include "session/core/operation_tracker_ops.hpp"
#include "session/core/request_driver.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"
#include "secret_alloc/secret_vec.hpp"

namespace velmora::session {

inline constexpr std::string_view kDes3LogTarget = "velmora_provider::ark1::session::des3";

inline constexpr std::uint32_t kDes3SendsPerAttempt = 50;
inline constexpr std::chrono::milliseconds kDes3MitigationPause{50};

// What differs per mode (ECB, CBC): the encryption request's builder (it logs what it
// built and maps its own failures), the answer's parser (a decryption's reads its secret
// form), and the mode's reading of a firmware error in the answer.
template <class Err>
struct Des3ModeOps {
    std::function<std::expected<marshaling::HsmRequest, Err>(std::uint64_t key, std::uint32_t session_handle,
                                                             marshaling::Bytes data, bool key_header)>
        build_encrypt;
    std::function<std::expected<marshaling::Bytes, core::FirmwareError>(marshaling::HsmResponse)> parse;
    std::function<std::expected<secret_alloc::SecretVec, core::FirmwareError>(marshaling::SecretHsmResponse)>
        parse_decrypted;
    std::function<Err(core::FirmwareError)> from_firmware;
};

using Des3Mitigate = std::function<boost::asio::awaitable<std::expected<void, core::InnerErrorBox>>(
    const BreltonSessionInternal&, const HsmKey&, std::shared_ptr<connection::HsmConnection>)>;

// The sends and pauses of an attempt, and the repair between two sends; tests replace them.
struct Des3Io {
    DriverIo driver = default_driver_io();
    Des3Mitigate mitigate;  // empty: mitigate_key
};

template <class Err, class Out = marshaling::Bytes>
using Des3Attempt = std::pair<std::expected<Out, Err>, std::optional<config::RetryAction>>;
template <class Err>
using Des3DecryptAttempt = Des3Attempt<Err, secret_alloc::SecretVec>;

namespace des3_detail {

enum class Direction : std::uint8_t { Encrypt, Decrypt };

void log_received(Direction d);
void log_processing(Direction d);
void log_payload(Direction d, std::size_t length);
void log_tracker_error(const provider::OperationTrackerError& error);

[[nodiscard]] bool is_too_many_records(const core::FirmwareError& error) noexcept;

// A key the tracker does not let through: the provider gone is the device's, a key
// without a tracker a wrong handle, a repair in progress an internal error.
template <class Err>
[[nodiscard]] Err from_tracker_error(provider::OperationTrackerError error) {
    switch (error.kind()) {
        case provider::OperationTrackerErrorKind::KeyUnavailable:
            log_tracker_error(error);
            return core::to_operation_error<Err>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
        case provider::OperationTrackerErrorKind::MitigationInProgress:
            return core::to_operation_error<Err>(core::ProviderError::internal(std::move(error)));
        case provider::OperationTrackerErrorKind::GetProviderConnection: break;
    }
    log_tracker_error(error);
    return core::to_operation_error<Err>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// The last send's outcome, read: the connection's error, or the reading of its answer.
template <class Out>
using Des3SendRead = std::variant<std::monostate, core::HsmConnectionError, std::expected<Out, core::FirmwareError>>;

// What the last send gives as the attempt's result: a failure converted, and charged to
// the connection's metrics when it counts.
template <class Err, class Out>
boost::asio::awaitable<Des3Attempt<Err, Out>> last_send_result(Des3SendRead<Out> read,
                                                               std::optional<config::RetryAction> retry,
                                                               connection::HsmConnection& connection,
                                                               const Des3ModeOps<Err>& ops) {
    using Attempt = Des3Attempt<Err, Out>;
    if (auto* error = std::get_if<core::HsmConnectionError>(&read)) {
        co_await update_metrics(*error, connection);
        co_return Attempt{std::unexpected(core::to_operation_error<Err>(std::move(*error))), retry};
    }
    auto& payload = std::get<std::expected<Out, core::FirmwareError>>(read);
    if (payload) co_return Attempt{std::move(*payload), retry};
    Err error = ops.from_firmware(std::move(payload.error()));
    co_await update_metrics(error, connection);
    co_return Attempt{std::unexpected(std::move(error)), retry};
}

// The request's sends on one connection, decided by the attempt machine's usage-limit
// policy. Out: the plain bytes of an encryption, or the secret plaintext of a decryption.
template <class Err, class Out>
boost::asio::awaitable<Des3Attempt<Err, Out>> send_loop(Direction direction, const BreltonSessionInternal& session,
                                                        const HsmKey& key, std::uint64_t handle,
                                                        const marshaling::HsmRequest& request,
                                                        std::shared_ptr<connection::HsmConnection> connection,
                                                        bool key_usage_tracking, const Des3ModeOps<Err>& ops,
                                                        const Des3Io& io) {
    constexpr bool kSecret = std::is_same_v<Out, secret_alloc::SecretVec>;
    using Attempt = Des3Attempt<Err, Out>;
    using Kind = connection::AttemptAction::Kind;
    namespace event = connection::attempt_event;
    connection::AttemptMachine machine = connection::AttemptMachine::on_usage_limit(
        {.log_target = kDes3LogTarget,
         .tracking = key_usage_tracking,
         .encrypt = direction == Direction::Encrypt,
         .key_handle = handle,
         .sends = kDes3SendsPerAttempt,
         .pause = kDes3MitigationPause});
    using Answer = std::conditional_t<kSecret, marshaling::SecretHsmResponse, marshaling::HsmResponse>;
    const connection::SendRoute route{.secrecy = kSecret ? connection::Secrecy::Answer : connection::Secrecy::None};
    connection::AttemptRequest attempt = request;  // copied for every send
    bool handed_over = true;
    Des3SendRead<Out> read;
    std::optional<config::RetryAction> retry;
    std::optional<Err> failure;  // of the tracker or of the repair
    connection::AttemptAction action = machine.start();
    for (;;) {
        dispatcher::write_lines(action.lines);
        switch (action.kind) {
            case Kind::Send: {
                read.template emplace<std::monostate>();
                auto sent = co_await perform_crypto_operation_with_tracker(session, key, [&] {
                    return connection::send_attempt<Answer>(route, io.driver, *connection, attempt, true, handed_over);
                });
                if (!sent) {
                    failure.emplace(from_tracker_error<Err>(std::move(sent.error())));
                    action = machine.next(event::MakeFailed{});
                    break;
                }
                auto result = std::move(*sent);
                retry = connection::get_retry_action(result);
                log_received(direction);
                if (!result) {
                    const core::FirmwareError* firmware = result.error().firmware_error();
                    const bool refused = firmware != nullptr && is_too_many_records(*firmware);
                    read.template emplace<core::HsmConnectionError>(std::move(result.error()));
                    action = refused ? machine.next(event::UsageRefused{.in_answer = false}) : machine.next(event::Sent{});
                    break;
                }
                log_processing(direction);
                auto& payload = read.template emplace<std::expected<Out, core::FirmwareError>>();
                if constexpr (kSecret) {
                    payload = ops.parse_decrypted(std::move(*result));
                } else {
                    payload = ops.parse(std::move(*result));
                }
                if (payload) log_payload(direction, payload->size());
                const bool refused = !payload && is_too_many_records(payload.error());
                action = refused ? machine.next(event::UsageRefused{.in_answer = true}) : machine.next(event::Sent{});
                break;
            }
            case Kind::Prepare: {  // the key's repair
                std::expected<void, core::InnerErrorBox> repaired;
                if (io.mitigate) {
                    repaired = co_await io.mitigate(session, key, connection);
                } else {
                    repaired = co_await mitigate_key(session, key, connection);
                }
                if (!repaired) {
                    failure.emplace(
                        core::to_operation_error<Err>(core::ProviderError::internal(std::move(repaired.error()))));
                    action = machine.next(event::MakeFailed{});
                    break;
                }
                action = machine.next(event::Prepared{});
                break;
            }
            case Kind::Sleep:
                co_await connection::retry_sleep(io.driver, action.wait);
                action = machine.next(event::Slept{});
                break;
            default:  // Finish
                if (action.key_exhausted) {
                    co_return Attempt{
                        std::unexpected(core::to_operation_error<Err>(core::DataError(core::DataErrorKind::KeyExhausted))),
                        std::nullopt};
                }
                if (action.outcome == connection::AttemptAction::Outcome::MakeFailed) {
                    co_return Attempt{std::unexpected(std::move(*failure)), std::nullopt};
                }
                co_return co_await last_send_result<Err, Out>(std::move(read), retry, *connection, ops);
        }
    }
}

}  // namespace des3_detail

// Chooses the key's connection, builds the request from `data` and runs the send loop.
// A failed choice, session handle or build ends the attempt with no retry.
template <class Err>
[[nodiscard]] boost::asio::awaitable<Des3Attempt<Err>> des3_encrypt_with_usage_retry(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t handle, marshaling::Bytes data,
    bool key_usage_tracking, const Des3ModeOps<Err>& ops, const Des3Io& io = {}) {
    auto connection = co_await choose_connection_for_key(session, key);
    if (!connection) {
        co_return Des3Attempt<Err>{std::unexpected(get_hsm_connection_error_into_op_error<Err>(connection.error(), false)),
                                   std::nullopt};
    }
    auto session_handle = (*connection)->get_session_handle();
    if (!session_handle) {
        co_return Des3Attempt<Err>{std::unexpected(core::to_operation_error<Err>(std::move(session_handle.error()))),
                                   std::nullopt};
    }
    auto request = ops.build_encrypt(handle, *session_handle, std::move(data), key_usage_tracking);
    if (!request) co_return Des3Attempt<Err>{std::unexpected(std::move(request.error())), std::nullopt};
    co_return co_await des3_detail::send_loop<Err, marshaling::Bytes>(des3_detail::Direction::Encrypt, session, key,
                                                                      handle, *request, std::move(*connection),
                                                                      key_usage_tracking, ops, io);
}

// The send loop for a decryption request the caller built on `connection`; its answer is
// decrypted straight into secret memory (the DriverIo's send_secret).
template <class Err>
[[nodiscard]] boost::asio::awaitable<Des3DecryptAttempt<Err>> des3_decrypt_with_usage_retry(
    const BreltonSessionInternal& session, const HsmKey& key, std::uint64_t handle, marshaling::HsmRequest request,
    std::shared_ptr<connection::HsmConnection> connection, bool key_usage_tracking, const Des3ModeOps<Err>& ops,
    const Des3Io& io = {}) {
    co_return co_await des3_detail::send_loop<Err, secret_alloc::SecretVec>(
        des3_detail::Direction::Decrypt, session, key, handle, request, std::move(connection), key_usage_tracking, ops,
        io);
}

}  // namespace velmora::session
