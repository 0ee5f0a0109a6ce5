#include "session/admin/key_share.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "codec/object_commands.hpp"
#include "core/device_errors.hpp"
#include "platform/log.hpp"
#include "session/admin/admin_errors.hpp"
#include "session/availability/user_listing.hpp"
#include "session/core/command_driver.hpp"
#include "session/records/record_collection.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

std::string_view share_word(ShareOperation operation) noexcept {
    return operation == ShareOperation::Unshare ? "unshare" : "share";
}

KeyShareError key_share_error_from_connection_lookup(provider::GetHsmConnectionError error) {
    using K = provider::GetHsmConnectionErrorKind;
    if (error.kind() == K::ProviderDisconnected || error.kind() == K::HsmDisconnected) {
        return core::to_operation_error<KeyShareError>(core::DeviceError(core::DeviceErrorKind::Disconnected));
    }
    return core::to_operation_error<KeyShareError>(core::ProviderError::internal(std::move(error)));
}

KeyShareError key_share_error_from_firmware_error(core::FirmwareError error) {
    using FwKind = core::FirmwareErrorKind;
    const auto internal = [&] { return core::to_operation_error<KeyShareError>(core::ProviderError::internal(error)); };
    const auto key_usage = [](core::KeyUsageErrorKind kind) {
        return core::to_operation_error<KeyShareError>(core::KeyUsageError(kind));
    };
    switch (error.kind()) {
        case FwKind::FunctionFailed:
            if (error.code() == kRetMaxUsers) return KeyShareError(KeyShareErrorKind::KeySharedWithMaxUsers);
            return core::to_operation_error<KeyShareError>(core::ProviderError(core::ProviderErrorKind::FunctionFailed));
        case FwKind::DeviceFailure:
            return core::to_operation_error<KeyShareError>(core::DeviceError(core::DeviceErrorKind::DeviceError));
        case FwKind::UserNotLoggedIn:
            return core::to_operation_error<KeyShareError>(
                core::AuthenticationError(core::AuthenticationErrorKind::UserNotLoggedIn));
        case FwKind::KeyNotFound:
            if (error.code() == kRetInadequateKeyPermissions) {
                return key_usage(core::KeyUsageErrorKind::InadequateKeyPermissions);
            }
            if (error.code() == kRetKeyNotFound) return key_usage(core::KeyUsageErrorKind::KeyNotFound);
            return internal();
        case FwKind::InvalidObject: return key_usage(core::KeyUsageErrorKind::KeyNotFound);
        case FwKind::InvalidInputData:
            if (error.code() == kRetInvalidInput) return KeyShareError(KeyShareErrorKind::InvalidInput);
            return internal();
        default: return core::to_operation_error<KeyShareError>(std::move(error));
    }
}

bool share_user_type_fits(codec::UserType listed, std::uint32_t required) noexcept {
    const auto officer = [](std::uint32_t type) { return type == 2 || type == 3; };
    const auto listed_value = static_cast<std::uint32_t>(listed);
    if (officer(listed_value) || officer(required)) return officer(listed_value) && officer(required);
    return listed_value == required;
}

// Named, not anonymous: a coroutine frame of the driver holds the record.
namespace key_share_detail {

struct ShareKeyCommand {
    using Error = KeyShareError;
    static constexpr CommandTraits kTraits{.safety = RequestSafety::NotRepeatable, .refusal_line = true};

    std::string_view word;
    std::uint64_t key_handle = 0;
    std::uint16_t user_id = 0;
    bool unshare = false;

    [[nodiscard]] auto request(std::uint32_t session_handle) const {
        platform::log(LogLevel::trace, kKeyShareLogTarget, "Generating a {} key request packet to send over e2e", word);
        auto request = codec::create_share_key_request(session_handle, key_handle, std::vector<std::uint16_t>{user_id}, unshare);
        if (request) platform::log(LogLevel::trace, kKeyShareLogTarget, "Sending {} key request over e2e", word);
        return request;
    }
    [[nodiscard]] auto answer(marshaling::HsmResponse response) const {
        platform::log(LogLevel::trace, kKeyShareLogTarget, "Processing {} key response", word);
        return codec::process_share_key_response(std::move(response));
    }
    static Error error(CommandFailure<core::InnerErrorBox, core::FirmwareError> failure) {
        return failure.read(
            internal_request_error,
            [](core::FirmwareError error) -> Error { return key_share_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
    static void refused(const connection::HsmConnection& connection, const Error& error) {
        platform::log(LogLevel::err, kKeyShareLogTarget, "Received error on connection {}:{}", connection.debug(),
                      error.display());
    }
};

}  // namespace key_share_detail

asio::awaitable<std::expected<void, KeyShareError>> share_key_on_connection(
    std::shared_ptr<connection::HsmConnection> connection, std::uint64_t key_handle, std::string user_name,
    std::uint32_t required_user_type, ShareOperation operation) {
    const std::string_view word = share_word(operation);
    auto handle = connection->get_management_session_handle();
    if (!handle) co_return std::unexpected(core::to_operation_error<KeyShareError>(std::move(handle.error())));

    auto users = co_await list_users_on_connection(*connection, *handle);
    if (!users) co_return std::unexpected(operation_error_from_list_error<KeyShareError>(users.error()));
    const auto by_name = share_users_by_name(*users);
    const auto target = by_name.find(user_name);
    if (target == by_name.end() || !share_user_type_fits(target->second.type, required_user_type)) {
        co_return std::unexpected(KeyShareError(KeyShareErrorKind::UserDoesNotExist));
    }
    if (target->second.id > std::numeric_limits<std::uint16_t>::max()) {
        co_return std::unexpected(core::to_operation_error<KeyShareError>(
            core::ProviderError::internal(user_id_exceeds_limit(target->second.id, user_name))));
    }
    const auto user_id = static_cast<std::uint16_t>(target->second.id);

    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kKeyShareLogTarget, "{} key on connection: {}", word, connection->debug());
    }
    key_share_detail::ShareKeyCommand command{word, key_handle, user_id, operation == ShareOperation::Unshare};
    if (auto shared = co_await run_command_on(*connection, std::move(command)); !shared) {
        co_return std::unexpected(std::move(shared.error()));
    }
    if (platform::log_enabled(LogLevel::debug)) {
        platform::log(LogLevel::debug, kKeyShareLogTarget, "Successfully {}d key on connection {}", word,
                      connection->debug());
    }
    co_return std::expected<void, KeyShareError>{};
}

}  // namespace velmora::session
