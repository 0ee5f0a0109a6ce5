#include "session/lifecycle/server_key_cache.hpp"

#include <utility>

#include "codec/server_key_cache_commands.hpp"
#include "connection/connected_hsm.hpp"
#include "connection/throttled_send.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using KeyCacheResult = std::expected<void, core::InnerErrorBox>;

namespace {

template <class E>
std::unexpected<core::InnerErrorBox> kc_boxed(E&& error) {
    return std::unexpected(core::InnerErrorBox(std::forward<E>(error)));
}

asio::awaitable<KeyCacheResult> kc_send_record(connection::HsmConnection& connection,
                                               std::expected<marshaling::HsmRequest, codec::KeyCacheRequestError> request,
                                               std::string_view created) {
    if (!request) co_return kc_boxed(std::move(request.error()));
    platform::log(LogLevel::trace, kServerKeyCacheLogTarget, "{}", created);
    auto response = co_await connection::send_without_e2e(connection, std::move(*request));
    if (!response) co_return kc_boxed(std::move(response.error()));
    // A refusal by the cache would otherwise pass as success and leave it stale unnoticed.
    if (auto judged = codec::process_server_key_cache_response(*response); !judged) {
        co_return kc_boxed(std::move(judged.error()));
    }
    platform::log(LogLevel::trace, kServerKeyCacheLogTarget, "Received response for server key cache update.");
    co_return KeyCacheResult{};
}

}  // namespace

asio::awaitable<KeyCacheResult> send_server_key_cache_addition(connection::HsmConnection& connection,
                                                               std::uint64_t handle,
                                                               const std::vector<std::uint32_t>& node_ids,
                                                               codec::KeyCacheOperation operation) {
    co_return co_await kc_send_record(connection, codec::create_server_key_cache_update_request(handle, node_ids, operation),
                                      "Successfully created the request for server key cache addition.");
}

asio::awaitable<KeyCacheResult> send_server_key_cache_tombstone(connection::HsmConnection& connection,
                                                                std::uint64_t handle,
                                                                const std::vector<std::uint32_t>& node_ids) {
    co_return co_await kc_send_record(connection, codec::create_server_key_cache_tombstone_request(handle, node_ids),
                                      "Successfully created the request for server key cache tombstone.");
}

asio::awaitable<KeyCacheResult> send_server_key_cache_op_done(connection::HsmConnection& connection) {
    auto request = codec::create_server_key_cache_op_done_request();
    platform::log(LogLevel::trace, kServerKeyCacheLogTarget, "Successfully created the request for server key cache op done.");
    auto connected = co_await connection.get_server_connection();
    if (!connected) co_return kc_boxed(std::move(connected.error()));
    // The cryptographic connection is the single one when there is no separate one.
    const auto& dispatcher = (*connected)->connections().cryptographic().dispatcher;
    if (auto queued = dispatcher->dispatch_request_without_wait(std::move(request)); !queued) {
        co_return kc_boxed(e2e::hsm_connection_error_from_dispatcher_error(
            dispatcher::dispatcher_error_from_internal_error(std::move(queued.error()))));
    }
    platform::log(LogLevel::trace, kServerKeyCacheLogTarget, "Sent key op done request to server key cache.");
    co_return KeyCacheResult{};
}

}  // namespace velmora::session
