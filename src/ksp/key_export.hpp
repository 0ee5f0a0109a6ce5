#pragma once
// Public key export: the key's public values read from an HSM at every call and laid
// out as the CNG public blob the caller names.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "ksp/key_errors.hpp"
#include "ksp/ksp_context.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kExportKeyTarget = "velmora_ksp::velmora_ksp::provider::export_key";

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportKeyError> export_public_key(
    KspContext& context, std::uint64_t provider, std::uint64_t key, const char16_t* blob_type, platform::DWORD flags,
    bool has_result);

}  // namespace velmora::ksp
