/*
 * Keeps a record of a session's ephemeral keys so that they can be removed from their HSMs when
 * the session ends. Tracking writes to two places, the session's own tracker and the provider's
 * table of handles, and clean-up takes entries out of both. delete_session_keys and close_session
 * send deletions to the HSMs, while cleanup_session_keys_for_connection and release_session_keys
 * only drop the records. Where both locks are held at once, the tracker's mutex is taken before
 * the table's lock.
 */
#include "session/lifecycle/session_keys.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/caller_loop.hpp"
#include "async/join.hpp"
#include "async/log_context.hpp"
#include "connection/connection_login.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/lifecycle/object_deletion.hpp"
#include "session/lifecycle/server_key_cache.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

constexpr std::string_view kCleanUpFailed = "Could not clean up ephemeral key from HSM. Reason: {}";

// A released key object is still deleted by handle, on the usable connection to its HSM.
asio::awaitable<std::expected<void, DeleteObjectError>> delete_released_key(const BreltonSessionInternal& session,
                                                                            const TrackedEphemeralKey& entry) {
    auto usable = co_await fetch_hsm_connections(session);
    if (!usable) co_return std::unexpected(get_hsm_connection_error_into_op_error<DeleteObjectError>(usable.error(), false));
    // The entry remembers the HSM and not a connection, so the connection is looked up afresh by
    // hsm_info. If none matches, nothing is sent and the deletion counts as Disconnected.
    const auto same_hsm = std::find_if(usable->begin(), usable->end(),
                                       [&entry](const auto& c) { return c->hsm_info() == entry.hsm; });
    if (same_hsm == usable->end()) {
        co_return std::unexpected(core::to_operation_error<DeleteObjectError>(
            core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    co_return co_await delete_handle_on_connection(**same_hsm, entry.handle);
}

// The entry comes by value because the coroutine starts only when it is joined, after the loop
// that created it. The handle is returned whether or not the deletion worked, so one failed key
// does not hold up the others, and its handle still leaves the provider's table.
asio::awaitable<std::uint64_t> delete_tracked_entry(const BreltonSessionInternal& session, TrackedEphemeralKey entry,
                                                    std::string_view target) {
    std::expected<void, DeleteObjectError> deleted;
    // The tracker holds the key object weakly. While it still exists, deleting through it also
    // detaches it; once it is released, the handle and HSM in the entry are what is left to go by.
    if (auto key = entry.key.lock()) {
        deleted = co_await delete_ephemeral_key_on_hsm(session, *key);
    } else {
        deleted = co_await delete_released_key(session, entry);
    }
    if (!deleted) platform::log(LogLevel::info, target, kCleanUpFailed, deleted.error().display());
    co_return entry.handle;
}

// The caller must hold the table's write lock. Erasing a handle that is not in the table does
// nothing, so a list that names one twice does no harm.
void erase_session_key_handles(provider::TrackedSessionKeys& table, const std::vector<std::uint64_t>& handles) {
    for (std::uint64_t h : handles) table.keys.erase(h);
}

// Empties the tracker, deletes every key it held on its HSM and drops every handle from
// the provider's table. The tracker is held only while it is emptied: a connection's
// clean-up waits for it while it holds off that connection's transitions.
asio::awaitable<void> delete_tracked_keys(BreltonSessionInternal& session, std::string_view target) {
    auto& tracker = session.ephemeral_key_tracker;
    std::vector<TrackedEphemeralKey> entries;
    {
        auto guard = co_await tracker.mutex.lock();
        // The exchange leaves an empty tracker behind, so a second clean-up running meanwhile does
        // not pick up the same entries.
        entries = std::exchange(tracker.keys, {});
    }
    std::vector<asio::awaitable<std::uint64_t>> deletions;
    deletions.reserve(entries.size());
    for (auto& entry : entries) deletions.push_back(delete_tracked_entry(session, std::move(entry), target));
    const auto handles = co_await async::join_all(std::move(deletions));

    auto provider = get_provider_connection(session);
    // The deletions have been tried by now; without a provider only the update of its table is
    // skipped.
    if (!provider) {
        platform::log(LogLevel::warn, target, kCleanUpFailed, provider.error().display());
        co_return;
    }
    auto& table = (*provider)->tracked_session_keys();
    auto table_guard = co_await table.lock.write();
    erase_session_key_handles(table, handles);
}

// Runs detached and may outlast the session, so it owns its handles and holds the provider weakly.
asio::awaitable<void> remove_released_handles(std::weak_ptr<provider::Ark1Connection> weak,
                                              std::vector<std::uint64_t> handles) {
    auto provider = weak.lock();
    if (!provider) co_return;
    auto& table = provider->tracked_session_keys();
    auto guard = co_await table.lock.write();
    erase_session_key_handles(table, handles);
}

}  // namespace

asio::awaitable<void> track_session_key(BreltonSessionInternal& session, std::shared_ptr<EphemeralHsmKey> key) {
    auto connection = co_await key->connection();
    // A key without a connection has no HSM to record, so it is not tracked at all.
    if (!connection) co_return;
    auto& tracker = session.ephemeral_key_tracker;
    auto guard = co_await tracker.mutex.lock();
    // Kept for clean-up tasks started later, after a caller's loop that runs this is gone.
    if (!tracker.executor) tracker.executor = async::runtime_executor(co_await asio::this_coro::executor);
    const std::uint64_t handle = key->handle();
    // The entry goes in before the provider is looked up. If that lookup fails, the session can
    // still delete the key later, and only the provider's table lacks it. The key object is held
    // weakly, so tracking does not prolong its life.
    tracker.keys.push_back(TrackedEphemeralKey{handle, key, connection->hsm_info()});
    auto provider = get_provider_connection(session);
    if (!provider) {
        platform::log(LogLevel::warn, kKeyReplicationLogTarget, "Could not track ephemeral key. Reason: {}",
                      provider.error().display());
        co_return;
    }
    auto& table = (*provider)->tracked_session_keys();
    auto table_guard = co_await table.lock.write();
    // Key objects of one handle share its operation tracker: an existing entry stays.
    table.keys.try_emplace(handle, std::make_shared<provider::TrackedSessionKey>(
                                       provider::TrackedSessionKey{session.session_id}));
}

asio::awaitable<void> track_ephemeral_key(BreltonSessionInternal& session, HsmKey key) {
    const auto* ephemeral = key.ephemeral();
    if (!ephemeral) {
        platform::log(LogLevel::debug, kKeyReplicationLogTarget,
                      "ERROR: Expected ephemeral key. Found Persistent Key. Skipping Tracking.");
        co_return;
    }
    co_await track_session_key(session, *ephemeral);
}

asio::awaitable<void> mark_ephemeral_key_op_done(const BreltonSessionInternal& session, HsmKey key) {
    auto chosen = co_await choose_connection_for_key(session, key);
    if (!chosen) {
        platform::log(LogLevel::warn, kKeyReplicationLogTarget, "HsmConnection lost for ephemeral key. Error {}",
                      chosen.error().display());
        co_return;
    }
    const auto& connection = *chosen;
    if (auto done = co_await send_server_key_cache_op_done(*connection); !done) {
        platform::log(LogLevel::warn, kKeyReplicationLogTarget, "Error marking key op done in hsm_connection {}. Error {}",
                      connection->display(), done.error()->display());
    }
}

asio::awaitable<void> delete_session_keys(std::weak_ptr<SessionState> weak) {
    // The session may be gone by the time this runs, and then there is nothing to do. Otherwise
    // the shared_ptr keeps it alive until the deletions end, which the references passed down
    // depend on.
    auto session = weak.lock();
    if (!session) co_return;
    const auto target = connection::kAuthenticationLogTarget;
    platform::log(LogLevel::trace, target, "Deleting session keys for session {}",
                  fmt::format("Session id: {}", session->session_id()));
    co_await delete_tracked_keys(session->internal(), target);
}

// Returns success even when some keys could not be deleted, as delete_tracked_keys logs those and
// returns nothing. The one error is a missing provider, and then neither the list nor the tracker
// has been touched.
asio::awaitable<std::expected<void, session::CloseSessionError>> close_session(SessionState& session) {
    auto& internal = session.internal();
    platform::log(LogLevel::debug, kSessionDestructionLogTarget, "Closing session {}", session.session_id());
    auto provider = get_provider_connection(internal);
    if (!provider) {
        co_return std::unexpected(
            get_hsm_connection_error_into_op_error<session::CloseSessionError>(provider.error(), false));
    }
    if (const auto& list = (*provider)->session_list()) {
        // The listed session is the owner of this state: the same control block.
        const std::weak_ptr<SessionState> self = session.weak_from_this();
        // The guard ends with this block, before the provider is let go and before the HSM round
        // trips, so other sessions do not wait for the list during those.
        auto guard = co_await list->lock.write();
        auto& sessions = list->sessions;
        // Two weak pointers share an owner when neither orders before the other. That needs no
        // lock() and also works for entries that have expired.
        const auto it = std::find_if(sessions.begin(), sessions.end(), [&self](const auto& weak) {
            return !weak.owner_before(self) && !self.owner_before(weak);
        });
        if (it != sessions.end()) sessions.erase(it);
    }
    provider->reset();  // the session never keeps its provider alive across HSM round trips
    co_await delete_tracked_keys(internal, kSessionDestructionLogTarget);
    co_return std::expected<void, session::CloseSessionError>{};
}

// Sends no deletion to the HSM: it detaches the key objects that still exist and forgets the
// entries. With keys 5 and 7 on this HSM and 6 on another, gone becomes {5, 7} and kept {6}.
asio::awaitable<void> cleanup_session_keys_for_connection(BreltonSessionInternal& session,
                                                          connection::HsmConnection& connection) {
    auto& tracker = session.ephemeral_key_tracker;
    // Held across the awaits in the loop, because entries are moved out one at a time and the
    // tracker is whole again only once kept is put back.
    auto guard = co_await tracker.mutex.lock();
    std::vector<std::uint64_t> gone;
    std::vector<TrackedEphemeralKey> kept;
    for (auto& entry : tracker.keys) {
        if (!(entry.hsm == connection.hsm_info())) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (auto key = entry.key.lock()) (void)co_await ephemeral_key_state_write(*key, connection);
        gone.push_back(entry.handle);
    }
    tracker.keys = std::move(kept);
    if (gone.empty()) co_return;
    auto provider = get_provider_connection(session);
    if (!provider) {
        platform::log(LogLevel::warn, kKeyReplicationLogTarget,
                      "Could not clean up ephemeral keys for connection. Reason: {}", provider.error().display());
        co_return;
    }
    auto& table = (*provider)->tracked_session_keys();
    auto table_guard = co_await table.lock.write();
    erase_session_key_handles(table, gone);
}

// Drops the records without sending any deletion, since an ordinary function cannot await the
// HSMs.
void release_session_keys(BreltonSessionInternal& session) noexcept {
    try {
        // Nobody else holds the session any more: its tracker is free.
        auto& tracker = session.ephemeral_key_tracker;
        if (tracker.keys.empty()) return;
        std::vector<std::uint64_t> handles;
        handles.reserve(tracker.keys.size());
        for (const auto& entry : tracker.keys) handles.push_back(entry.handle);
        tracker.keys.clear();
        auto provider = session.provider_connection.lock();
        if (!provider) return;
        auto& table = provider->tracked_session_keys();
        // Nor can it wait for the lock. If the lock is free, the handles go at once; if not, a
        // detached coroutine waits for it on the executor that track_session_key saved.
        if (auto guard = table.lock.try_write()) {
            erase_session_key_handles(table, handles);
            return;
        }
        if (!tracker.executor) return;
        // The coroutine gets a weak provider and its own handles, and so refers to nothing in the
        // session that is being released.
        async::spawn_with_log_context(*tracker.executor,
                                      remove_released_handles(session.provider_connection, std::move(handles)))
            .detach();
    } catch (...) {
        // A release never throws; the handles then stay until the provider goes.
    }
}

}  // namespace velmora::session
