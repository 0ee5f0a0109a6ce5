/*
 * Judges whether a new key reached enough HSMs, picks the key cache request for the mode that made
 * it, and removes new objects again. The count and the request choice only read their arguments.
 * The two removal coroutines differ in what they start from: one takes a whole key and deletes
 * through the session, the other takes a bare handle and the connection it lives on. Neither
 * returns a result, so a failed removal shows only in the log.
 */
#include "session/keys/new_key_cleanup.hpp"

#include <utility>

#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/keys/persist_key.hpp"
#include "session/lifecycle/object_deletion.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

void cleanup_log_undeleted(std::string_view log_target, const std::string& key_text, const std::string& reason) {
    platform::log(LogLevel::err, log_target,
                  "UX000: Unable to delete key({}) because of {}. Please clean up the key manually.", key_text, reason);
}

}  // namespace

bool is_key_available_on_enough_hsms(const HsmKey& key) {
    const auto* persistent = key.persistent();
    // Only persistent keys carry a node list, so a session key passes without a count.
    if (persistent == nullptr) return true;
    const std::size_t nodes = (*persistent)->available_nodes.size();
    // The bound is inclusive: with a minimum of 2, two nodes pass, while one node or an empty list
    // goes on to the debug line and false.
    if (nodes >= kMinHsmsForNewKey) return true;
    platform::log(LogLevel::debug, kKeyAvailabilityHandlerLogTarget,
                  "Key({}) must be available on at least {} HSMs, but is actually on {} HSMs", key.handle(),
                  kMinHsmsForNewKey, nodes);
    return false;
}

std::optional<std::uint64_t> handle_if_on_enough_hsms(const PersistentHsmKey& key) {
    if (key.available_nodes.size() < kMinHsmsForNewKey) return std::nullopt;
    return key.handle();
}

std::optional<codec::KeyCacheOperation> key_cache_operation_for(core::OperationMode mode) noexcept {
    using M = core::OperationMode;
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveDes3Key:
        case M::DeriveGenericSecretKey: return codec::KeyCacheOperation::Derive;
        // The key cache has one "generated" request; key pairs announce their halves with it too.
        case M::GenerateEcPrivateKey:
        case M::GenerateEcPublicKey:
        case M::GenerateRsaPrivateKey:
        case M::GenerateRsaPublicKey:
        case M::GenerateMlDsaPrivateKey:
        case M::GenerateMlDsaPublicKey:
        case M::GenerateTripleDesKey:
        case M::GenerateAesKey:
        case M::GenerateGenericSecretKey: return codec::KeyCacheOperation::GenerateSymmetricKey;
        // Imported and unwrapped keys share one request, so the cache is not told which of the two
        // made the key.
        case M::ImportAesKey:
        case M::ImportEcPrivateKey:
        case M::ImportEcPublicKey:
        case M::ImportGenericSecretKey:
        case M::ImportRsaPrivateKey:
        case M::ImportRsaPublicKey:
        case M::ImportTripleDesKey:
        case M::UnwrapAesKey:
        case M::UnwrapEcPrivateKey:
        case M::UnwrapGenericSecretKey:
        case M::UnwrapRsaPrivateKey:
        case M::UnwrapTripleDesKey: return codec::KeyCacheOperation::Unwrap;
        case M::QueryObject: break;
    }
    // Reached for a query, and for a value outside the enumerators. The switch has no default,
    // which lets compiler warnings point out a newly added mode.
    return std::nullopt;
}

// The session is held by reference and the log target as a view across the await, so both must
// outlive the coroutine; key and text are its own copies.
asio::awaitable<void> delete_new_key(const BreltonSessionInternal& session, core::SessionKind mode, HsmKey key,
                                     std::string key_text, std::string_view log_target) {
    auto deleted = co_await delete_object(session, mode, key);
    if (!deleted) cleanup_log_undeleted(log_target, key_text, deleted.error().display());
}

asio::awaitable<void> discard_new_object(std::shared_ptr<connection::HsmConnection> connection, std::uint64_t handle,
                                         std::string_view log_target) {
    // Without a connection no HSM can be asked, so the object is reported as left behind with the
    // Disconnected text.
    if (connection == nullptr) {
        cleanup_log_undeleted(log_target, handle_text(handle),
                              core::DeviceError(core::DeviceErrorKind::Disconnected).display());
        co_return;
    }
    if (is_session_handle(handle)) {
        auto deleted = co_await delete_handle_on_connection(*connection, handle);
        if (!deleted) cleanup_log_undeleted(log_target, handle_text(handle), deleted.error().display());
        // Ends here even after a failed delete; a session object must not fall through to the
        // tombstone step.
        co_return;
    }
    // Last use of the connection, so ownership moves into the call.
    auto tombstoned = co_await tombstone_on_connection(std::move(connection), handle);
    if (!tombstoned) cleanup_log_undeleted(log_target, handle_text(handle), tombstoned.error().display());
}

}  // namespace velmora::session
