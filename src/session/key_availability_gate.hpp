#pragma once
// Whether a key may be used now: a session key always; a persistent key when at least
// two nodes are known to hold it, unless the cluster switched the check off. This reads
// the key's record only; refreshing that record from the HSMs is key availability's job.

#include <cstdint>
#include <expected>
#include <string>

#include "core/device_errors.hpp"
#include "core/operation_error_blocks.hpp"
#include "session/brelton_session.hpp"
#include "session/connection_choice.hpp"
#include "session/hsm_key.hpp"

namespace velmora::session {

inline constexpr std::uint64_t kMinimumKeyAvailability = 2;

// The key's handle, KeyUsage(KeyAvailabilityCheckFailed(handle in decimal, 2)), or
// Device(Disconnected) when the provider is gone.
template <class Op>
[[nodiscard]] std::expected<std::uint64_t, Op> require_key_available(const BreltonSessionInternal& session,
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

}  // namespace velmora::session
