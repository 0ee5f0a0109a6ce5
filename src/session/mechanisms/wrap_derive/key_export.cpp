#include "session/mechanisms/wrap_derive/key_export.hpp"

#include <utility>

#include "codec/key_commands.hpp"
#include "codec/object_commands.hpp"
#include "codec/wrap_commands.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability_gate.hpp"
#include "session/core/brelton_session.hpp"
#include "session/core/metrics.hpp"
#include "session/core/transfer_request.hpp"
#include "session/keys/attribute_helpers.hpp"
#include "session/mechanisms/wrap_derive/key_export_conversions.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::KeyExportError;
using provider::KeyFormatError;
using secret_alloc::SecretVec;
using ConnectionPtr = std::shared_ptr<connection::HsmConnection>;

namespace {

KeyExportError key_export_send_error(core::HsmConnectionError error) {
    return session::key_export_error_from_hsm_connection_error(std::move(error), kKeyExportRequestName);
}

// The wrap of the key under the internal wrapping key, which both the export and the
// format probe send; `Op` decides how a lost session handle reads.
template <class Op>
asio::awaitable<std::expected<marshaling::HsmRequest, Op>> internal_wrap_request_for(
    ConnectionPtr connection, std::uint64_t handle, Op (*on_connection_error)(core::HsmConnectionError)) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(on_connection_error(std::move(session_handle.error())));
    auto request = codec::create_aes_key_wrap_request(*session_handle, handle);
    if (!request) co_return std::unexpected(core::to_operation_error<Op>(core::ProviderError::internal(std::move(request.error()))));
    co_return std::move(*request);
}

asio::awaitable<std::expected<marshaling::HsmRequest, KeyExportError>> key_data_decryption_request_for(
    ConnectionPtr connection, const marshaling::Bytes* wrapped) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(key_export_send_error(std::move(session_handle.error())));
    // The builder consumes its input; every attempt sends the same bytes.
    auto request = codec::create_key_data_decryption_request(*wrapped, *session_handle);
    if (!request) {
        co_return std::unexpected(
            core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(request.error()))));
    }
    co_return std::move(*request);
}

asio::awaitable<std::expected<marshaling::HsmRequest, KeyExportError>> key_export_public_key_request(
    ConnectionPtr connection, std::uint64_t handle) {
    auto session_handle = co_await connection->get_session_handle();
    if (!session_handle) co_return std::unexpected(key_export_send_error(std::move(session_handle.error())));
    auto request = codec::create_export_public_key_request(handle, *session_handle);
    if (!request) {
        co_return std::unexpected(
            core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(request.error()))));
    }
    co_return std::move(*request);
}

bool clear_extraction_allowed(const provider::Ark1Connection& provider) noexcept {
    return !provider.flags().clear_key_extraction_denied;
}

}  // namespace

asio::awaitable<std::expected<SecretVec, KeyExportError>> export_private_key(const BreltonSessionInternal& session,
                                                                             const HsmKey& key, const DriverIo& io) {
    auto handle = co_await require_key_available<KeyExportError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<KeyExportError>(provider.error(), false));
    // Disabled by configuration is a refusal, never an empty success.
    if (!clear_extraction_allowed(**provider)) {
        co_return std::unexpected(KeyExportError(provider::KeyExportErrorKind::ClearExtractionDisabled));
    }
    co_return co_await get_private_key_bytes(session, key, *handle, io);
}

asio::awaitable<std::expected<SecretVec, KeyExportError>> get_private_key_bytes(const BreltonSessionInternal& session,
                                                                                const HsmKey& key, std::uint64_t handle,
                                                                                const DriverIo& io) {
    platform::log(LogLevel::trace, kKeyExportTarget, "get_private_key_bytes: wrapping key");
    RequestMaker<KeyExportError> wrap_maker = [handle](ConnectionPtr connection) {
        return internal_wrap_request_for<KeyExportError>(std::move(connection), handle, &key_export_send_error);
    };
    OneKey wrap_target{key};
    auto wrap_answer = co_await run_transfer_request<KeyExportError>(session, std::move(wrap_target),
                                                                     RequestSafety::Repeatable, std::move(wrap_maker),
                                                                     &key_export_send_error, io);
    if (!wrap_answer) {
        platform::log(LogLevel::err, kKeyExportTarget, "Failed to wrap key for private key export: {}",
                      wrap_answer.error().display());
        co_return std::unexpected(std::move(wrap_answer.error()));
    }
    platform::log(LogLevel::trace, kKeyExportTarget, "get_private_key_bytes: processing wrap response");
    auto wrapped = codec::process_wrap_key_response(std::move(wrap_answer->response));
    if (!wrapped) {
        auto error = session::key_export_error_from_firmware_error(std::move(wrapped.error()));
        platform::log(LogLevel::err, kKeyExportTarget, "Failed to process wrap response for private key export: {}",
                      error.display());
        co_await update_metrics(error, *wrap_answer->connection);
        co_return std::unexpected(std::move(error));
    }

    platform::log(LogLevel::trace, kKeyExportTarget, "get_private_key_bytes: decrypting ciphertext");
    const marshaling::Bytes wrapped_key = std::move(*wrapped);
    RequestMaker<KeyExportError> decrypt_maker = [w = &wrapped_key](ConnectionPtr connection) {
        return key_data_decryption_request_for(std::move(connection), w);
    };
    OneKey decrypt_target{key};
    auto decrypt_answer = co_await run_transfer_request<KeyExportError>(session, std::move(decrypt_target),
                                                                        RequestSafety::Repeatable,
                                                                        std::move(decrypt_maker), &key_export_send_error, io);
    if (!decrypt_answer) {
        platform::log(LogLevel::err, kKeyExportTarget, "Failed to unwrap key for private key export: {}",
                      decrypt_answer.error().display());
        co_return std::unexpected(std::move(decrypt_answer.error()));
    }
    platform::log(LogLevel::trace, kKeyExportTarget, "get_private_key_bytes: removing padding from extracted key bytes");
    auto clear = codec::process_key_data_decryption_response(std::move(decrypt_answer->response));
    if (!clear) {
        auto error = core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(clear.error())));
        platform::log(LogLevel::err, kKeyExportTarget, "Failed to process unwrap response for private key export: {}",
                      error.display());
        co_await update_metrics(error, *decrypt_answer->connection);
        co_return std::unexpected(std::move(error));
    }
    co_return std::move(*clear);
}

asio::awaitable<std::expected<std::optional<bool>, KeyFormatError>> get_key_export_format(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    auto handle = co_await require_key_available<KeyFormatError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(get_hsm_connection_error_into_op_error<KeyFormatError>(provider.error(), false));
    if (!clear_extraction_allowed(**provider)) co_return std::nullopt;

    RequestMaker<KeyFormatError> maker = [h = *handle](ConnectionPtr connection) {
        return internal_wrap_request_for<KeyFormatError>(std::move(connection), h,
                                                         &session::key_export_unwrap_error_from_hsm_connection_error);
    };
    OneKey target{key};
    auto answer = co_await run_transfer_request<KeyFormatError>(
        session, std::move(target), RequestSafety::Repeatable, std::move(maker),
        &session::key_export_unwrap_error_from_hsm_connection_error, io);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto wrapped = codec::process_wrap_key_response(std::move(answer->response));
    if (!wrapped) {
        auto error = session::key_export_error_from_firmware_error(std::move(wrapped.error()));
        co_await update_metrics(error, *answer->connection);
        // Only the HSM's refusal of the key itself means "not exportable".
        if (error.kind() == provider::KeyExportErrorKind::KeyUnextractable) co_return std::nullopt;
        co_return std::unexpected(core::to_operation_error<KeyFormatError>(core::ProviderError::internal(std::move(error))));
    }

    std::vector<core::AttributeTag> wanted{core::AttributeTag::KeyType};
    auto read = co_await get_attributes(session, key, std::move(wanted), io);
    if (!read) {
        co_return std::unexpected(core::to_operation_error<KeyFormatError>(core::ProviderError::internal(std::move(read.error()))));
    }
    const auto* key_type = read->front().get<core::AttributeTag::KeyType>();
    if (key_type == nullptr) {
        co_return std::unexpected(KeyFormatError(provider::KeyFormatErrorKind::UnexpectedAttribute, core::payload(read->front())));
    }
    co_return *key_type == core::KeyType::Ec || *key_type == core::KeyType::Rsa;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, KeyExportError>> export_public_key(
    const BreltonSessionInternal& session, const HsmKey& key, const DriverIo& io) {
    auto handle = co_await require_key_available<KeyExportError>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    RequestMaker<KeyExportError> maker = [h = *handle](ConnectionPtr connection) {
        return key_export_public_key_request(std::move(connection), h);
    };
    OneKey target{key};
    auto answer = co_await run_transfer_request<KeyExportError>(session, std::move(target), RequestSafety::Repeatable,
                                                                std::move(maker), &key_export_send_error, io);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto exported = codec::process_export_public_key_response(std::move(answer->response));
    if (!exported) {
        auto error = core::to_operation_error<KeyExportError>(core::ProviderError::internal(std::move(exported.error())));
        co_await update_metrics(error, *answer->connection);
        co_return std::unexpected(std::move(error));
    }
    co_return std::move(*exported);
}

}  // namespace velmora::session
