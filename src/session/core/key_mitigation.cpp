/*
 * Repairs a key on the connection it is given, by one of two paths that mitigate_key picks from
 * the key's kind. For a session key the caller waits: a run is stored in the key's operation
 * tracker, or the one already there is joined, and then polled to its outcome. For a persistent
 * key the caller learns only that the repair was started: a signal is registered for the key and
 * node, and two detached tasks share it, one queuing the command and one waiting for the outcome.
 * The tracker's lock guards both the stored run and the repair itself, so no caller may hold it
 * while polling a run.
 */
#include "session/core/key_mitigation.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/log_context.hpp"
#include "async/timeout.hpp"
#include "codec/object_commands.hpp"
#include "connection/connected_hsm.hpp"
#include "connection/mitigation_tracker.hpp"
#include "core/error_catalog.hpp"
#include "dispatcher/dispatcher_error.hpp"
#include "e2e/e2e_errors.hpp"
#include "platform/log.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/operation_tracker_ops.hpp"

namespace velmora::session {

namespace {

namespace asio = boost::asio;
using core::Field;
using platform::LogLevel;
using provider::KeyMitigationError;
using MitigationKind = provider::KeyMitigationErrorKind;
using PersistentKind = session::PersistentKeyMitigationErrorKind;
using RunResult = std::expected<void, KeyMitigationError>;

// The pattern is a fmt::format_string, so it has to be a constant that fits the argument types.
template <class... Args>
void mitigation_log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    platform::log(level, kKeyMitigationLogTarget, format, std::forward<Args>(args)...);
}

// Keeps only the text of the cause, so callers pass display() and the original error object is not
// carried along.
KeyMitigationError mitigation_failure(MitigationKind kind, std::string reason) {
    return KeyMitigationError(kind, {Field::optional_text(std::move(reason))});
}

// The provider was there a moment before: a failed look-up is the tracker's.
KeyMitigationError mitigation_tracker_failure(provider::OperationTrackerError error) {
    return KeyMitigationError(MitigationKind::OperationTrackerUnavailable, {Field::value(std::move(error))});
}

// Success means only that the request was queued; the HSM's answer reaches the waiter through its
// registered signal. Both failures, no server connection and a refused queueing, come back as
// HsmConnectionError, the second after a conversion through the dispatcher's own error type.
asio::awaitable<std::expected<void, core::HsmConnectionError>> dispatch_without_wait(connection::HsmConnection& connection,
                                                                                      marshaling::HsmRequest request) {
    auto connected = connection.get_server_connection();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    // The cryptographic connection is the single one when there is no separate one.
    const auto& dispatcher = (*connected)->connections().cryptographic().dispatcher;
    if (auto queued = dispatcher->dispatch_request_without_wait(std::move(request)); !queued) {
        co_return std::unexpected(
            e2e::hsm_connection_error_from_dispatcher_error(dispatcher::dispatcher_error_from_internal_error(std::move(queued.error()))));
    }
    co_return std::expected<void, core::HsmConnectionError>{};
}

// The shared run behind a session key's repair. It clears the stored run on every exit,
// so that a later request starts a new one instead of replaying this outcome.
asio::awaitable<RunResult> initiate_mitigation(std::weak_ptr<provider::Ark1Connection> provider_ref,
                                               std::shared_ptr<provider::OperationTracker> stored_in,
                                               std::uint64_t handle, std::shared_ptr<connection::HsmConnection> connection,
                                               MitigationIo io) {
    mitigation_log(LogLevel::trace, "Initiating mitigation for key with handle: {} on HSM: {}", handle,
                   connection->display());
    // The repair proper is a coroutine of its own so that its tracker lock is released when it
    // returns. The clearing below takes the write lock of stored_in, normally the same tracker,
    // and would wait for ever if the lock were still held here. Capturing by reference works
    // because the outer frame awaits this one to its end.
    auto run = [&]() -> asio::awaitable<RunResult> {
        // The run starts later than the caller's own check, so the provider may have gone in
        // between. Testing it here reports GetProviderConnection; left to the look-up below, the
        // same loss would show as OperationTrackerUnavailable.
        if (provider_ref.expired()) {
            co_return std::unexpected(mitigation_failure(
                MitigationKind::GetProviderConnection,
                provider::GetHsmConnectionError(provider::GetHsmConnectionErrorKind::ProviderDisconnected).display()));
        }
        // Looked up afresh instead of using stored_in: if the key has left the provider's table by
        // now, the run ends here, before the HSM is asked for anything.
        auto tracker = co_await lookup_operation_tracker(provider_ref, handle);
        if (!tracker) co_return std::unexpected(mitigation_tracker_failure(std::move(tracker.error())));
        // Fetched before the lock, so that a connection without a session handle fails at once
        // instead of first waiting for the key's requests to finish.
        auto session_handle = connection->get_session_handle();
        if (!session_handle) {
            co_return std::unexpected(
                mitigation_failure(MitigationKind::SessionHandleRetrieval, session_handle.error().display()));
        }
        // Requests with this key hold the lock shared while in flight. Taking it exclusively waits
        // for them and keeps new ones out until extraction and insertion are both over, or one of
        // them has failed.
        const auto exclusive = co_await (*tracker)->lock.write();
        mitigation_log(LogLevel::trace, "Masked object not available, extracting masked object.");
        auto masked = co_await io.extract(*connection, handle, *session_handle);
        if (!masked) {
            co_return std::unexpected(mitigation_failure(MitigationKind::ExtractMaskedObject, masked.error().display()));
        }
        // The insertion sees the masked bytes through a span, so the local that owns them must
        // live until this await ends.
        auto inserted = co_await io.insert(*connection, handle, *masked, *session_handle);
        if (!inserted) {
            co_return std::unexpected(mitigation_failure(MitigationKind::InsertMaskedObject, inserted.error()->display()));
        }
        co_return RunResult{};
    };
    RunResult out = co_await run();
    bool was_stored = false;
    {
        // mitigate_ephemeral_key tests and fills this slot under the same write lock. The value
        // seen before the reset tells whether the run was still stored when it finished.
        const auto exclusive = co_await stored_in->lock.write();
        was_stored = stored_in->mitigation.has_value();
        stored_in->mitigation.reset();
    }
    // A repair that succeeded although its run was no longer stored is reported as
    // MitigateFutureUnavailable. A failed one keeps its own error whether or not the run was
    // stored.
    if (out && !was_stored) {
        co_return std::unexpected(KeyMitigationError(MitigationKind::MitigateFutureUnavailable));
    }
    co_return out;
}

// Coroutine for one caller of a shared repair: it stores or joins a run, then waits for the common
// outcome. The run is given its own copies of the connection pointer and io, because it may go on
// after the caller that created it has ended.
asio::awaitable<std::expected<void, KeyMitigationError>> mitigate_ephemeral_key(
    const BreltonSessionInternal& session, std::uint64_t handle, std::shared_ptr<connection::HsmConnection> connection,
    const MitigationIo& io) {
    mitigation_log(LogLevel::trace, "Requested mitigation for key with hsm_handle: {}", handle);
    // Checked ahead of the look-up so that a lost provider has its own error kind. The reference
    // obtained here ends with the if statement and does not keep the provider alive during the
    // repair.
    if (auto provider = get_provider_connection(session); !provider) {
        co_return std::unexpected(mitigation_failure(MitigationKind::GetProviderConnection, provider.error().display()));
    }
    auto tracker = co_await lookup_operation_tracker(session, handle);
    if (!tracker) co_return std::unexpected(mitigation_tracker_failure(std::move(tracker.error())));

    std::optional<provider::KeyMitigationRun> run;
    {
        const auto exclusive = co_await (*tracker)->lock.write();
        // Test, store and copy share one write lock, so of two callers arriving together the first
        // stores a run and the second finds it. The second's connection and io then go unused: the
        // run works on those it was created with.
        if (!(*tracker)->mitigation) {
            (*tracker)->mitigation.emplace(
                initiate_mitigation(session.provider_connection, *tracker, handle, std::move(connection), io));
        }
        // The copy outlives the slot, which the run empties before it hands out its outcome.
        run = *(*tracker)->mitigation;
    }
    // Polled with the lock released, since the run needs it exclusively and could never get it
    // otherwise. The result has two layers: empty when the run was cut off, else the repair's own
    // success or error.
    auto outcome = co_await run->poll();
    if (!outcome) {
        // Its driver was cancelled half-way, so the run will never clear itself.
        const auto exclusive = co_await (*tracker)->lock.write();
        (*tracker)->mitigation.reset();
        co_return std::unexpected(KeyMitigationError(MitigationKind::MitigateFutureUnavailable));
    }
    if (!*outcome) {
        mitigation_log(LogLevel::warn, "Mitigation failed. Reason: {}", outcome->error().display());
        co_return std::unexpected(std::move(outcome->error()));
    }
    co_return std::expected<void, KeyMitigationError>{};
}

// Runs detached from the start, so it takes its pointers and io by value. On success it leaves the
// signal alone, for the answer to complete.
asio::awaitable<void> send_persistent_key_mitigation_request(std::uint64_t handle,
                                                             std::shared_ptr<connection::HsmConnection> connection,
                                                             std::shared_ptr<connection::MitigationSignal> signal,
                                                             MitigationIo io) {
    marshaling::HsmRequest request = codec::create_persistent_key_mitigation_request(handle);
    mitigation_log(LogLevel::trace, "Successfully created request to mitigate persistent key.");
    auto sent = co_await io.dispatch(*connection, std::move(request));
    if (sent) {
        mitigation_log(LogLevel::trace, "Successfully sent request for persistent key mitigation with hsm handle: {}.",
                       handle);
        co_return;
    }
    // The text for the waiter comes from the Internal row: handle 7 gives "Persistent key
    // (hsm_handle: 7) mitigation failed." followed by the connection error.
    const auto error = PersistentKeyMitigationError::about_key(PersistentKind::Internal, std::move(sent.error()), handle);
    mitigation_log(LogLevel::debug, "Persistent key mitigation initiation (key handle in hsm: {}) failed on hsm: {}. Reason: {}",
                   handle, connection->display(), error.display());
    // Nothing will answer a request that never left: the waiter ends now.
    signal->deliver(std::unexpected(error.display()));
}

// Outlives the call that started it, holding the signal and the tracker by shared pointer.
// Timeout, success and failure all fall through to the removal below; without it the pair would
// stay registered and later starts would send no command.
asio::awaitable<void> await_persistent_key_mitigation(std::shared_ptr<connection::MitigationSignal> signal,
                                                      std::shared_ptr<connection::PersistentKeyMitigationTracker> tracker,
                                                      std::uint64_t handle, std::uint32_t node_id,
                                                      std::chrono::steady_clock::duration limit) {
    mitigation_log(LogLevel::trace, "Awaiting response for persistent key mitigation response with hsm handle: {}",
                   handle);
    // The outer layer is empty when the limit passes first; the inner one is what was delivered to
    // the signal, with an error text on failure.
    auto outcome = co_await async::timeout(limit, signal->wait());
    if (!outcome) {
        mitigation_log(LogLevel::debug, "Persistent key mitigation with hsm handle {} timed out.", handle);
    } else if (*outcome) {
        mitigation_log(LogLevel::trace, "Persistent key mitigation with hsm handle {} completed successfully.", handle);
    } else {
        mitigation_log(LogLevel::warn, "Persistent key mitigation with hsm handle {} failed. Reason: {}", handle,
                       outcome->error());
    }
    mitigation_log(LogLevel::trace, "Removing persistent key mitigation tracker for key with hsm handle: {}", handle);
    if (tracker->remove_signal(handle, node_id)) {
        mitigation_log(LogLevel::trace,
                       "Successfully removed persistent key mitigation tracker (hsm handle: {}) for node id: {}",
                       handle, node_id);
    }
}

}  // namespace

// The static lives until the program ends, so the reference can serve as a default argument to
// coroutines that suspend.
const MitigationIo& default_mitigation_io() {
    static const MitigationIo io{
        .extract = connection::extract_masked_object,
        .insert = connection::insert_masked_object,
        .dispatch = dispatch_without_wait,
        .persistent_wait = kPersistentMitigationWait,
    };
    return io;
}

asio::awaitable<std::expected<void, PersistentKeyMitigationError>> start_persistent_key_mitigation(
    const BreltonSessionInternal& session, const PersistentHsmKey& key, std::shared_ptr<connection::HsmConnection> connection,
    const MitigationIo& io) {
    const std::uint64_t handle = key.handle();
    // The node is checked before the provider is touched: an unknown id, or a node outside the
    // key's available_nodes, ends the start with nothing registered or sent.
    const std::optional<std::uint32_t> node_id = connection->read_node_id();
    if (!node_id) co_return std::unexpected(PersistentKeyMitigationError(PersistentKind::HsmConnectionNodeIdUnavailable));
    mitigation_log(LogLevel::trace, "Retrieved node_id {} from hsm connection.", *node_id);
    if (!key.available_nodes.contains(*node_id)) {
        co_return std::unexpected(PersistentKeyMitigationError(PersistentKind::NodeIdNotFound, {Field::number(*node_id)}));
    }
    mitigation_log(LogLevel::trace, "Starting persistent key mitigation with hsm handle: {}", handle);
    auto provider = get_provider_connection(session);
    if (!provider) {
        co_return std::unexpected(PersistentKeyMitigationError::about_key(PersistentKind::Internal, provider.error(), handle));
    }
    std::shared_ptr<connection::PersistentKeyMitigationTracker> tracker = (*provider)->mitigation_trackers();
    // The trackers have their own shared pointer, so the provider is let go here and is not kept
    // alive by the rest of the start.
    provider->reset();
    if (!tracker) {
        co_return std::unexpected(PersistentKeyMitigationError::about_key(
            PersistentKind::Internal, core::HsmConnectionError(core::HsmConnectionErrorKind::Disconnected), handle));
    }
    mitigation_log(LogLevel::trace, "Retrieved persistent key mitigation node map for key with hsm handle: {}", handle);
    // Registered before the command is spawned, so the signal is in place when an answer comes. If
    // the pair is already waiting, nothing is spawned and the start still succeeds: a second
    // request for handle 7 on node 2 relies on the first one's command.
    const auto registration = tracker->insert_signal(handle, *node_id, std::make_shared<connection::MitigationSignal>());
    if (registration.inserted) {
        mitigation_log(LogLevel::trace, "Inserting a new mitigation notifier for key with hsm handle: {}", handle);
        const auto executor = co_await asio::this_coro::executor;
        async::spawn_with_log_context(executor,
                                      send_persistent_key_mitigation_request(handle, connection, registration.signal, io))
            .detach();
        async::spawn_with_log_context(executor, await_persistent_key_mitigation(registration.signal, tracker, handle,
                                                                                *node_id, io.persistent_wait))
            .detach();
    }
    mitigation_log(LogLevel::trace, "Successfully initiated mitigation for key with hsm handle: {}", handle);
    co_return std::expected<void, PersistentKeyMitigationError>{};
}

// Success differs by kind: a persistent key's repair has merely been started, while a session
// key's has finished. The key is taken by value because the start refers to the persistent key
// inside it across its awaits.
asio::awaitable<std::expected<void, core::InnerErrorBox>> mitigate_key(const BreltonSessionInternal& session,
                                                                      HsmKey key,
                                                                      std::shared_ptr<connection::HsmConnection> connection,
                                                                      const MitigationIo& io) {
    if (const auto* persistent = key.persistent()) {
        auto started = co_await start_persistent_key_mitigation(session, **persistent, std::move(connection), io);
        if (!started) co_return std::unexpected(core::InnerErrorBox(std::move(started.error())));
        co_return std::expected<void, core::InnerErrorBox>{};
    }
    auto repaired = co_await mitigate_ephemeral_key(session, key.handle(), std::move(connection), io);
    if (!repaired) co_return std::unexpected(core::InnerErrorBox(std::move(repaired.error())));
    co_return std::expected<void, core::InnerErrorBox>{};
}

}  // namespace velmora::session
