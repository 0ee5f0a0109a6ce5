#include "session/keys/single_key_hash.hpp"

#include <utility>

#include "connection/throttled_send.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::GetSingleKeyHashError;

namespace {

asio::awaitable<KeyHashResult> unsupported_key_for_hash() {
    co_return std::unexpected(
        core::to_operation_error<GetSingleKeyHashError>(core::KeyUsageError(core::KeyUsageErrorKind::UnsupportedKeyType)));
}

asio::awaitable<KeyHashResult> single_key_hash_of_handle(std::shared_ptr<connection::HsmConnection> connection,
                                                          std::uint32_t session_handle, std::uint64_t hsm_handle) {
    auto request = codec::create_get_single_key_hash_request(session_handle, hsm_handle);
    if (!request) {
        co_return std::unexpected(core::to_operation_error<GetSingleKeyHashError>(
            core::ProviderError::internal(core::InnerErrorBox(std::move(request.error())))));
    }
    platform::log(LogLevel::trace, kSingleKeyHashLogTarget, "Created get single key hash request");
    auto response = co_await connection::send_crypto_with_throttling_retry(*connection, std::move(*request));
    if (!response) co_return std::unexpected(core::to_operation_error<GetSingleKeyHashError>(std::move(response.error())));
    co_return read_single_key_hash_response(std::move(*response));
}

}  // namespace

asio::awaitable<KeyHashResult> get_single_key_hash(const ProviderKey& key,
                                                   std::shared_ptr<connection::HsmConnection> connection,
                                                   std::uint32_t session_handle) {
    // Not a coroutine itself: the key is narrowed here, and only its handle travels on.
    const auto* hsm_key = key_cast<HsmKey>(key);
    if (hsm_key == nullptr) return unsupported_key_for_hash();
    return single_key_hash_of_handle(std::move(connection), session_handle, hsm_key->handle());
}

KeyHashResult read_single_key_hash_response(marshaling::HsmResponse response) {
    platform::log(LogLevel::trace, kSingleKeyHashLogTarget, "Processing get single key hash response");
    auto hash = codec::process_get_single_key_hash_response(std::move(response));
    if (!hash) return std::unexpected(session::get_single_key_hash_error_from(std::move(hash.error())));
    platform::log(LogLevel::trace, kSingleKeyHashLogTarget, "Get single key hash successful");
    return *hash;
}

}  // namespace velmora::session
