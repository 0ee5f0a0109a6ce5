#include "session/admin/masked_users.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "codec/object_commands.hpp"
#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/admin/user_management.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/command_driver.hpp"
#include "session/core/connection_choice.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/lifecycle/authentication.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using core::FirmwareErrorKind;
using platform::LogLevel;

namespace {

template <class Op>
Op masked_not_logged_in() {
    return core::to_operation_error<Op>(core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
}

template <class Op>
Op masked_connection_choice_error(provider::GetHsmConnectionError error) {
    if (error.kind() == provider::GetHsmConnectionErrorKind::NoMatchingHsmFound) {
        return core::to_operation_error<Op>(core::ProviderError::internal(std::move(error)));
    }
    return core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected));
}

}  // namespace

ExtractMaskedUserError extract_masked_user_error_from(codec::ExtractMaskedObjectError error) {
    using K = codec::ExtractMaskedObjectErrorKind;
    if (error.kind() == K::FirmwareError) {
        if (const auto* firmware = error.payload_as<core::FirmwareError>()) {
            switch (firmware->kind()) {
                case FirmwareErrorKind::FunctionFailed:
                    return core::to_operation_error<ExtractMaskedUserError>(
                        core::ProviderError(core::ProviderErrorKind::FunctionFailed));
                case FirmwareErrorKind::DeviceFailure:
                    return core::to_operation_error<ExtractMaskedUserError>(
                        core::DeviceError(core::DeviceErrorKind::DeviceError));
                case FirmwareErrorKind::UserNotLoggedIn: return masked_not_logged_in<ExtractMaskedUserError>();
                default: return core::to_operation_error<ExtractMaskedUserError>(*firmware);
            }
        }
    }
    return core::internal_error<ExtractMaskedUserError>(std::move(error));
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace masked_users_detail {

// The HSM's refusal comes back as a value: the operation reads it itself (the HSM may
// hold this very user already) and never counts it against the connection.
struct InsertMaskedUserCommand {
    using Error = InsertMaskedUserError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::NotRepeatable,
        .log_target = kInsertMaskedUserLogTarget,
        .received = "Processing Insert Masked Object Response",
    };

    const MaskedUser* user = nullptr;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        return codec::create_insert_masked_object_request(session_handle, user->user_id, user->masked_object, true);
    }
    [[nodiscard]] static std::expected<std::optional<core::FirmwareError>, core::FirmwareError> answer(
        marshaling::HsmResponse response) {
        auto inserted = codec::process_insert_masked_object_response(response);
        if (inserted) return std::nullopt;
        return std::optional<core::FirmwareError>(std::move(inserted.error()));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return session::insert_masked_user_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

struct ExtractMaskedUserCommand {
    using Error = ExtractMaskedUserError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .log_target = kExtractMaskedUserLogTarget,
        .received = "Processing extract masked user response",
        .refusal_charge = RefusalCharge::None,
    };

    const connection::HsmConnection* on = nullptr;
    std::uint32_t user_id = 0;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kExtractMaskedUserLogTarget,
                      "Extracting masked object for user id {} on {} with session handle {}", user_id, on->debug(),
                      session_handle);
        auto request = codec::create_extract_masked_object_request(session_handle, user_id, true);
        if (request) {
            platform::log(LogLevel::trace, kExtractMaskedUserLogTarget,
                          "Generated extract masked user object request for user id {}", user_id);
            platform::log(LogLevel::trace, kExtractMaskedUserLogTarget, "Extracting masked user");
        }
        return request;
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_extract_masked_object_response(std::move(response));
    }
    static Error error(CommandFailure<codec::ExtractMaskedObjectRequestError, codec::ExtractMaskedObjectError> failure) {
        return failure.read(
            [](codec::ExtractMaskedObjectRequestError error) -> Error {
                return core::internal_error<Error>(std::move(error));
            },
            [](codec::ExtractMaskedObjectError error) -> Error { return extract_masked_user_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace masked_users_detail
using masked_users_detail::ExtractMaskedUserCommand;
using masked_users_detail::InsertMaskedUserCommand;

namespace {

// One HSM's insertion; nullopt when it holds the user now.
asio::awaitable<std::optional<InsertMaskedUserError>> insert_on_connection(connection::HsmConnection& connection,
                                                                          std::uint32_t session_handle,
                                                                          const MaskedUser& user) {
    auto inserted = co_await run_command_on(connection, InsertMaskedUserCommand{&user});
    if (!inserted) co_return std::move(inserted.error());
    if (!*inserted) co_return std::nullopt;

    // Refused: the HSM may hold this very user already.
    auto users = co_await list_users_on_connection(connection, session_handle);
    if (!users) co_return operation_error_from_list_error<InsertMaskedUserError>(users.error());
    core::FirmwareError& refusal = **inserted;
    if (refusal.kind() == FirmwareErrorKind::BadArguments) {
        const auto name = std::span(reinterpret_cast<const std::uint8_t*>(user.user.name.data()), user.user.name.size());
        if (const auto* listed = find_user_by_name(*users, name); listed && matches_listed_user(user.user, *listed)) {
            co_return std::nullopt;
        }
    }
    co_return session::insert_masked_user_error_from(std::move(refusal));
}

}  // namespace

asio::awaitable<std::expected<MaskedUser, ExtractMaskedUserError>> extract_masked_user(
    SessionState& session, std::string username, core::UserRole role) {
    using Op = ExtractMaskedUserError;
    if (!co_await get_logged_in_user_role(session.internal())) co_return std::unexpected(masked_not_logged_in<Op>());
    auto listing = co_await list_users_on_connections(session.internal());
    if (!listing) co_return std::unexpected(operation_error_from_list_error<Op>(listing.error()));
    const auto listed = std::find_if(listing->users.begin(), listing->users.end(),
                                     [&](const ListedUser& u) { return u.name == username; });
    if (listed == listing->users.end()) co_return std::unexpected(Op(ExtractMaskedUserErrorKind::UserNotFound));
    if (listed->not_on_every_hsm || !listed->role) co_return std::unexpected(Op(ExtractMaskedUserErrorKind::InconsistentUser));
    if (!(*listed->role == role)) co_return std::unexpected(Op(ExtractMaskedUserErrorKind::RoleMismatch));
    ListedUser cluster_user = *listed;

    auto connection = co_await get_available_hsm_connections(session.internal());
    if (!connection) co_return std::unexpected(masked_connection_choice_error<Op>(std::move(connection.error())));
    auto handle = (*connection)->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<Op>(std::move(handle.error())));
    auto name = users_fixed_name(username);
    if (!name) co_return std::unexpected(Op(ExtractMaskedUserErrorKind::Credentials, core::payload(std::move(name.error()))));
    auto users = co_await list_users_on_connection(**connection, *handle);
    if (!users) co_return std::unexpected(operation_error_from_list_error<Op>(users.error()));
    const auto record = std::find_if(users->begin(), users->end(),
                                     [&](const codec::UserRecord& u) { return u.username == *name; });
    if (record == users->end()) co_return std::unexpected(Op(ExtractMaskedUserErrorKind::UserNotFound));
    const std::uint32_t user_id = record->user_id;

    auto masked = co_await run_command_on(**connection, ExtractMaskedUserCommand{connection->get(), user_id});
    if (!masked) co_return std::unexpected(std::move(masked.error()));
    platform::log(LogLevel::trace, kExtractMaskedUserLogTarget, "Mask object extraction successful for user id {}", user_id);
    co_return MaskedUser{std::move(cluster_user), std::move(*masked), user_id};
}

asio::awaitable<std::expected<void, InsertMaskedUserError>> insert_masked_user(SessionState& session,
                                                                               MaskedUser user) {
    using Op = InsertMaskedUserError;
    platform::log(LogLevel::trace, kInsertMaskedUserLogTarget, "Preparing insert masked object request");
    if (!session.is_read_write()) {
        co_return std::unexpected(core::to_operation_error<Op>(core::SessionError(core::SessionErrorKind::SessionReadOnly)));
    }
    if (auto allowed = check_server_feature<Op>(session.internal(), cluster::Feature::InsertMaskedUserObject,
                                                "insert masked user");
        !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
    }
    if (co_await get_logged_in_user_type(session.internal()) == 0) co_return std::unexpected(masked_not_logged_in<Op>());
    auto connections = co_await fetch_hsm_connections(session.internal());
    if (!connections) co_return std::unexpected(masked_connection_choice_error<Op>(std::move(connections.error())));
    // No HSM to insert the user on is no insertion.
    if (connections->empty()) {
        co_return std::unexpected(core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }

    const std::uint64_t total = connections->size();
    std::vector<InsertMaskedUserError> failures;
    for (auto& connection : *connections) {
        // User commands go on the management connection, under its session handle.
        auto handle = connection->get_management_session_handle();
        if (!handle) co_return std::unexpected(core::to_operation_error<Op>(std::move(handle.error())));
        if (auto failed = co_await insert_on_connection(*connection, *handle, user)) failures.push_back(std::move(*failed));
    }
    for (const auto& failure : failures) {
        platform::log(LogLevel::info, kInsertMaskedUserLogTarget, "Insert Masked Object failure: {}", failure.display());
    }
    if (!failures.empty()) {
        co_return std::unexpected(
            Op(InsertMaskedUserErrorKind::PartialFailure, core::payload(static_cast<std::uint64_t>(failures.size()), total)));
    }
    co_return std::expected<void, Op>{};
}

}  // namespace velmora::session
