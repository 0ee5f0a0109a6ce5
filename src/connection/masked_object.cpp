#include "connection/masked_object.hpp"

#include "codec/object_commands.hpp"
#include "connection/request_loop.hpp"
#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"

namespace velmora::connection {

namespace {

using platform::LogLevel;

MaskedObjectError masked_object_error_from_response_error(codec::ExtractMaskedObjectError error) {
    if (error.kind() == codec::ExtractMaskedObjectErrorKind::InvalidObjectLen) {
        return MaskedObjectError(MaskedObjectErrorKind::InvalidLength);
    }
    return core::internal_error<MaskedObjectError>(core::InnerErrorBox(std::move(error)));
}

}  // namespace

boost::asio::awaitable<std::expected<marshaling::Bytes, MaskedObjectError>> extract_masked_object(
    HsmConnection& connection, std::uint64_t key_handle, std::uint32_t session_handle) {
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget,
                  "Extracting masked object for key {} on {} with session handle {}", key_handle,
                  connection.hsm_info().debug(), session_handle);
    auto request = codec::create_extract_masked_object_request(session_handle, key_handle, false);
    if (!request) {
        co_return std::unexpected(core::internal_error<MaskedObjectError>(core::InnerErrorBox(std::move(request.error()))));
    }
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget,
                  "Generated extract masked key object request for key handle {}", key_handle);
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget, "Extracting masked key");

    auto response = co_await send_crypto_with_throttling_retry(connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<MaskedObjectError>(std::move(response.error())));
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget, "Processing extract masked key response");

    auto masked = codec::process_extract_masked_object_response(std::move(*response));
    if (!masked) co_return std::unexpected(masked_object_error_from_response_error(std::move(masked.error())));
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget, "Mask object extraction successful for key_handle {}",
                  key_handle);
    co_return std::move(*masked);
}

boost::asio::awaitable<std::expected<void, core::InnerErrorBox>> insert_masked_object(
    HsmConnection& connection, std::uint64_t key_handle, std::span<const std::uint8_t> masked_object,
    std::uint32_t session_handle) {
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget, "Preparing insert masked object {} request", key_handle);
    auto request = codec::create_insert_masked_object_request(session_handle, key_handle, masked_object, false);
    if (!request) co_return std::unexpected(core::InnerErrorBox(std::move(request.error())));
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget, "Dispatching insert masked object request to {}",
                  connection.hsm_info().debug());

    auto response = co_await send_crypto_with_throttling_retry(connection, std::move(*request));
    if (!response) co_return std::unexpected(core::InnerErrorBox(std::move(response.error())));
    platform::log(LogLevel::trace, kHsmConnectionImplLogTarget, "Processing Insert Masked Object Response");

    auto inserted = codec::process_insert_masked_object_response(*response);
    if (!inserted) co_return std::unexpected(core::InnerErrorBox(std::move(inserted.error())));
    co_return std::expected<void, core::InnerErrorBox>{};
}

}  // namespace velmora::connection
