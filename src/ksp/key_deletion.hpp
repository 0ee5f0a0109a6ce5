#pragma once
// DeleteKey: removes a key's objects from the HSMs, then its key file (compatibility
// mode), and releases its handle. A key never finalised only releases its handle.

#include <cstdint>
#include <expected>
#include <string_view>

#include "ksp/key_lifecycle_errors.hpp"
#include "ksp/ksp_context.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kDeleteKeyTarget = "velmora_ksp::velmora_ksp::provider::delete_key";

// The HSM objects go first: a failure there leaves the key file, the record and the
// handle as they were. Once the objects are gone the key is gone: a key file that cannot
// be removed then is a WARN line, not a failure.
[[nodiscard]] std::expected<void, DeleteKeyError> delete_key(KspContext& context, std::uint64_t provider,
                                                             std::uint64_t key, platform::DWORD flags);

}  // namespace velmora::ksp
