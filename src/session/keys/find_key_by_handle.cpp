/*
 * Looks a key up on all HSMs of the cluster at once and reduces their answers to one key, no key
 * or an error. Every search runs the same steps: fetch the connections, start one coroutine per
 * HSM, wait for all, judge the failures, merge by handle, and insist on a single handle. Who is
 * logged in decides how a handle search asks each HSM: by a direct lookup or by listing its keys
 * and filtering. An empty optional means the key was not found and must be kept apart from an
 * error.
 */
#include "session/keys/find_key_by_handle.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "core/operation_error_blocks.hpp"
#include "platform/log.hpp"
#include "session/availability/find_key_by_hsm_handle.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/key_reference.hpp"
#include "session/keys/key_search.hpp"
#include "session/lifecycle/authentication.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

KeyReferenceError fbh_parsing(std::string text) {
    return KeyReferenceError(KeyReferenceErrorKind::KeyReferenceParsing, core::payload(std::move(text)));
}

KeyReferenceError fbh_unexpected(std::string text) {
    return KeyReferenceError(KeyReferenceErrorKind::UnexpectedError, core::payload(std::move(text)));
}

KeyReferenceError fbh_disconnected() {
    return core::to_operation_error<KeyReferenceError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

// Gets the numeric handle from either form of lookup. The key type matters only for a reference; a
// Handle lookup returns before it is tested, which is why find_key_by_handle can pass kNoKeyType.
std::expected<std::uint64_t, KeyReferenceError> fbh_handle_of(const KeyLookup& lookup, std::uint8_t key_type) {
    if (lookup.kind == KeyLookup::Kind::Handle) {
        // Exactly 8 bytes are accepted: 9 and 7 both fail, with different texts. The copy below
        // relies on this, since it writes as many bytes as the lookup holds. The bytes 00 00 00 00
        // 00 00 01 02 give handle 258.
        if (lookup.bytes.size() > 8) return std::unexpected(fbh_parsing("Key handle is of invalid length"));
        if (lookup.bytes.size() < 8) return std::unexpected(fbh_parsing("Invalid key handle"));
        HandleBytes bytes{};
        std::copy(lookup.bytes.begin(), lookup.bytes.end(), bytes.begin());
        return handle_from_bytes(bytes);
    }
    // Tests for 6 and above, not just for kNoKeyType itself, so that no byte beyond the known key
    // types is cast to the enum.
    if (key_type >= kNoKeyType) {
        return std::unexpected(fbh_unexpected(
            "UX000: KeyType is a required Attribute for finding with KeyReference, but one was not provided"));
    }
    auto handle = decode_key_reference(lookup.bytes, static_cast<core::KeyType>(key_type));
    if (!handle) return std::unexpected(fbh_parsing(handle.error().display()));
    return *handle;
}

FoundKey fbh_failed(const connection::HsmConnection& connection, KeyReferenceError error) {
    platform::log(LogLevel::warn, kFindLogTarget, "Failed to fetch objects from HSM {}. Internal Error: {}",
                  connection.display(), error.display());
    return std::unexpected(std::move(error));
}

// The cluster's answers, judged and merged; at most one handle may remain.
FoundKey fbh_one_key(const std::vector<FoundKeys>& results) {
    // The rule for which failures count lies in judge_find_results, shared with the general key
    // search.
    if (auto failed = judge_find_results(results)) return std::unexpected(std::move(*failed));
    return {};
}

// The map is keyed by handle, so a key held by three HSMs under handle 7 is one entry and is
// returned. Handles 7 and 12 are two entries and give an error listing [7, 12], in ascending order
// because the map is sorted.
FoundKey fbh_single(std::map<std::uint64_t, HsmKey> merged) {
    if (merged.empty()) return std::optional<HsmKey>{};
    if (merged.size() > 1) {
        std::vector<std::uint64_t> handles;
        for (const auto& [handle, key] : merged) handles.push_back(handle);
        return std::unexpected(fbh_unexpected(fmt::format(
            "Finding keys by single reference returned multiple different key handles: [{}]", fmt::join(handles, ", "))));
    }
    return std::optional(std::move(merged.begin()->second));
}

}  // namespace

KeyReferenceError search_error_from_lookup_error(const FindKeyError& error) {
    using TK = core::AttributeTemplateErrorKind;
    const auto& fields = error.fields();
    // Empty when the error has no fields or its first field is not an attribute, so the template
    // errors below can be built without knowing the kind.
    const auto attribute_kind = [&]() -> std::optional<core::AttributeKind> {
        if (!fields.empty()) {
            if (const auto* a = fields.front().as_attribute()) return a->kind();
        }
        return std::nullopt;
    };
    switch (error.kind()) {
        case FindKeyErrorKind::TooManyKeysFound:
            // The count is the first field; an error without one, or with a field that is no
            // number, reports 0.
            return session::too_many_keys_found(fields.empty() ? 0 : fields.front().as_number().value_or(0));
        case FindKeyErrorKind::UnsupportedAttribute:
            platform::log(LogLevel::err, kFindLogTarget, "{}", error.display());
            return core::to_operation_error<KeyReferenceError>(core::AttributeTemplateError::about(TK::Unsupported, attribute_kind()));
        case FindKeyErrorKind::InvalidAttribute:
            platform::log(LogLevel::err, kFindLogTarget, "{}", error.display());
            return core::to_operation_error<KeyReferenceError>(
                core::AttributeTemplateError::about(TK::InvalidAttribute, attribute_kind()));
        case FindKeyErrorKind::InvalidSubTemplate: {
            platform::log(LogLevel::err, kFindLogTarget, "{}", error.display());
            auto which = fields.empty() ? std::nullopt : fields.front().as_name<core::SubTemplateKind>();
            // UnwrapTemplate is the fallback when the error does not say which sub-template was
            // refused.
            return core::to_operation_error<KeyReferenceError>(
                core::AttributeTemplateError::invalid_sub_template(which.value_or(core::SubTemplateKind::UnwrapTemplate)));
        }
        default:
            // Device and Provider move across; KeyNotFound and Internal are boxed whole.
            return core::carry_over<KeyReferenceError>(error, {"Device", "Provider"});
    }
}

asio::awaitable<FoundKey> find_key_on_connection(std::shared_ptr<connection::HsmConnection> connection,
                                                 KeyLookup lookup, std::uint8_t key_type) {
    // Taken before the lookup is parsed, so a connection without a session fails with its own
    // error even when the handle bytes are malformed too.
    auto session_handle = connection->get_session_handle();
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<KeyReferenceError>(std::move(session_handle.error())));
    }
    // Parsing happens on each connection, so a malformed handle or reference shows up as one
    // failure and one warning per HSM.
    auto handle = fbh_handle_of(lookup, key_type);
    if (!handle) co_return fbh_failed(*connection, std::move(handle.error()));
    platform::log(LogLevel::debug, kFindLogTarget, "Key handle is {}", *handle);
    auto found = co_await find_key_by_hsm_handle(connection, *session_handle, *handle);
    if (!found) co_return fbh_failed(*connection, search_error_from_lookup_error(found.error()));
    // Success with an empty optional: keys need not be on every HSM, and the merge simply gets
    // nothing from this one.
    if (!*found) {
        platform::log(LogLevel::warn, kFindLogTarget, "Key with handle {} not found on {}", *handle,
                      connection->display());
        co_return std::optional<HsmKey>{};
    }
    platform::log(LogLevel::debug, kFindLogTarget, "Key with handle {} found on {}", *handle, connection->display());
    co_return std::move(*found);
}

namespace {

// One HSM's lookup as a list, so that the search's merge and verdict serve it.
asio::awaitable<FoundKeys> fbh_as_list(std::shared_ptr<connection::HsmConnection> connection, KeyLookup lookup,
                                       std::uint8_t key_type) {
    // Not found becomes an empty list and a found key a list of one, the same shape that
    // find_all_keys_on_connection gives.
    auto found = co_await find_key_on_connection(std::move(connection), std::move(lookup), key_type);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<HsmKey> keys;
    if (*found) keys.push_back(std::move(**found));
    co_return keys;
}

asio::awaitable<std::expected<HsmConnections, KeyReferenceError>> fbh_connections(const BreltonSessionInternal& session) {
    auto connections = co_await fetch_hsm_connections(session);
    if (!connections) {
        platform::log(LogLevel::err, kFindLogTarget, "{}", connections.error().display());
        co_return std::unexpected(fbh_disconnected());
    }
    // An empty list counts as disconnected, so that having no HSM to ask is not mistaken for a key
    // that does not exist.
    if (connections->empty()) co_return std::unexpected(fbh_disconnected());
    co_return std::move(*connections);
}

}  // namespace

asio::awaitable<FoundKey> find_key_by_reference_on_cluster(const BreltonSessionInternal& session, KeyLookup lookup,
                                                           std::uint8_t key_type) {
    auto connections = co_await fbh_connections(session);
    if (!connections) co_return std::unexpected(std::move(connections.error()));
    std::vector<asio::awaitable<FoundKeys>> lookups;
    lookups.reserve(connections->size());
    // Each coroutine gets its own copy of the lookup. Asio awaitables do not start until awaited,
    // so this loop only prepares them and join_all runs them together.
    for (const auto& connection : *connections) lookups.push_back(fbh_as_list(connection, lookup, key_type));
    const auto results = co_await async::join_all(std::move(lookups));
    // Judging comes before merging so that failures are weighed first; the merge result alone
    // could not show that an HSM had failed.
    if (auto judged = fbh_one_key(results); !judged) co_return judged;
    co_return fbh_single(merge_found_keys(results));
}

asio::awaitable<FoundKey> find_key_by_handle(const BreltonSessionInternal& session, std::vector<std::uint8_t> handle) {
    // The login state picks the way to search. Type 1 asks for the handle directly, types 2, 3 and
    // 6 list everything and filter, and the remaining values end in an authentication error.
    const auto user_type = co_await get_logged_in_user_type(session);
    switch (user_type) {
        case 0:
            // Nobody is logged in: a search would only fail on every HSM.
            co_return std::unexpected(core::to_operation_error<KeyReferenceError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn)));
        case 1: {
            // Named first: a temporary inside a co_await expression is destroyed twice by this compiler.
            KeyLookup lookup{KeyLookup::Kind::Handle, std::move(handle)};
            co_return co_await find_key_by_reference_on_cluster(session, std::move(lookup), kNoKeyType);
        }
        case 2:
        case 3:
        case 6: {
            auto connections = co_await fbh_connections(session);
            if (!connections) co_return std::unexpected(std::move(connections.error()));
            std::vector<asio::awaitable<FoundKeys>> listings;
            listings.reserve(connections->size());
            for (const auto& connection : *connections) listings.push_back(find_all_keys_on_connection(connection));
            const auto results = co_await async::join_all(std::move(listings));
            if (auto judged = fbh_one_key(results); !judged) co_return judged;
            // The handle bytes are the filter: the listings hold all keys, and without it any
            // cluster with two keys would fail as several handles. The span views the coroutine's
            // own parameter, which lives until the merge is done.
            co_return fbh_single(merge_found_keys(results, std::span<const std::uint8_t>(handle)));
        }
        default:
            // An unknown user type carries the same authentication error as type 0, but boxed as
            // internal, so callers can tell the two apart.
            co_return std::unexpected(core::internal_error<KeyReferenceError>(
                core::InnerErrorBox(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn))));
    }
}

asio::awaitable<FoundKey> find_key_by_reference(const BreltonSessionInternal& session,
                                                std::vector<std::uint8_t> reference, std::uint8_t key_type) {
    // The key type travels beside the reference because decode_key_reference needs it to get the
    // handle out.
    KeyLookup lookup{KeyLookup::Kind::Reference, std::move(reference)};
    co_return co_await find_key_by_reference_on_cluster(session, std::move(lookup), key_type);
}

}  // namespace velmora::session
