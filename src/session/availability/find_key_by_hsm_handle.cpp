#include "session/availability/find_key_by_hsm_handle.hpp"

#include <utility>

#include "codec/find_by_handle_commands.hpp"
#include "codec/object_commands.hpp"
#include "connection/throttled_send.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::FindKeyError;

bool means_not_on_this_hsm(const core::FirmwareError& error) noexcept {
    using K = core::FirmwareErrorKind;
    switch (error.kind()) {
        case K::InvalidObject:
        case K::InvalidKey:
        case K::KeyNotFound: return true;
        default: return false;
    }
}

asio::awaitable<std::expected<std::optional<HsmKey>, FindKeyError>> find_key_by_hsm_handle(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle, std::uint64_t hsm_handle) {
    auto request = codec::create_find_key_by_handle_request(session_handle, hsm_handle);
    if (!request) co_return std::unexpected(core::internal_error<FindKeyError>(std::move(request.error())));
    platform::log(LogLevel::trace, kFindByHsmHandleLogTarget, "Request generated to find key: {} on {}", hsm_handle,
                  connection->display());
    auto response = co_await connection::send_crypto_with_throttling_retry(*connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<FindKeyError>(std::move(response.error())));
    platform::log(LogLevel::trace, kFindByHsmHandleLogTarget, "Response received to find key by handle");
    auto handles = codec::process_find_objects_response(std::move(*response), 1);
    if (!handles) {
        // An HSM refusing the handle simply does not hold it, so the KeyNotFound variant
        // of the error is never produced here: the cluster lookups count such an HSM as
        // an answer, not as a failure.
        if (means_not_on_this_hsm(handles.error())) co_return std::nullopt;
        co_return std::unexpected(core::internal_error<FindKeyError>(std::move(handles.error())));
    }
    if (handles->empty() || handles->front() != hsm_handle) co_return std::nullopt;
    co_return co_await create_persistent_key(hsm_handle, std::weak_ptr<connection::HsmConnection>(connection),
                                             std::nullopt);
}

}  // namespace velmora::session
