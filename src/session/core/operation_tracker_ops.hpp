#pragma once
// Requests with a session key run under that key's operation tracker, held shared while
// the request is in flight, so that a repair of the key (which holds it exclusively)
// never overlaps one. Persistent keys have no tracker: their requests run directly.
//
//   auto r = co_await perform_crypto_operation_with_tracker(session, key, [&] { return send(...); });
//   // r: the operation's own result, or OperationTrackerError when it could not run

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/log.hpp"
#include "provider/operation_tracker.hpp"
#include "provider/provider_errors.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::string_view kOperationTrackerLogTarget = "velmora_provider::ark1::object::operation_tracker";

// The tracker of a session key. The table's lock is held for the look-up only.
// GetProviderConnection (the look-up failure's text) or KeyUnavailable (the handle).
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<provider::OperationTracker>, provider::OperationTrackerError>>
lookup_operation_tracker(const BreltonSessionInternal& session, std::uint64_t handle);
// The same for a task that keeps only the provider's reference, not the session.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<provider::OperationTracker>, provider::OperationTrackerError>>
lookup_operation_tracker(const std::weak_ptr<provider::Ark1Connection>& provider_ref, std::uint64_t handle);

namespace tracker_detail {

template <class Result>
boost::asio::awaitable<std::expected<Result, provider::OperationTrackerError>> run(
    const BreltonSessionInternal& session, HsmKey key, std::function<boost::asio::awaitable<Result>()> op) {
    using Out = std::expected<Result, provider::OperationTrackerError>;
    if (key.persistent() != nullptr) {
        Result out = co_await op();
        co_return Out(std::in_place, std::move(out));
    }
    platform::log(platform::LogLevel::trace, kOperationTrackerLogTarget,
                  "Performing crypto operation for key with hsm_handle with tracker: {}", key.handle());
    auto tracker = co_await lookup_operation_tracker(session, key.handle());
    if (!tracker) co_return std::unexpected(std::move(tracker.error()));
    const auto shared = co_await (*tracker)->lock.read();
    Result out = co_await op();
    co_return Out(std::in_place, std::move(out));
}

}  // namespace tracker_detail

// Runs `op` (a callable returning an awaitable) and passes its result through unchanged.
// A session key's operation waits while a repair holds or waits for the tracker, and
// does not run at all when the key has no tracker.
template <class F>
[[nodiscard]] boost::asio::awaitable<
    std::expected<typename std::invoke_result_t<F&>::value_type, provider::OperationTrackerError>>
perform_crypto_operation_with_tracker(const BreltonSessionInternal& session, HsmKey key, F op) {
    // Type-erased first: the coroutine frame then holds no type local to the caller.
    using Result = typename std::invoke_result_t<F&>::value_type;
    return tracker_detail::run<Result>(session, std::move(key),
                                       std::function<boost::asio::awaitable<Result>()>(std::move(op)));
}

}  // namespace velmora::session
