#pragma once
// The quorum services by the numbers the HSMs use on the wire, which are the core
// enumeration's values: the session's approvals and the quorum values are kept and asked
// for by these numbers.

#include <cstdint>

#include "core/attribute.hpp"

namespace velmora::session {

[[nodiscard]] constexpr std::uint32_t service_number(core::QuorumService service) noexcept {
    return static_cast<std::uint32_t>(service);
}

inline constexpr std::uint32_t kUserMgmtQuorumService = service_number(core::QuorumService::SERVICE_USER_MGMT);
inline constexpr std::uint32_t kMiscCoQuorumService = service_number(core::QuorumService::SERVICE_MISC_CO);
// The session's approval of key use, forgotten after every signature.
inline constexpr std::uint32_t kUseKeyQuorumService = service_number(core::QuorumService::SERVICE_USE_KEY);
inline constexpr std::uint32_t kManageKeyQuorumService = service_number(core::QuorumService::SERVICE_MANAGE_KEY);
inline constexpr std::uint32_t kSetPartitionDataQuorumService =
    service_number(core::QuorumService::SERVICE_SET_PARTITION_DATA);

}  // namespace velmora::session
