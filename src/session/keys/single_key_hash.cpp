#include "session/keys/single_key_hash.hpp"

#include <string_view>
#include <utility>

#include "core/device_errors.hpp"
#include "core/error_payload.hpp"
#include "platform/log.hpp"
#include "session/core/command_driver.hpp"
#include "session/keys/key_errors.hpp"
#include "session/keys/session_conversions.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

namespace asio = boost::asio;
using platform::LogLevel;

namespace single_key_hash_detail {

// The hash command over the session handle its caller read from the same connection; the
// HSM's refusal is not charged to the connection.
struct GetSingleKeyHashCommand {
    using Error = GetSingleKeyHashError;
    static constexpr CommandTraits kTraits{
        .safety = RequestSafety::Repeatable,
        .channel = CommandChannel::Cryptographic,
        .log_target = kSingleKeyHashLogTarget,
        .sending = "Created get single key hash request",
        .received = "Processing get single key hash response",
        .processed = "Get single key hash successful",
        .refusal_charge = RefusalCharge::None,
    };

    std::uint64_t hsm_handle = 0;

    [[nodiscard]] auto request(std::uint32_t handle) const {
        return codec::create_get_single_key_hash_request(handle, hsm_handle);
    }
    [[nodiscard]] static auto answer(marshaling::HsmResponse response) {
        return codec::process_get_single_key_hash_response(std::move(response));
    }
    static Error error(CommandFailure<codec::CreateGetSingleKeyHashRequestError, core::FirmwareError> failure) {
        return failure.read(
            [](codec::CreateGetSingleKeyHashRequestError error) -> Error {
                return core::to_operation_error<GetSingleKeyHashError>(
                    core::ProviderError::internal(core::InnerErrorBox(std::move(error))));
            },
            [](core::FirmwareError error) -> Error { return get_single_key_hash_error_from(std::move(error)); },
            standard_choice_error, standard_connection_error);
    }
};

}  // namespace single_key_hash_detail

namespace {

asio::awaitable<KeyHashResult> unsupported_key_for_hash() {
    co_return std::unexpected(
        core::to_operation_error<GetSingleKeyHashError>(core::KeyUsageError(core::KeyUsageErrorKind::UnsupportedKeyType)));
}

asio::awaitable<KeyHashResult> single_key_hash_of_handle(std::shared_ptr<connection::HsmConnection> connection,
                                                          std::uint32_t session_handle, std::uint64_t hsm_handle) {
    single_key_hash_detail::GetSingleKeyHashCommand command{hsm_handle};
    co_return co_await run_command_on(*connection, std::move(command), {.held_session_handle = session_handle});
}

}  // namespace

asio::awaitable<KeyHashResult> get_single_key_hash(const ProviderKey& key,
                                                   std::shared_ptr<connection::HsmConnection> connection,
                                                   std::uint32_t session_handle) {
    // Not a coroutine itself: the key is narrowed here, and only its handle travels on.
    const auto* hsm_key = key_cast<HsmKey>(key);
    if (hsm_key == nullptr) return unsupported_key_for_hash();
    return single_key_hash_of_handle(std::move(connection), session_handle, hsm_key->handle());
}

}  // namespace velmora::session
