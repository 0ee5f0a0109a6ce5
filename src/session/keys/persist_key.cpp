/*
 * Turns a session key into a persistent one by writing its Token attribute on one HSM, then builds
 * a new key record and spreads it over the cluster. The command type at the top describes that
 * single write: its request, its answer and how each failure becomes the caller's error. The
 * coroutine at the end runs the steps in a fixed order: checks that change nothing, the write,
 * extraction of the cloning object, synchronization, and last the count of holders. Once the write
 * is accepted, no later failure undoes it.
 */
#include "session/keys/persist_key.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "codec/attribute_commands.hpp"
#include "codec/key_commands.hpp"
#include "connection/masked_object.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/availability/key_replication.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/keys/key_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using PersistResult = std::expected<void, PersistKeyError>;

namespace {

PersistKeyError persist_key_usage_error(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<PersistKeyError>(core::KeyUsageError(kind));
}
PersistKeyError persist_device_error(core::DeviceErrorKind kind) {
    return core::to_operation_error<PersistKeyError>(core::DeviceError(kind));
}

// The Token write travels on the cryptographic connection with its throttling repeats;
// a boolean carries nothing secret, so the request leaves secret memory for that send.
marshaling::HsmRequest persist_plain_request(marshaling::SecretHsmRequest& request) {
    // Extended header and payload are copied into new buffers, so the result does not depend on
    // the secret request, which the caller drops right after.
    const auto ext = request.extended_header();
    const auto payload = request.payload();
    return marshaling::HsmRequest(request.header(), marshaling::Bytes(ext.begin(), ext.end()),
                                  marshaling::Bytes(payload.begin(), payload.end()));
}

}  // namespace

namespace persist_key_detail {

// The Token write over the session handle the operation read from the chosen connection
// (it extracts the cloning object with it afterwards).
struct PersistTokenCommand {
    using Error = PersistKeyError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
    };

    // The handle from before the write; the persistent handle is derived from it only once the HSM
    // has accepted.
    std::uint64_t key_handle = 0;

    // The parameter is the session handle, while the object being changed comes from key_handle.
    // An encoding error is returned before there is a request to send.
    [[nodiscard]] std::expected<marshaling::HsmRequest, codec::SetAttributeRequestError> request(
        std::uint32_t handle) const {
        auto request =
            codec::create_set_attribute_request(handle, key_handle, core::Attribute::of<core::AttributeTag::Token>(true));
        if (!request) return std::unexpected(std::move(request.error()));
        return persist_plain_request(*request);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_set_attribute_response(response);
    }
    // Each reader serves one kind of failure: building the request, the HSM's answer, choosing a
    // connection, and the connection itself.
    static Error error(CommandFailure<codec::SetAttributeRequestError, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return persist_key_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace persist_key_detail

// Eight hex digits are a minimum, not a limit: 10 gives "10(0x0000000A)", and 4294967296 gives
// "4294967296(0x100000000)".
std::string handle_text(std::uint64_t handle) { return fmt::format("{}(0x{:08X})", handle, handle); }

PersistKeyError persist_key_error_from_firmware_error(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    using Key = core::KeyUsageErrorKind;
    switch (error.kind()) {
        case Fw::FunctionFailed:
            return core::to_operation_error<PersistKeyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::KeyNotPermitted: return persist_key_usage_error(Key::KeyFunctionNotPermitted);
        case Fw::DeviceFailure: return persist_device_error(core::DeviceErrorKind::DeviceError);
        case Fw::UserNotLoggedIn:
            return core::to_operation_error<PersistKeyError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        // Three firmware answers end in one error, so a caller cannot tell a missing key from an
        // invalid handle.
        case Fw::InvalidObject:
        case Fw::InvalidKey:
        case Fw::KeyNotFound: return persist_key_usage_error(Key::KeyHandleInvalid);
        default: break;
    }
    // Kinds without their own mapping keep the firmware error itself as the cause.
    return core::to_operation_error<PersistKeyError>(std::move(error));
}

// Session and key are references used across awaits, so both must stay alive until the coroutine
// ends. The key is assigned only after synchronization; every earlier failure leaves the caller's
// object unassigned.
asio::awaitable<PersistResult> persist_key(SessionState& session, HsmKey& key) {
    if (!session.is_read_write()) {
        co_return std::unexpected(
            core::to_operation_error<PersistKeyError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    // A key that already has a persistent record is refused here, before any HSM is involved, so a
    // second call on the same key ends with KeyAlreadyPersistent.
    if (key.persistent() != nullptr) {
        co_return std::unexpected(PersistKeyError(PersistKeyError::Kind::KeyAlreadyPersistent, core::payload(key.debug())));
    }
    const auto& record = session.internal();
    auto handle = co_await require_key_available<PersistKeyError>(record, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    platform::log(LogLevel::debug, kPersistKeyLogTarget, "Key handle on HSM is {}", handle_text(*handle));

    // The flag is read before the write, so a missing provider connection fails the call while the
    // key is still a session key.
    auto provider = get_provider_connection(record);
    if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<PersistKeyError>(provider.error(), false));
    const bool check_availability = (*provider)->flags().check_key_availability_at_creation;
    // Gives up this shared hold before the awaits below; the flag was copied out first because the
    // pointer is null from here on.
    provider->reset();

    // This one connection serves both the write and the extraction, since the new persistent
    // object is first known only on its HSM.
    auto connection = co_await choose_connection_for_key(record, key);
    if (!connection) {
        co_return std::unexpected(get_hsm_connection_error_into_op_error<PersistKeyError>(connection.error(), false));
    }
    auto& chosen = **connection;
    // Read once and reused, so write and extraction run under the same HSM session. An empty value
    // means the connection has none, reported as Disconnected.
    auto session_handle = chosen.get_session_handle();
    if (!session_handle) co_return std::unexpected(persist_device_error(core::DeviceErrorKind::Disconnected));
    platform::log(LogLevel::debug, kPersistKeyLogTarget, "Session handle on HSM is {}", handle_text(*session_handle));

    persist_key_detail::PersistTokenCommand command{*handle};
    if (auto accepted = co_await run_command_on(chosen, std::move(command), {.held_session_handle = *session_handle});
        !accepted) {
        co_return std::unexpected(std::move(accepted.error()));
    }

    // Clears just the session bit and keeps the rest: a handle of kSessionObjectBit + 14 becomes
    // 14.
    const std::uint64_t persistent_handle = *handle & ~kSessionObjectBit;
    platform::log(LogLevel::info, kPersistKeyLogTarget, "Key is persistent on the HSM with handle: {}",
                  handle_text(persistent_handle));
    // Stays empty when extraction fails. That is only a warning, because the key is already
    // persistent on the HSM, and the record is then created without a cloning object.
    std::optional<secret_alloc::SecretVec> masked;
    if (auto extracted = co_await connection::extract_masked_object(chosen, persistent_handle, *session_handle)) {
        masked = secret_alloc::SecretVec::from_vec(std::move(*extracted));
    } else {
        platform::log(LogLevel::warn, kPersistKeyLogTarget, "CC000: Cannot retrieve cloning object for new key {} due to: {}",
                      persistent_handle, extracted.error().display());
    }
    // The record receives a weak pointer, which does not keep the connection alive; the local
    // shared pointer does so until the coroutine ends.
    HsmKey persisted = co_await create_persistent_key(persistent_handle, std::weak_ptr(*connection), std::move(masked));
    platform::log(LogLevel::debug, kPersistKeyLogTarget, "New persistent HSM key is {}", persisted.debug());
    // Has to finish before the holders are counted below, as the count is read from the key's
    // record and not asked of the HSMs.
    co_await synchronize_cluster(session.weak_from_this(), persisted, codec::KeyCacheOperation::SetAttribute);
    key = persisted;

    // Too few holders fail the call only when the cluster asks a new key to be available, as
    // key creation does; the key stays persistent and the caller holds it either way.
    const std::size_t replicated = (*key.persistent())->available_nodes.size();
    // A count equal to the minimum passes; one below it either fails the call or, with the flag
    // off, logs a warning and still reports success.
    if (replicated < kMinimumKeyAvailability) {
        if (check_availability) {
            platform::log(LogLevel::err, kPersistKeyLogTarget,
                          "KS000: Key({}) is not synchronized to enough HSMs in the cluster.", key.debug());
            co_return std::unexpected(
                core::to_operation_error<PersistKeyError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed)));
        }
        platform::log(LogLevel::warn, kPersistKeyLogTarget,
                      "KS000: Key({}) is not synchronized to enough HSMs in the cluster. Replication count: {}",
                      key.debug(), replicated);
    }
    co_return PersistResult{};
}

}  // namespace velmora::session
