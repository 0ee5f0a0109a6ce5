#include "session/availability/find_key_by_hsm_handle.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "codec/find_by_handle_commands.hpp"
#include "codec/object_commands.hpp"
#include "core/device_errors.hpp"
#include "core/return_codes.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/records/key_operation_errors.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace {

// RET_KEY_ACCESS_DENIED: the key is there, this user may not use it.
bool is_key_access_denied(const core::FirmwareError& error) noexcept {
    return error.kind() == core::FirmwareErrorKind::KeyNotFound &&
           error.code() == static_cast<std::uint32_t>(core::RetCode::RET_KEY_ACCESS_DENIED);
}

}  // namespace

bool means_not_on_this_hsm(const core::FirmwareError& error) noexcept {
    using K = core::FirmwareErrorKind;
    switch (error.kind()) {
        case K::InvalidObject:
        case K::InvalidKey: return true;
        case K::KeyNotFound: return !is_key_access_denied(error);
        default: return false;
    }
}

FindKeyError find_key_error_from_firmware_error(core::FirmwareError error) {
    if (error.kind() == core::FirmwareErrorKind::Throttled) return core::to_operation_error<FindKeyError>(std::move(error));
    return core::internal_error<FindKeyError>(std::move(error));
}

namespace find_key_by_hsm_handle_detail {

// The find-objects command for one handle, over the session handle its caller holds. An HSM
// refusing the handle simply does not hold it: that answer reads as no handle, so the
// KeyNotFound variant of the error is never produced here (the cluster lookups count such
// an HSM as an answer, not as a failure), and no refusal is charged. A key refused to this
// user (RET_KEY_ACCESS_DENIED) is held all the same: that answer stays a failure.
struct FindKeyByHsmHandleCommand {
    using Error = FindKeyError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kFindByHsmHandleLogTarget,
        .received = "Response received to find key by handle",
        .refusal_charge = RefusalCharge::None,
    };

    const connection::HsmConnection* connection = nullptr;
    std::uint64_t hsm_handle = 0;

    [[nodiscard]] auto request(std::uint32_t handle) const {
        auto request = codec::create_find_key_by_handle_request(handle, hsm_handle);
        if (request) {
            platform::log(LogLevel::trace, kFindByHsmHandleLogTarget, "Request generated to find key: {} on {}",
                          hsm_handle, connection->display());
        }
        return request;
    }
    [[nodiscard]] static std::expected<std::vector<std::uint64_t>, core::FirmwareError> answer(
        marshaling::HsmResponse response) {
        auto handles = codec::process_find_objects_response(std::move(response), 1);
        if (!handles && means_not_on_this_hsm(handles.error())) return std::vector<std::uint64_t>{};
        return handles;
    }
    static Error error(CommandFailure<codec::CreateFindObjectsRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateFindObjectsRequestError error) -> Error {
                return core::internal_error<FindKeyError>(std::move(error));
            },
            [](core::FirmwareError error) -> Error { return find_key_error_from_firmware_error(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace find_key_by_hsm_handle_detail

asio::awaitable<std::expected<std::optional<HsmKey>, FindKeyError>> find_key_by_hsm_handle(
    std::shared_ptr<connection::HsmConnection> connection, std::uint32_t session_handle, std::uint64_t hsm_handle) {
    find_key_by_hsm_handle_detail::FindKeyByHsmHandleCommand command{connection.get(), hsm_handle};
    auto handles = co_await run_command_on(*connection, std::move(command), {.held_session_handle = session_handle});
    if (!handles) co_return std::unexpected(std::move(handles.error()));
    if (handles->empty() || handles->front() != hsm_handle) co_return std::nullopt;
    co_return co_await create_persistent_key(hsm_handle, std::weak_ptr<connection::HsmConnection>(connection),
                                             std::nullopt);
}

}  // namespace velmora::session
