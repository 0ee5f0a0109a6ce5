#pragma once
// Errors of the certificates stored on the HSM, of registering and removing mTLS
// trust anchors (with the host-side certificate checks), of reading and setting HSM
// policies, and of the listing operations; and the display names of the policies.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error_catalog.hpp"

namespace velmora::core {

// ---------------------------------------------------------------- PolicyType
enum class PolicyType : std::uint8_t { MgmtLogging, CryptoLogging, EnforceMtls, Undefined };

// The variant name (debug form).
[[nodiscard]] std::string_view name_of(PolicyType v) noexcept;
// The name used in log lines, e.g. "mTLS Enforce"; "Mangement Logging" is the
// system's own spelling.
[[nodiscard]] std::string_view display_of(PolicyType v) noexcept;

}  // namespace velmora::core
