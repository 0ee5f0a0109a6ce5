#pragma once
// Key enumeration: the first call collects the candidate keys (every key object the HSMs
// show, or the keys the key files name) and files them under a new state; each call then
// examines keys last-in first until one yields a name not yet returned and an algorithm
// CNG knows, and hands out its NCryptKeyName.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/attribute.hpp"
#include "ksp/key_errors.hpp"
#include "ksp/ksp_context.hpp"
#include "platform/cng.hpp"

namespace velmora::ksp {

inline constexpr std::string_view kEnumKeysTarget = "velmora_ksp::velmora_ksp::provider::enum_keys";

// "RSA", or "ECDSA_P256", "ECDSA_P384", "ECDSA_P521" by the key's curve; null for a key
// that is not listed (other types, other curves, no type).
[[nodiscard]] const char16_t* enum_algorithm_id(std::span<const core::Attribute> attributes);

// VelmoraKspEnumKeys's work. A new state is stored through `state` as soon as it exists;
// `*key_name` is set to null once the state is accepted and to the record on success.
[[nodiscard]] std::expected<void, EnumKeysError> enum_keys(KspContext& context, std::uint64_t provider,
                                                         platform::NCryptKeyName** key_name, void** state);

}  // namespace velmora::ksp
