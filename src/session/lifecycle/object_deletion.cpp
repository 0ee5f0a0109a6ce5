/*
 * Deletes one key for a session and reports failure as a DeleteObjectError. delete_object picks
 * the path: an ephemeral key is deleted over the one connection that matches it and then leaves
 * the session's tracker, while a persistent key goes through rounds joined one after another:
 * first the tombstones, then the node ids of the HSMs that took them, then the key caches of those
 * same HSMs. The order matters, as each round works on what the one before it produced. Both paths
 * send through run_command_on with a small command record that builds the request, reads the
 * answer and maps the failure.
 */
#include "session/lifecycle/object_deletion.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "async/join.hpp"
#include "codec/key_commands.hpp"
#include "codec/object_commands.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/lifecycle_errors.hpp"
#include "session/lifecycle/server_key_cache.hpp"
#include "session/lifecycle/session_keys.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using DeleteResult = std::expected<void, DeleteObjectError>;
using TombstoneResult = std::expected<std::shared_ptr<connection::HsmConnection>, DeleteObjectError>;

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace object_deletion_detail {

// A session key removed from the cryptographic session of its HSM.
struct DeleteObjectCommand {
    using Error = DeleteObjectError;
    // The traits name the cryptographic channel, since a session key belongs to that session of
    // its HSM. TombstoneObjectCommand leaves the channel out and so gets the default of
    // CommandTraits.
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kDeleteObjectLogTarget,
        .sending = "Sending delete object request to e2e",
        .received = "Processing delete object response for HSM",
        .refusal_charge = RefusalCharge::None,
    };

    std::uint64_t handle = 0;

    // The driver supplies the session handle when it runs the command, so the record carries just
    // the key handle and is not tied to one connection.
    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_delete_object_request(session_handle, handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_delete_object_response(std::move(response));
    }
    // read() takes one handler per kind of failure: a request that could not be built, a refusal
    // by the firmware, a failed choice of connection and a failed connection. Only the refusal is
    // mapped by this module; the others go to shared helpers.
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return delete_object_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// A persistent key tombstoned on one HSM, over its management session.
struct TombstoneObjectCommand {
    using Error = DeleteObjectError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kDeleteObjectLogTarget,
        .sending = "Sending tombstone object request to e2e",
        .received = "Processing tombstone object response for HSM",
        .refusal_charge = RefusalCharge::None,
    };

    std::uint64_t handle = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_tombstone_object_request(session_handle, handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_tombstone_object_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return delete_object_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

// The lines when a send of either fails.
void delete_send_failed(const connection::HsmConnection& connection, std::uint32_t session_handle) {
    platform::log(LogLevel::err, kDeleteObjectLogTarget, "Failed to delete object from {} and session {}",
                  connection.hsm_info().debug(), session_handle);
}
void tombstone_send_failed(const connection::HsmConnection& connection, std::uint32_t session_handle) {
    platform::log(LogLevel::err, kDeleteObjectLogTarget, "Failed to tombstone object from {} and session {}",
                  connection.hsm_info().debug(), session_handle);
}

}  // namespace object_deletion_detail
using object_deletion_detail::DeleteObjectCommand;
using object_deletion_detail::TombstoneObjectCommand;

namespace {

DeleteObjectError delete_device_error(core::DeviceErrorKind kind) {
    return core::to_operation_error<DeleteObjectError>(core::DeviceError(kind));
}
DeleteObjectError delete_key_error(core::KeyUsageErrorKind kind) {
    return core::to_operation_error<DeleteObjectError>(core::KeyUsageError(kind));
}

// The lookup of a session key's HSM, as a deletion reports it.
DeleteObjectError delete_lookup_error(const provider::GetHsmConnectionError& error) {
    // Logged where the lookup fails and not in delete_object, so a clean-up that arrives through
    // delete_ephemeral_key_on_hsm leaves the same ERROR line.
    platform::log(LogLevel::err, kDeleteObjectLogTarget, "DeleteObjectError: {}", error.display());
    return get_hsm_connection_error_into_op_error<DeleteObjectError>(error, false);
}

// The common last step for deleting a session key, whether by key object or by bare handle. It
// touches neither the tracker nor the key object; a caller that needs those updated does it after
// this has succeeded.
asio::awaitable<DeleteResult> send_delete(connection::HsmConnection& connection, std::uint64_t handle) {
    auto deleted = co_await run_command_on(connection, DeleteObjectCommand{handle},
                                           {.send_failed = object_deletion_detail::delete_send_failed});
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return DeleteResult{};
}

// Takes the shared_ptr by value so that the coroutine frame owns the connection. get_node_id gets
// only a reference, and an asio awaitable does not start until it is awaited, which here is after
// the whole vector of them is built.
asio::awaitable<std::optional<std::uint32_t>> tombstoned_node_id(std::shared_ptr<connection::HsmConnection> connection) {
    co_return co_await get_node_id(*connection);
}

std::string failed_tombstone_addresses(const std::vector<std::shared_ptr<connection::HsmConnection>>& connections) {
    std::string out;
    for (const auto& c : connections) {
        if (!out.empty()) out += ", ";
        out += c->display();
    }
    return out;
}

// Two kinds of incomplete result are treated differently. A connected HSM that fails its tombstone
// is only warned about, as long as another one took it. A member that had no connection turns the
// whole result into Disconnected, although the tombstones already taken stay in place.
asio::awaitable<DeleteResult> delete_persistent_key(const BreltonSessionInternal& session, std::uint64_t handle) {
    auto connections = co_await fetch_hsm_connections(session);
    // A failed fetch and an empty list end the same way, and the fetch error itself is not passed
    // on. Returning here also means there is at least one result below, which the use of
    // first_error depends on.
    if (!connections || connections->empty()) co_return std::unexpected(delete_device_error(core::DeviceErrorKind::Disconnected));
    platform::log(LogLevel::trace, kDeleteObjectLogTarget, "Tombstoning persistent key on all connected hsm");

    std::vector<asio::awaitable<TombstoneResult>> tombstones;
    tombstones.reserve(connections->size());
    for (const auto& c : *connections) tombstones.push_back(tombstone_on_connection(c, handle));
    auto results = co_await async::join_all(std::move(tombstones));

    provider::HsmConnections succeeded;
    provider::HsmConnections failed;
    std::optional<DeleteObjectError> first_error;
    // Results are matched to connections by position, so both vectors must keep the same order and
    // length. With three HSMs of which the second refuses, succeeded gets the first and third,
    // failed gets the second, and the warning below says 2 of 3.
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
            succeeded.push_back(std::move(*results[i]));
            continue;
        }
        // A failed result carries an error but no connection, so the connection is taken from the
        // list that was sent to. Only the first error is kept, to be returned if no HSM succeeds.
        failed.push_back((*connections)[i]);
        if (!first_error) first_error = std::move(results[i].error());
    }
    // With no success every result was a failure, and there was at least one, so first_error holds
    // a value here.
    if (succeeded.empty()) co_return std::unexpected(std::move(*first_error));
    if (!failed.empty()) {
        platform::log(LogLevel::warn, kDeleteObjectLogTarget,
                      "Key handle {} was tombstoned on {} of {} HSMs; the tombstone failed on {}", handle,
                      succeeded.size(), results.size(), failed_tombstone_addresses(failed));
    }

    // An id that cannot be read is left out of the list, but its HSM is not left out of the next
    // round. With three successes and the ids 4, none and 6, node_ids becomes {4, 6} and three
    // caches are still told.
    std::vector<asio::awaitable<std::optional<std::uint32_t>>> reads;
    reads.reserve(succeeded.size());
    for (const auto& c : succeeded) reads.push_back(tombstoned_node_id(c));
    std::vector<std::uint32_t> node_ids;
    for (const auto& id : co_await async::join_all(std::move(reads))) {
        if (id) node_ids.push_back(*id);
    }

    std::vector<asio::awaitable<void>> caches;
    caches.reserve(succeeded.size());
    // Each coroutine gets its own copy of node_ids. It returns nothing, so a cache that cannot be
    // updated does not change the outcome of the deletion.
    for (const auto& c : succeeded) caches.push_back(tombstone_in_server_key_cache(c, handle, node_ids));
    co_await async::join_all(std::move(caches));

    // The session holds its provider weakly. Once the provider is gone this step is skipped and
    // the deletion carries on.
    if (auto provider = session.provider_connection.lock(); provider && provider->mitigation_trackers()) {
        provider->mitigation_trackers()->remove_key(handle);
    }
    // A member that was not connected was never asked: it may still hold the key (one lost
    // after it took a copy, say), so the key is not deleted from the cluster.
    if (const auto missed = co_await members_not_in(session, *connections); !missed.empty()) {
        platform::log(LogLevel::warn, kDeleteObjectLogTarget,
                      "Key handle {} may still be held by {}: that HSM was not connected to delete it", handle,
                      failed_tombstone_addresses(missed));
        // This is reached after the tombstones, caches and mitigation trackers have been dealt
        // with, so a caller must not read Disconnected as a sign that nothing was changed.
        co_return std::unexpected(delete_device_error(core::DeviceErrorKind::Disconnected));
    }
    co_return DeleteResult{};
}

void warn_key_cache_failure(std::uint64_t handle, const std::string& server, const std::string& reason) {
    platform::log(LogLevel::warn, kDeleteObjectLogTarget,
                  "Failed to tombstone handle {} in server key cache. Server address: {}. Error: {}", handle, server,
                  reason);
}

// The deleted key leaves the session's tracker and the provider's table, so a later
// clean-up does not ask its HSM again. Only the entry of the HSM it was deleted on goes: a
// session key of the same handle on another HSM stays tracked, and keeps the handle's entry
// in the provider's table.
asio::awaitable<void> forget_tracked_key(const BreltonSessionInternal& session, std::uint64_t handle,
                                         const connection::HsmInfo& hsm) {
    auto& tracker = const_cast<EphemeralKeyTracker&>(session.ephemeral_key_tracker);
    // The tracker mutex stays held while the table lock is taken further down. track_session_key
    // and cleanup_session_keys_for_connection take the two in the same order; code that took them
    // the other way round could deadlock with these.
    auto tracker_guard = co_await tracker.mutex.lock();
    std::erase_if(tracker.keys, [&](const TrackedEphemeralKey& k) { return k.handle == handle && k.hsm == hsm; });
    // Take handle 7, tracked on HSMs A and B and deleted on A: the erase above drops the entry for
    // A, this test still finds the one for B, and the provider's table keeps 7.
    if (std::ranges::any_of(tracker.keys, [handle](const TrackedEphemeralKey& k) { return k.handle == handle; })) {
        co_return;
    }
    auto provider = session.provider_connection.lock();
    if (!provider) co_return;
    auto& table = provider->tracked_session_keys();
    auto guard = co_await table.lock.write();
    table.keys.erase(handle);
}

}  // namespace

DeleteObjectError delete_object_error_from_firmware_error(core::FirmwareError error) {
    using Fw = core::FirmwareErrorKind;
    using Key = core::KeyUsageErrorKind;
    switch (error.kind()) {
        case Fw::FunctionFailed:
            return core::to_operation_error<DeleteObjectError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case Fw::KeyNotPermitted: return delete_key_error(Key::KeyFunctionNotPermitted);
        case Fw::DeviceFailure: return delete_device_error(core::DeviceErrorKind::DeviceError);
        case Fw::TokenNotPresent: return delete_device_error(core::DeviceErrorKind::Disconnected);
        case Fw::UserNotLoggedIn:
            return core::to_operation_error<DeleteObjectError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case Fw::InvalidObject:
        case Fw::InvalidKey: return delete_key_error(Key::KeyHandleInvalid);
        // This kind covers several causes, so the return code decides: 198 gives
        // InadequateKeyPermissions, 208 gives KeyNotFound, and another code, say 200, falls back
        // to KeyHandleInvalid.
        case Fw::KeyNotFound:
            if (error.code() == kKeyAccessDeniedCode) return delete_key_error(Key::InadequateKeyPermissions);
            if (error.code() == kKeyDoesNotExistCode) return delete_key_error(Key::KeyNotFound);
            return delete_key_error(Key::KeyHandleInvalid);
        default: break;
    }
    // Kinds without a case above are not translated: the firmware error itself is converted and
    // handed to the caller.
    return core::to_operation_error<DeleteObjectError>(std::move(error));
}

namespace {
// The HSM the key was deleted on.
asio::awaitable<std::expected<connection::HsmInfo, DeleteObjectError>> delete_ephemeral_key_on_its_hsm(
    const BreltonSessionInternal& session, EphemeralHsmKey& key) {
    auto connection = co_await find_equivalent_hsm_connection(session, key);
    if (!connection) co_return std::unexpected(delete_lookup_error(connection.error()));
    platform::log(LogLevel::trace, kDeleteObjectLogTarget, "Found HSM Connection to trigger deletion");
    auto deleted = co_await send_delete(**connection, key.handle());
    // A failed delete returns before the detach below, so the key object stays bound as it was.
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // Only a key still bound to this HSM is detached; one bound elsewhere stays so.
    (void)co_await ephemeral_key_state_write(key, **connection);
    // delete_object needs the HSM as well as the handle, because forget_tracked_key drops only the
    // entry that matches both.
    co_return (*connection)->hsm_info();
}
}  // namespace

// Leaves the tracker and the provider's table alone. delete_tracked_keys counts on that: it has
// already emptied the tracker and drops the handles itself once the deletions are joined.
asio::awaitable<DeleteResult> delete_ephemeral_key_on_hsm(const BreltonSessionInternal& session, EphemeralHsmKey& key) {
    auto deleted = co_await delete_ephemeral_key_on_its_hsm(session, key);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return DeleteResult{};
}

asio::awaitable<DeleteResult> delete_handle_on_connection(connection::HsmConnection& connection, std::uint64_t handle) {
    co_return co_await send_delete(connection, handle);
}

asio::awaitable<TombstoneResult> tombstone_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                         std::uint64_t handle) {
    auto tombstoned = co_await run_command_on(*connection, TombstoneObjectCommand{handle},
                                              {.send_failed = object_deletion_detail::tombstone_send_failed});
    if (!tombstoned) co_return std::unexpected(std::move(tombstoned.error()));
    co_return connection;
}

asio::awaitable<std::optional<std::uint32_t>> get_node_id(const connection::HsmConnection& connection) {
    auto id = connection.read_node_id();
    if (!id) {
        platform::log(LogLevel::warn, kDeleteObjectLogTarget, "CC003: Unable to retrieve node ID from connection: {}",
                      connection.hsm_info().debug());
    }
    co_return id;
}

// node_ids comes by value because the command behind send_server_key_cache_tombstone keeps a
// pointer to the list. The copy lives in this frame until the send is over.
asio::awaitable<void> tombstone_in_server_key_cache(std::shared_ptr<connection::HsmConnection> connection,
                                                    std::uint64_t handle, std::vector<std::uint32_t> node_ids) {
    const std::string& server = connection->hsm_info().ip();
    platform::log(LogLevel::trace, kDeleteObjectLogTarget, "Updating key {} to server {}", handle, server);
    // A refusal by the cache counts as a failure, as a failed send does.
    if (auto sent = co_await send_server_key_cache_tombstone(*connection, handle, node_ids); !sent) {
        warn_key_cache_failure(handle, server, sent.error()->display());
        co_return;
    }
    platform::log(LogLevel::trace, kDeleteObjectLogTarget, "Successfully tombstoned key {} in server {} key cache.",
                  handle, server);
}

asio::awaitable<DeleteResult> delete_object(const BreltonSessionInternal& session, core::SessionKind mode,
                                            HsmKey key) {
    if (mode == core::SessionKind::ReadOnly) {
        co_return std::unexpected(
            core::to_operation_error<DeleteObjectError>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    const std::uint64_t handle = key.handle();
    if (const auto* ephemeral = key.ephemeral()) {
        platform::log(LogLevel::trace, kDeleteObjectLogTarget, "Deleting ephemeral key with handle: {}", handle);
        auto deleted_on = co_await delete_ephemeral_key_on_its_hsm(session, **ephemeral);
        if (!deleted_on) co_return std::unexpected(std::move(deleted_on.error()));
        // Reached only after the HSM has deleted the key. After a failure the entry stays tracked,
        // so the session's clean-up will try the key again.
        co_await forget_tracked_key(session, handle, *deleted_on);
    } else {
        auto deleted = co_await delete_persistent_key(session, handle);
        // This path has no tracker entry to remove, since track_ephemeral_key turns persistent
        // keys away.
        if (!deleted) co_return deleted;
    }
    // "0x" and eight upper-case digits: fmt's alternate form would write "0X".
    platform::log(LogLevel::info, kDeleteObjectLogTarget, "Successfully deleted key handle on the HSM: {}(0x{:08X})",
                  handle, handle);
    co_return DeleteResult{};
}

}  // namespace velmora::session
