#pragma once
// Whether a key may be used now: a session key always; a persistent key when at least
// two nodes hold it, unless the cluster switched the check off.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/availability/key_availability.hpp"
#include "session/core/connection_choice.hpp"
#include "session/core/session_state.hpp"
#include "session/records/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::uint64_t kMinimumKeyAvailability = 2;

// The same from the key's record alone, without asking any HSM: the key's handle,
// KeyUsage(KeyAvailabilityCheckFailed(handle in decimal, 2)), or Device(Disconnected)
// when the provider is gone.
template <class Op>
[[nodiscard]] std::expected<std::uint64_t, Op> check_key_record(const BreltonSessionInternal& session,
                                                                     const HsmKey& key) {
    auto provider = get_provider_connection(session);
    if (!provider) {
        return std::unexpected(core::to_operation_error<Op>(core::DeviceError(core::DeviceErrorKind::Disconnected)));
    }
    const auto* persistent = key.persistent();
    if (persistent == nullptr || (*provider)->flags().disable_key_availability_check ||
        (*persistent)->available_nodes.size() >= kMinimumKeyAvailability) {
        return key.handle();
    }
    return std::unexpected(core::to_operation_error<Op>(
        core::KeyUsageError::availability_check_failed(std::to_string(key.handle()), kMinimumKeyAvailability)));
}

// The key's handle once its record is refreshed as needed; a connection failure as the
// operation's error after the ERROR line of its text, or
// KeyUsage(KeyAvailabilityCheckFailed(handle in decimal, 2)).
template <class Op>
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, Op>> require_key_available(
    const BreltonSessionInternal& session, HsmKey key) {
    auto availability = co_await update_key_availability(session, key);
    if (!availability) {
        co_return std::unexpected(get_hsm_connection_error_into_op_error<Op>(availability.error(), true));
    }
    if (!availability->enough) {
        co_return std::unexpected(core::to_operation_error<Op>(core::KeyUsageError::availability_check_failed(
            std::to_string(availability->handle), kMinimumKeyAvailability)));
    }
    co_return availability->handle;
}

}  // namespace velmora::session
