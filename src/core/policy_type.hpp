#pragma once
// The HSM policies by name, with their display names.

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
