/*
 * Collects the attributes of a list of keys from every connection fetched for the session and
 * folds the answers into one result. The entry point first checks who is logged in, then fetches
 * the connections, then checks availability of the keys, and only then sends requests. For each
 * connection the user listing and one request per key handle are joined, and the two are combined
 * into entries that name users. Keys are matched across connections by position in the list, so
 * the handles, the entries and the tallies must keep the same order.
 */
#include "session/availability/key_info.hpp"

#include <string_view>
#include <tuple>
#include <utility>

#include "async/join.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/availability/key_availability.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;
using provider::GetHsmConnectionError;
using provider::GetHsmConnectionErrorKind;

// InvalidObject and KeyNotFound both become NoKeyFound, without a look at the return code: a
// RET_KEY_ACCESS_DENIED answer, which has kind KeyNotFound, therefore reads as no key here, while
// means_not_on_this_hsm tells it apart. InvalidKey takes the default branch. FunctionFailed and
// DeviceFailure keep just their kind; the default branch hands on the whole firmware error.
GetKeyInfoError key_info_error_from_firmware_error(core::FirmwareError error) {
    using FwKind = core::FirmwareErrorKind;
    switch (error.kind()) {
        case FwKind::FunctionFailed:
            return core::to_operation_error<GetKeyInfoError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::DeviceFailure:
            return core::to_operation_error<GetKeyInfoError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::InvalidObject:
        case FwKind::KeyNotFound: return GetKeyInfoError(GetKeyInfoErrorKind::NoKeyFound);
        default: return core::to_operation_error<GetKeyInfoError>(std::move(error));
    }
}

namespace key_info_detail {

// The key information command over the management session handle its caller holds. A
// refusal is read into the operation's error and logged with the connection before it is
// charged.
struct GetKeyInfoCommand {
    using Error = GetKeyInfoError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kKeyInfoLogTarget,
        .sending = "Sending get key info request over e2e",
        .received = "Processing get key info response",
    };

    // Not owned: whoever runs the command must keep the connection alive until it ends, since
    // answer() still reads it for the log line.
    const connection::HsmConnection* connection = nullptr;
    std::uint64_t key_handle = 0;

    [[nodiscard]] auto request(std::uint32_t handle) const {
        platform::log(LogLevel::trace, kKeyInfoLogTarget, "Generating a get key info request packet to send over e2e");
        return codec::create_get_key_info_request(handle, key_handle);
    }
    // The firmware error is translated here, not in error(), so the log line shows the operation's
    // own error.
    [[nodiscard]] std::expected<codec::KeyObjectInfo, GetKeyInfoError> answer(marshaling::HsmResponse response) const {
        auto info = codec::process_get_key_info_response(std::move(response));
        if (info) return std::move(*info);
        auto error = key_info_error_from_firmware_error(std::move(info.error()));
        platform::log(LogLevel::err, kKeyInfoLogTarget, "Received error on connection {}:{}", connection->debug(),
                      error.display());
        return std::unexpected(std::move(error));
    }
    // Readers stand in the order of the failure's sources: building the request, the HSM's answer,
    // choosing a connection, the connection itself. The answer's error is already a
    // GetKeyInfoError and passes through unchanged.
    static Error error(CommandFailure<codec::GetKeyInfoRequestError, GetKeyInfoError> failure) {
        return failure.read(
            internal_request_error,
            [](GetKeyInfoError error) -> Error { return error; },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace key_info_detail

// The connection is taken as a shared pointer by value, so this coroutine's frame owns it while
// the command holds the raw pointer.
asio::awaitable<std::expected<codec::KeyObjectInfo, GetKeyInfoError>> get_key_info_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle, std::uint64_t key_handle) {
    // The level is tested first so that the connection's debug text is not built when debug
    // logging is off.
    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kKeyInfoLogTarget, "Get Key Info on connection: {}", connection->debug());
    }
    key_info_detail::GetKeyInfoCommand command{connection.get(), key_handle};
    auto info = co_await run_command_on(*connection, std::move(command), {.held_session_handle = session_handle});
    if (!info) co_return std::unexpected(std::move(info.error()));
    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kKeyInfoLogTarget, "Successfully got get key info response on connection {}",
                      connection->debug());
    }
    co_return std::move(*info);
}

namespace {

// Holds a share of the connection in its own frame for the whole listing, because
// list_users_on_connection is given a plain reference.
asio::awaitable<std::expected<std::vector<codec::UserRecord>, codec::ListError>> list_for_key_info(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle) {
    co_return co_await list_users_on_connection(*connection, session_handle);
}

// Starts one request per handle, all over the same session handle. A failed request stays a value
// in the result list, so it does not discard the answers for the other handles.
asio::awaitable<std::vector<KeyInfoResult>> key_info_for_handles(std::shared_ptr<connection::HsmConnection> connection,
                                                                 std::uint32_t session_handle,
                                                                 std::vector<std::uint64_t> handles) {
    std::vector<asio::awaitable<KeyInfoResult>> requests;
    requests.reserve(handles.size());
    for (const std::uint64_t handle : handles) {
        requests.push_back(get_key_info_on_connection(connection, session_handle, handle));
    }
    co_return co_await async::join_all(std::move(requests));
}

}  // namespace

asio::awaitable<std::expected<KeyInfoEntries, GetKeyInfoError>> get_key_info_with_users_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::vector<std::uint64_t> handles) {
    auto session_handle = connection->get_management_session_handle();
    // Without a management session nothing is sent, and the connection's result is this error.
    if (!session_handle) {
        co_return std::unexpected(core::to_operation_error<GetKeyInfoError>(std::move(session_handle.error())));
    }
    // Logged before the join, which moves the handles away.
    for (const std::uint64_t handle : handles) {
        platform::log(LogLevel::trace, kKeyInfoLogTarget, "Get key info for key handle {}", handle);
    }
    auto joined = co_await async::join(list_for_key_info(connection, *session_handle),
                                       key_info_for_handles(connection, *session_handle, std::move(handles)));
    auto& users = std::get<0>(joined);
    const auto& results = std::get<1>(joined);
    // A failed user listing fails the whole connection, even if the key requests succeeded.
    // Failures of single keys are left in the results for key_info_records to read.
    if (!users) co_return std::unexpected(operation_error_from_list_error<GetKeyInfoError>(users.error()));
    co_return key_info_records(results, user_names_by_id(*users));
}

// Used when the caller supplies no check of its own; it takes the same arguments as such a check
// and ignores the read-only flag. A session key always passes.
asio::awaitable<std::expected<bool, GetHsmConnectionError>> is_key_available_on_enough_hsms(
    const BreltonSessionInternal& session, HsmKey key, bool /*read_only*/) {
    auto availability = co_await update_key_availability(session, key);
    if (!availability) co_return std::unexpected(std::move(availability.error()));
    co_return availability->enough;
}

// An empty check selects the default one. The session and the check are held by reference, so both
// must outlive the task; get_key_info keeps them by awaiting all the checks before it returns. A
// lookup that failed and a key on too few nodes give different errors.
asio::awaitable<std::expected<void, GetKeyInfoError>> check_key_availability_for_info(
    const BreltonSessionInternal& session, HsmKey key, bool read_only, const KeyAvailabilityCheck& check) {
    std::expected<bool, GetHsmConnectionError> available = false;
    if (check) {
        available = co_await check(session, key, read_only);
    } else {
        available = co_await is_key_available_on_enough_hsms(session, key, read_only);
    }
    if (!available) co_return std::unexpected(key_info_error_from_lookup(std::move(available.error())));
    if (!*available) {
        co_return std::unexpected(core::to_operation_error<GetKeyInfoError>(core::KeyUsageError::availability_check_failed(
            std::to_string(key.handle()), kKeyInfoMinimumAvailability)));
    }
    co_return std::expected<void, GetKeyInfoError>{};
}

// Both kinds of disconnect read as Device(Disconnected); any other lookup failure is wrapped as an
// internal provider error.
GetKeyInfoError key_info_error_from_lookup(GetHsmConnectionError error) {
    switch (error.kind()) {
        case GetHsmConnectionErrorKind::ProviderDisconnected:
        case GetHsmConnectionErrorKind::HsmDisconnected:
            return core::to_operation_error<GetKeyInfoError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
        default: return core::to_operation_error<GetKeyInfoError>(core::ProviderError::internal(std::move(error)));
    }
}

// No login gives NotLoggedIn, and a login of another user type gives CryptoUserNotLoggedIn; both
// are decided before any connection is fetched.
asio::awaitable<std::expected<std::vector<KeyInfo>, GetKeyInfoError>> get_key_info(const BreltonSessionInternal& session,
                                                                                 bool read_only, std::vector<HsmKey> keys,
                                                                            KeyAvailabilityCheck check) {
    const auto user_type = co_await logged_in_user_type(session);
    if (!user_type) co_return std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::NotLoggedIn));
    if (*user_type != codec::UserType::QX_CRYPTO_USER) {
        co_return std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::CryptoUserNotLoggedIn));
    }
    auto connections = co_await fetch_hsm_connections(session);
    if (!connections) co_return std::unexpected(key_info_error_from_lookup(std::move(connections.error())));

    std::vector<asio::awaitable<std::expected<void, GetKeyInfoError>>> checks;
    checks.reserve(keys.size());
    for (const auto& key : keys) checks.push_back(check_key_availability_for_info(session, key, read_only, check));
    // The checks are joined before any result is read, and the first failure in the list ends the
    // call before a key information request is made.
    auto checked_keys = co_await async::join_all(std::move(checks));
    for (auto& checked : checked_keys) {
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    }

    // One handle per key in the order of the keys. A key listed twice keeps two slots, as nothing
    // is looked up by handle later.
    std::vector<std::uint64_t> handles;
    handles.reserve(keys.size());
    for (const auto& key : keys) handles.push_back(key.handle());
    std::vector<asio::awaitable<std::expected<KeyInfoEntries, GetKeyInfoError>>> per_connection;
    per_connection.reserve(connections->size());
    for (const auto& connection : *connections) {
        per_connection.push_back(get_key_info_with_users_on_connection(connection, handles));
    }
    // One slot per key; a slot stays empty while no connection has given an entry for that key.
    std::vector<std::optional<KeyInfoTally>> tallies(keys.size());
    auto answered = co_await async::join_all(std::move(per_connection));
    for (auto& entries : answered) {
        // One failed connection fails the whole call, whatever the others answered.
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (std::size_t i = 0; i < tallies.size() && i < entries->size(); ++i) {
            // A missing entry leaves the tally as it is. With keys A and B and two connections,
            // where the second has no entry for B, A's tally is merged from two entries and B's
            // comes from one.
            if (!(*entries)[i]) continue;
            auto tally = key_info_tally(*(*entries)[i], kKeyInfoNotEverywhere);
            if (tallies[i]) {
                tallies[i] = merge_key_info_tally(std::move(*tallies[i]), tally);
            } else {
                tallies[i] = std::move(tally);
            }
        }
    }
    // The number of connections asked goes along with the tallies, since a tally alone does not
    // show how many connections gave no entry.
    co_return finalize_key_info(std::move(tallies), connections->size());
}

// Runs the list form with one key. The empty check is needed before front(), and an empty result
// is reported as NoKeyFound.
asio::awaitable<std::expected<KeyInfo, GetKeyInfoError>> get_single_key_info(const BreltonSessionInternal& session,
                                                                             bool read_only, HsmKey key) {
    std::vector<HsmKey> keys;
    keys.push_back(std::move(key));
    auto records = co_await get_key_info(session, read_only, std::move(keys));
    if (!records) co_return std::unexpected(std::move(records.error()));
    if (records->empty()) co_return std::unexpected(GetKeyInfoError(GetKeyInfoErrorKind::NoKeyFound));
    co_return std::move(records->front());
}

}  // namespace velmora::session
