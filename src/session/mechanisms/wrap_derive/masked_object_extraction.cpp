/*
 * Extracts the masked object of a persistent key from one HSM, by default after comparing the
 * key's copies. session_extract_masked_object settles the caller's role first, then picks a
 * connection and its session handle, and uses that same pair for the extraction once the check has
 * passed. The role selects the check: key hashes for officers, key information and attributes for
 * crypto users. The small helpers translate failures of the lookup, the connection and the
 * connection layer's extraction into ExtractMaskedObjectError, so that lost connections and
 * throttling read as device errors and not as boxed causes.
 */
#include "session/mechanisms/wrap_derive/masked_object_extraction.hpp"

#include <algorithm>
#include <utility>

#include "connection/masked_object.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/availability/key_info.hpp"
#include "session/core/connection_choice.hpp"
#include "session/lifecycle/authentication.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

using ExtractKind = ExtractMaskedObjectErrorKind;
using ExtractResult = std::expected<std::vector<std::uint8_t>, ExtractMaskedObjectError>;
using CheckResult = std::expected<void, ExtractMaskedObjectError>;

// Finding no matching HSM is blamed on the key handle; every other lookup failure reads as a lost
// device.
ExtractMaskedObjectError extraction_lookup_error(const provider::GetHsmConnectionError& error) {
    if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return core::to_operation_error<ExtractMaskedObjectError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyHandleInvalid));
    }
    return core::to_operation_error<ExtractMaskedObjectError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

ExtractMaskedObjectError extraction_not_synchronized() {
    return core::to_operation_error<ExtractMaskedObjectError>(core::KeyUsageError(core::KeyUsageErrorKind::KeyNotSynchronized));
}

// The cause goes to the log only. The caller learns that the comparison could not be made, which
// is a different answer from copies that were compared and found to differ.
ExtractMaskedObjectError extraction_unverifiable(std::string_view what, const std::string& cause) {
    platform::log(LogLevel::err, kExtractMaskedObjectLogTarget, "Failed to get {}: {}", what, cause);
    return ExtractMaskedObjectError(ExtractKind::KeyVerificationUnavailable);
}

// The masked object of the connection layer's extraction, its failures read as this
// operation's.
ExtractMaskedObjectError extraction_error_from_masked_object_error(connection::MaskedObjectError error) {
    using MK = connection::MaskedObjectErrorKind;
    // Looked at before the kind: a device error carried as payload keeps its own meaning, where
    // the switch below would box it under ConnectionFailure or InternalError.
    if (const auto* device = error.payload_as<core::DeviceError>()) {
        return core::to_operation_error<ExtractMaskedObjectError>(*device);
    }
    switch (error.kind()) {
        case MK::InvalidLength: return ExtractMaskedObjectError(ExtractKind::InvalidMaskedObjectLength);
        // The box takes the whole error, so the kind has to be read before the move, as the switch
        // does.
        case MK::Provider:
            return ExtractMaskedObjectError(ExtractKind::ConnectionFailure,
                                            {core::Field::value(core::InnerErrorBox(std::move(error)))});
        default: return core::internal_error<ExtractMaskedObjectError>(core::InnerErrorBox(std::move(error)));
    }
}

// Officers: every HSM of the cluster, one after the other, must report the reference hash.
asio::awaitable<CheckResult> check_key_hashes(const BreltonSessionInternal& session, const HsmKey& key) {
    auto connections = co_await fetch_hsm_connections(session);
    if (!connections) co_return std::unexpected(extraction_lookup_error(connections.error()));
    // With no connections the loop below would run zero times and the function would report
    // agreement without having compared anything.
    if (connections->empty()) {
        co_return std::unexpected(
            core::to_operation_error<ExtractMaskedObjectError>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    // Empty until the first HSM answers; that hash becomes the reference for the rest. Hashes A,
    // A, B set the reference, match it, then end in KeyNotSynchronized at the third. A single HSM
    // has nothing to disagree with and passes.
    std::optional<KeyHash> reference;
    for (const auto& connection : *connections) {
        // The session handle is taken from each connection in turn, since the hash request goes
        // out on that connection.
        auto session_handle = connection->get_session_handle();
        if (!session_handle) co_return std::unexpected(extract_error_from_connection_error(std::move(session_handle.error())));
        auto hash = co_await get_single_key_hash(key, connection, *session_handle);
        if (!hash) {
            platform::log(LogLevel::err, kExtractMaskedObjectLogTarget, "Failed to get key hash: {}", hash.error().display());
            co_return std::unexpected(ExtractMaskedObjectError(ExtractKind::KeyVerificationUnavailable));
        }
        if (!reference) {
            reference = *hash;
        } else if (*reference != *hash) {
            co_return std::unexpected(extraction_not_synchronized());
        }
    }
    co_return CheckResult{};
}

// Crypto users: the key information of every HSM and the attributes they report.
asio::awaitable<CheckResult> check_key_information(const SessionState& session, const HsmKey& key) {
    // Information and attributes are both needed before the copies can be judged, so failing to
    // get either one ends the check as unverifiable, with the log line telling which.
    auto info = co_await get_single_key_info(session.internal(), session.is_read_only(), key);
    if (!info) co_return std::unexpected(extraction_unverifiable("key info", info.error().display()));
    auto attributes = co_await get_all_attributes_for_key(session.internal(), key);
    if (!attributes) co_return std::unexpected(extraction_unverifiable("key attributes", attributes.error().display()));
    if (!key_copies_consistent(*info, *attributes)) co_return std::unexpected(extraction_not_synchronized());
    co_return CheckResult{};
}

}  // namespace

ExtractMaskedObjectError extract_error_from_connection_error(core::HsmConnectionError error) {
    using C = core::HsmConnectionErrorKind;
    switch (error.kind()) {
        case C::ConnectingInProgress:
        case C::Disconnected:
        case C::Login:
            return core::to_operation_error<ExtractMaskedObjectError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        case C::ServerResponseError:
            // Only throttling is singled out among the server's answers. Any other firmware error,
            // or none attached, leaves the switch and is boxed whole as ConnectionFailure. The
            // pointer looks into the error, so it must not be used after the move below.
            if (const auto* fw = error.firmware_error(); fw && fw->kind() == core::FirmwareErrorKind::Throttled) {
                return core::to_operation_error<ExtractMaskedObjectError>(core::DeviceError(core::DeviceErrorKind::Throttled));
            }
            break;
        default: break;
    }
    return ExtractMaskedObjectError(ExtractKind::ConnectionFailure, {core::Field::value(core::InnerErrorBox(std::move(error)))});
}

// The key information is judged first, and a disagreement there returns without naming an
// attribute in the log. In the attribute scan only the mark Inconsistent counts against the key:
// any other mark passes, and so does an empty span.
bool key_copies_consistent(const KeyInfo& info, std::span<const AttributeConsistency> attributes) {
    if (!key_info_consistent(info)) return false;
    const auto odd = std::find_if(attributes.begin(), attributes.end(),
                                  [](const AttributeConsistency& a) { return a.mark == Consistency::Inconsistent; });
    if (odd == attributes.end()) return true;
    platform::log(LogLevel::info, kExtractMaskedObjectLogTarget, "The following attribute is inconsistent: {}",
                  core::name_of(odd->entry.tag));
    return false;
}

// The order of the steps decides which error wins: role, connection, session handle, key
// persistence, consistency, extraction. A session key presented while no connection can be had
// therefore gets the connection's error, not KeyNotPersistent.
asio::awaitable<ExtractResult> session_extract_masked_object(const SessionState& session, HsmKey key,
                                                             bool skip_check) {
    const BreltonSessionInternal& internal = session.internal();
    const auto role = co_await get_logged_in_user_role(internal);
    if (!role) {
        co_return std::unexpected(core::to_operation_error<ExtractMaskedObjectError>(
            core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
    }
    // Skipping the check never widens who may take a key out of the cluster.
    const bool officer = role->kind() == core::UserRoleKind::Admin || role->kind() == core::UserRoleKind::UnactivatedAdmin;
    // Refused before a connection is chosen. The same UserNotLoggedIn is boxed as an internal
    // error here, which lets a caller tell an unexpected role from no role at all.
    if (!officer && role->kind() != core::UserRoleKind::CryptoUser) {
        co_return std::unexpected(core::internal_error<ExtractMaskedObjectError>(
            core::InnerErrorBox(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn))));
    }
    auto connection = co_await get_available_hsm_connections(internal);
    if (!connection) co_return std::unexpected(extraction_lookup_error(connection.error()));
    auto session_handle = (*connection)->get_session_handle();
    if (!session_handle) co_return std::unexpected(extract_error_from_connection_error(std::move(session_handle.error())));
    // An ephemeral record marks a session key; it is turned away before its handle is read for the
    // extraction.
    if (key.ephemeral() != nullptr) co_return std::unexpected(ExtractMaskedObjectError(ExtractKind::KeyNotPersistent));
    const std::uint64_t hsm_handle = key.handle();

    if (!skip_check) {
        // A default-constructed expected<void> holds success, but both branches below overwrite it
        // before it is read.
        CheckResult checked;
        if (officer) {
            checked = co_await check_key_hashes(internal, key);
        } else {
            checked = co_await check_key_information(session, key);
        }
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    }

    // Runs on the connection and session handle chosen before the check, so the check's own
    // requests do not change which HSM is asked.
    auto masked = co_await connection::extract_masked_object(**connection, hsm_handle, *session_handle);
    if (!masked) co_return std::unexpected(extraction_error_from_masked_object_error(std::move(masked.error())));
    co_return std::move(*masked);
}

}  // namespace velmora::session
