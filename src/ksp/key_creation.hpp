#pragma once
// Key creation through the key storage interface in its two halves: CreatePersistedKey
// prepares a key in progress (templates, and what is known about existing keys of the
// name), FinalizeKey generates the pair on the HSMs and, in compatibility mode, writes
// the key file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ksp/key_lifecycle_errors.hpp"
#include "ksp/ksp_context.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kCreatePersistedKeyTarget = "velmora_ksp::velmora_ksp::provider::create_persisted_key";
inline constexpr std::string_view kFinalizeKeyTarget = "velmora_ksp::velmora_ksp::provider::finalize_key";

// The new key handle of an InProgressKey. Checks run in order: flags, algorithm, name,
// provider handle, existing keys.
[[nodiscard]] std::expected<std::uint64_t, CreatePersistedKeyError> create_persisted_key(
    KspContext& context, std::uint64_t provider, std::string_view algorithm, const std::optional<std::string>& name,
    platform::DWORD flags);

// Whether the HSMs hold an object whose Id is the name (empty bytes without one).
[[nodiscard]] std::expected<bool, CreatePersistedKeyError> check_if_key_exists_in_hsm(
    KspContext& context, std::uint64_t provider, const std::optional<std::string>& name);

// Turns the key in progress under `key` into a FinalizedKey. Once the pair exists, a
// failure removes it again (best effort) and leaves the key in progress as it was.
[[nodiscard]] std::expected<void, FinalizeKeyError> finalize_key(KspContext& context, std::uint64_t provider,
                                                                 std::uint64_t key, platform::DWORD flags);

}  // namespace velmora::ksp
