/*
 * Turns a policy type into text, using its numeric value as the row index into one constant table.
 */
#include "core/policy_type.hpp"

#include <array>

#include "core/error_catalog.hpp"
#include "utils/format.hpp"

namespace velmora::core {

namespace {

struct PolicyNames {
    std::string_view name;
    std::string_view display;
};
// Rows must stay in the order of PolicyType's numeric values: 0 picks the first, 3 the last.
constexpr std::array<PolicyNames, 4> kPolicyNames = {{
    {"MgmtLogging", "Mangement Logging"},
    {"CryptoLogging", "Cryptography Logging"},
    {"EnforceMtls", "mTLS Enforce"},
    {"Undefined", "undefined"},
}};

}  // namespace

// The index is not range-checked, so `v` must be below 4.
std::string_view name_of(PolicyType v) noexcept { return kPolicyNames[static_cast<std::size_t>(v)].name; }
std::string_view display_of(PolicyType v) noexcept { return kPolicyNames[static_cast<std::size_t>(v)].display; }

}  // namespace velmora::core
