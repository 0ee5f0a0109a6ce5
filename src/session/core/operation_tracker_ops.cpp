/*
 * Finds the operation tracker of a session key, starting from either a session or a weak provider
 * reference. Both overloads first obtain a strong provider reference, then share one table
 * look-up; a lost provider and an unknown key give different error kinds.
 */
#include "session/core/operation_tracker_ops.hpp"

#include "core/error_catalog.hpp"
#include "session/core/connection_choice.hpp"

namespace velmora::session {

namespace {

using provider::OperationTrackerError;
using TrackerKind = provider::OperationTrackerErrorKind;

// Copies the shared pointer under the table's read lock and drops that lock before returning, so a
// caller that then waits for the tracker's own lock does not block the table.
boost::asio::awaitable<std::expected<std::shared_ptr<provider::OperationTracker>, OperationTrackerError>> tracker_of(
    provider::Ark1Connection& provider, std::uint64_t handle) {
    std::shared_ptr<provider::OperationTracker> tracker;
    {
        auto& table = provider.tracked_session_keys();
        const auto shared = co_await table.lock.read();
        if (const auto it = table.keys.find(handle); it != table.keys.end() && it->second) tracker = it->second->tracker;
    }
    // A missing handle, a null entry and an entry without a tracker all end here as
    // KeyUnavailable.
    if (!tracker) co_return std::unexpected(OperationTrackerError(TrackerKind::KeyUnavailable, {core::Field::number(handle)}));
    co_return tracker;
}

OperationTrackerError provider_lookup_failed(const provider::GetHsmConnectionError& error) {
    return OperationTrackerError(TrackerKind::GetProviderConnection, {core::Field::optional_text(error.display())});
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<provider::OperationTracker>, provider::OperationTrackerError>>
lookup_operation_tracker(const BreltonSessionInternal& session, std::uint64_t handle) {
    auto provider = get_provider_connection(session);
    if (!provider) co_return std::unexpected(provider_lookup_failed(provider.error()));
    co_return co_await tracker_of(**provider, handle);
}

boost::asio::awaitable<std::expected<std::shared_ptr<provider::OperationTracker>, provider::OperationTrackerError>>
lookup_operation_tracker(const std::weak_ptr<provider::Ark1Connection>& provider_ref, std::uint64_t handle) {
    // The strong reference stays in this frame until the look-up ends, since tracker_of takes the
    // provider by plain reference.
    auto provider = provider_ref.lock();
    if (!provider) {
        co_return std::unexpected(
            provider_lookup_failed(provider::GetHsmConnectionError(provider::GetHsmConnectionErrorKind::ProviderDisconnected)));
    }
    co_return co_await tracker_of(*provider, handle);
}

}  // namespace velmora::session
